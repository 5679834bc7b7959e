#include "control/endpoint.h"

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/sha256.h"
#include "control/background.h"
#include "control/clear.h"
#include "control/jobs.h"
#include "control/transfer_record.h"
#include "store/layout.h"
#include "transfer/inventory.h"
#include "transfer/scoped.h"
#include "web/hangup_watch.h"

namespace vorix::control {
namespace {

// A control request is a handful of words; the page never sends more.
constexpr std::size_t controlBodyLimit = 16384;
// Long enough for the reply to "quit" to reach the page before the server closes.
constexpr std::chrono::milliseconds shutdownDelay{200};

std::string firstHeader(const web::incoming& req, std::string_view name) {
  auto it = req.msg.find(name);
  return it == req.msg.end() ? std::string() : std::string(it->value());
}

// Length first, then every byte in constant time, so the reply's timing tells nothing about
// how much of a guess was right.
bool tokenMatches(const std::string& given, const std::string& token) { return constantTimeEqual(given, token); }

void cancelJob(desktop& d) {
  std::lock_guard guard(d.mu);
  if (d.cancel) d.cancel();
}

void resume(desktop& d) {
  jobMode mode;
  std::string portalId;
  std::vector<std::string> prefixes;
  {
    std::lock_guard guard(d.mu);
    mode = d.resumeMode;
    portalId = d.resumePortalID;
    prefixes = d.resumePrefixes;
  }
  start(d, mode, portalId, prefixes);
}

void quit(desktop& d) {
  cancelJob(d);
  if (!d.shutdown) return;
  auto delayed = runInBackground([&d] {
    std::this_thread::sleep_for(shutdownDelay);
    d.shutdown();
  });
  // At the system's limit of threads the program still ends: at once, though the page may then
  // not get this reply.
  if (!delayed) d.shutdown();
}

// What a full download would take, for the page to ask before it starts one.
struct preparedDownload {
  inventory index;
  keptShare kept;
};

// Fetches and verifies the inventory on the request thread, as a full job would, and counts what
// of it is already saved: the page weighs the bytes still to fetch against the free bytes.
result<preparedDownload> prepareDownload(desktop& d, context& ctx) {
  auto index = manifest(d, ctx);
  if (!index) return fail(std::move(index.error()));
  auto picked = selectEntries(d, ctx, *index, jobMode::full, {});
  if (!picked) return fail(std::move(picked.error()));
  return preparedDownload{std::move(*index), alreadyKept(d.root, *picked)};
}

void prepare(desktop& d, const web::incoming& req) {
  if (snapshot(d).busy) return;
  contextPtr ctx = req.ctx ? req.ctx : newContext();
  result<preparedDownload> index = [&] {
    web::hangupWatch watch(req);
    return prepareDownload(d, *ctx);
  }();
  refreshFreeBytes(d, true);
  change(d, [&](state& s) {
    if (index) {
      s.phase = jobPhase::confirm;
      clearError(s);
      s.totalBytes = index->index.Bytes;
      s.totalFiles = index->index.Files;
      // Beside the totals, what of them is saved already; the rest is what a download fetches.
      s.completedBytes = index->kept.bytes;
      s.completedFiles = index->kept.files;
      s.savingBytes = 0;
    } else {
      s.phase = jobPhase::error;
      setError(s, index.error());
    }
  });
}

// Carries out action; the request gives a portal action its scope. Each reports only through the
// status record, which the reply then shows.
void perform(desktop& d, const web::incoming& req, controlAction action, const controlRequest& r) {
  switch (action) {
    case controlAction::full: return start(d, jobMode::full, "", {});
    case controlAction::update:
      return start(d, vorix::exists(d.root / names::fullEdition) ? jobMode::full : jobMode::saved, "", {});
    case controlAction::portal: return start(d, jobMode::portal, r.portalId, r.prefixes);
    case controlAction::resume: return resume(d);
    case controlAction::pause: return pauseJob(d);
    case controlAction::quit: return quit(d);
    case controlAction::clear: return clear(d);
    case controlAction::prepare: return prepare(d, req);
  }
}

}  // namespace

void action(desktop& d, const web::incoming& req, web::reply& out) {
  if (!tokenMatches(firstHeader(req, "X-Vorix-Token"), d.token)) return web::errorReply(out, 403, "Forbidden");
  std::string origin = firstHeader(req, "Origin");
  if (!origin.empty() && origin != "http://" + d.host) return web::errorReply(out, 403, "Forbidden");

  const std::string_view method = req.msg.method_string();
  if (method == "POST") {
    auto body = web::requestBody(req, controlBodyLimit);
    if (!body) return web::errorReply(out, 400, "Invalid action");
    auto request = decodeControlRequest(*body);
    if (!request) return web::errorReply(out, 400, "Invalid action");
    if (!request->action) return web::errorReply(out, 400, "Unknown action");
    perform(d, req, *request->action, *request);
  } else if (method != "GET") {
    return web::errorReply(out, 405, "Method not allowed");
  }

  refreshFreeBytes(d, false);
  out.status = 200;
  out.fields.set(web::http::field::content_type, "application/json");
  web::setBody(out, serializeState(snapshot(d)));
}

}  // namespace vorix::control
