#include "transfer/scoped.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "app/desktop.h"
#include "control/status.h"
#include "store/atomic_write.h"
#include "store/crash_point.h"
#include "base/json.h"
#include "store/layout.h"
#include "store/paths.h"
#include "base/sha256.h"
#include "transfer/appshell.h"
#include "transfer/inventory.h"
#include "transfer/capped_read.h"
#include "transfer/remote.h"
#include "transfer/verify.h"
#include "store/formats.h"

namespace vorix {
namespace {

constexpr std::string_view shardVerificationFailed = "Download inventory verification failed";
constexpr std::string_view totalsMismatch = "Inventory totals do not match; offline readiness was not confirmed";
constexpr std::string_view nothingRegistered = "No offline content is registered for this portal.";
constexpr std::string_view invalidScope = "Invalid portal download scope";
constexpr std::size_t maxPrefixes = 64;
// Largest inventory shard; one byte more is read so that an oversized shard fails its digest.
constexpr std::size_t shardLimit = 67108864;  // 64 MiB

bool inPortal(std::string_view sitePath, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (p.ends_with('/') ? sitePath.starts_with(p) : sitePath == p) return true;
  return false;
}

bool selected(desktop& d, jobMode mode, const std::vector<std::string>& prefixes, const entry& e) {
  if (mode == jobMode::saved) return !local(d.root, e.Path).empty();
  if (mode == jobMode::portal) return inPortal(e.Path, prefixes);
  return true;
}

std::string marker(const std::string& version) {
  jsonValue m = jsonValue::object();
  m["version"] = version;
  return writeJson(m);
}

}  // namespace

bool validPortalScope(std::string_view portalId, const std::vector<std::string>& prefixes) {
  if (!validPortalId(portalId) || prefixes.empty() || prefixes.size() > maxPrefixes) return false;
  for (std::string_view p : prefixes) {
    if (p.ends_with('/')) p.remove_suffix(1);
    if (!p.starts_with("/data/") && !p.starts_with("/assets/") && !p.starts_with("/images/") &&
        !p.starts_with("/fonts/"))
      return false;
    if (!safePath(p)) return false;
  }
  return true;
}

result<void> transferScoped(desktop& d, context& ctx, jobMode mode, const std::string& portalId,
                            const std::vector<std::string>& prefixes) {
  // Temporaries of an earlier run that was cut off would otherwise stay for good, one per kill;
  // the resumable ones of large entries stay, for the saves below to continue from.
  removeLeftovers(d.root);
  auto updated = updateFrontend(d, ctx);
  if (!updated) return fail(std::move(updated.error()));
  change(d, [&](state& s) { s.reloadReady = *updated; });

  auto inv = manifest(d, ctx);
  if (!inv) return fail(std::move(inv.error()));
  change(d, [&](state& s) {
    s.phase = jobPhase::checking;
    s.totalBytes = inv->Bytes;
    s.totalFiles = inv->Files;
    s.completedBytes = 0;
    s.completedFiles = 0;
    s.savingBytes = 0;
  });

  sha256 running;
  std::int64_t count = 0, sum = 0, selectedSum = 0;
  std::vector<entry> chosen;
  // The resumable temporaries that entries of this inventory may have; a completed job removes
  // every other one.
  std::set<std::string> resumable;
  for (const auto& shard : inv->Shards) {
    if (cancelled(ctx)) return fail(cancellation());
    auto got = remote(*d.client, d.source, ctx, shard.URL);
    if (!got) return fail(std::move(got.error()));
    auto body = readCapped(*got, shardLimit + 1);
    if (!body) return fail(std::move(body.error()));
    if (sha256Hex(*body) != shard.SHA) return fail(std::string(shardVerificationFailed));
    running.update(*body);
    auto elements = arrayElements(*body);
    if (!elements) return fail(std::move(elements.error()));
    for (std::string_view raw : *elements) {
      if (cancelled(ctx)) return fail(cancellation());
      auto e = parseEntry(raw);
      if (!e) return fail(std::move(e.error()));
      // A total beyond 64 bits can only come from a lying inventory; it can never match.
      if (__builtin_add_overflow(sum, e->Bytes, &sum)) return fail(std::string(totalsMismatch));
      if (e->Bytes > fingerprintBlockBytes) resumable.insert(partialName(e->Path, e->Bytes, e->Hashes));
      if (selected(d, mode, prefixes, *e)) {
        if (__builtin_add_overflow(selectedSum, e->Bytes, &selectedSum)) return fail(std::string(totalsMismatch));
        chosen.push_back(std::move(*e));
      }
      ++count;
    }
  }
  if (count != inv->Files || sum != inv->Bytes || running.finishHex() != inv->Version)
    return fail(std::string(totalsMismatch));
  if (mode == jobMode::portal && chosen.empty()) return fail(std::string(nothingRegistered));

  change(d, [&](state& s) {
    s.phase = jobPhase::downloading;
    s.totalBytes = selectedSum;
    s.totalFiles = static_cast<std::int64_t>(chosen.size());
    s.mode = mode;
    s.portalId = portalId;
  });
  for (const auto& e : chosen) {
    if (cancelled(ctx)) return fail(cancellation());
    change(d, [&](state& s) { s.message = "Saving " + e.Path; });
    auto inFile = [&d](std::int64_t bytes) { change(d, [bytes](state& s) { s.savingBytes = bytes; }); };
    if (auto saved = saveVerified(d, ctx, e.Path, e.Bytes, e.Hashes, inFile); !saved) return saved;
    // In one change, so that completed plus saving bytes never jumps back.
    change(d, [&](state& s) {
      s.completedFiles += 1;
      s.completedBytes += e.Bytes;
      s.savingBytes = 0;
    });
  }

  // No further test of ctx: once everything is saved, a pause no longer stops the completion.
  if (mode == jobMode::full) {
    if (auto w = writeAtomic(d.root / names::fullEdition, marker(inv->Version)); !w) return w;
  } else if (mode == jobMode::portal) {
    if (!validPortalScope(portalId, prefixes)) return fail(std::string(invalidScope));
    if (auto w = writeAtomic(d.root / portalMarkerName(portalId), marker(inv->Version)); !w) return w;
  }
  std::error_code ec;
  crashPoint(storeStep::removal, d.root / names::transferRecord);
  std::filesystem::remove(d.root / names::transferRecord, ec);
  if (ec) return fail(posixError("remove " + (d.root / names::transferRecord).string(), ec.value()));
  removePartials(d.root, resumable);

  bool full = vorix::exists(d.root / names::fullEdition);
  change(d, [&](state& s) {
    s.fullReady = full;
    if (!s.portalReady) s.portalReady.emplace();
    if (mode == jobMode::portal) (*s.portalReady)[portalId] = true;
    s.mode = mode;
    s.portalId = portalId;
    s.reloadReady = mode == jobMode::portal ? *updated : true;
    s.message = mode == jobMode::portal ? "Portal content is saved for offline use." : "App and saved files are up to date. Reload to continue.";
  });
  return {};
}

}  // namespace vorix
