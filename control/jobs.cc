#include "control/jobs.h"


#include "control/background.h"
#include "control/transfer_record.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "base/context.h"
#include "transfer/scoped.h"

namespace vorix::control {
namespace {

void endReport(desktop& d, const result<void>& outcome) {
  change(d, [&](state& s) {
    s.busy = false;
    s.savingBytes = 0;
    if (!outcome && isCancelled(outcome.error())) {
      s.phase = "paused";
      s.message = "Paused. Saved files are kept.";
    } else if (!outcome) {
      s.phase = "error";
      s.error = message(outcome.error());
    } else {
      s.phase = "ready";
      s.canResume = false;
    }
  });
}

result<void> transferJob(desktop& d, context& ctx, const jobScope& scope) {
  // The record goes first: a crash, pause or failure from here on leaves it for the next start.
  if (auto written = writeAtomic(d.root / names::transferRecord, encodeTransferRecord(scope)); !written)
    return written;
  return transferScoped(d, ctx, scope.mode, scope.portalId, scope.prefixes);
}


}  // namespace

void start(desktop& d, const std::string& mode, const std::string& portalId, const std::vector<std::string>& prefixes) {
  // Before the busy test on purpose: an invalid request is reported even while a job runs.
  if (mode == "portal" && !validPortalScope(portalId, prefixes)) {
    change(d, [](state& s) {
      s.phase = "error";
      s.error = "Invalid portal download scope";
    });
    return;
  }
  // Not derived from the request: the job outlives the request that started it.
  contextPtr ctx = newContext();
  {
    std::lock_guard guard(d.mu);
    if (d.status.busy) return;
    d.cancel = [ctx] { cancel(*ctx); };
    d.resumeMode = mode;
    d.resumePortalID = portalId;
    d.resumePrefixes = prefixes;
    d.status.busy = true;
    d.status.phase = "checking";
    d.status.error.clear();
    d.status.canResume = true;
    d.status.mode = mode;
    d.status.portalId = portalId;
  }
  auto started = runInBackground([&d, ctx, scope = jobScope{mode, portalId, prefixes}] {
    endReport(d, transferJob(d, *ctx, scope));
  });
  // Without its thread the job would stay busy for ever; end it as a failure instead.
  if (!started) endReport(d, std::unexpected(started.error()));
}

void offerResume(desktop& d) {
  std::string text = readFile(d.root / names::transferRecord).value_or("");
  if (text.empty()) return;
  auto record = decodeTransferRecord(text);
  if (!record) return;
  bool accepted = record->mode == "full" || record->mode == "saved" ||
                  (record->mode == "portal" && validPortalScope(record->portalId, record->prefixes));
  if (!accepted) return;
  std::lock_guard guard(d.mu);
  d.resumeMode = record->mode;
  d.resumePortalID = record->portalId;
  d.resumePrefixes = record->prefixes;
  d.status.mode = record->mode;
  d.status.portalId = record->portalId;
  d.status.phase = "paused";
  d.status.canResume = true;
  d.status.message = "An earlier download can be resumed. Files already saved are kept.";
}

}  // namespace vorix::control
