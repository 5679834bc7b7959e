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
      s.phase = jobPhase::paused;
      s.message = "Paused. Saved files are kept.";
    } else if (!outcome) {
      s.phase = jobPhase::error;
      s.error = message(outcome.error());
    } else {
      s.phase = jobPhase::ready;
      s.canResume = false;
    }
  });
}

result<void> transferJob(desktop& d, context& ctx, jobMode mode, const jobScope& scope) {
  // The record goes first: a crash, pause or failure from here on leaves it for the next start.
  if (auto written = writeAtomic(d.root / names::transferRecord, encodeTransferRecord(scope)); !written)
    return written;
  return transferScoped(d, ctx, mode, scope.portalId, scope.prefixes);
}


}  // namespace

void start(desktop& d, jobMode mode, const std::string& portalId, const std::vector<std::string>& prefixes) {
  // Before the busy test on purpose: an invalid request is reported even while a job runs.
  if (mode == jobMode::portal && !validPortalScope(portalId, prefixes)) {
    change(d, [](state& s) {
      s.phase = jobPhase::error;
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
    d.status.phase = jobPhase::checking;
    d.status.error.clear();
    d.status.canResume = true;
    d.status.mode = mode;
    d.status.portalId = portalId;
  }
  auto started = runInBackground([&d, ctx, mode, scope = jobScope{std::string(modeWord(mode)), portalId, prefixes}] {
    endReport(d, transferJob(d, *ctx, mode, scope));
  });
  // Without its thread the job would stay busy for ever; end it as a failure instead.
  if (!started) endReport(d, fail(started.error()));
}

void offerResume(desktop& d) {
  std::string text = readFile(d.root / names::transferRecord).value_or("");
  if (text.empty()) return;
  auto record = decodeTransferRecord(text);
  if (!record) return;
  auto mode = modeOfWord(record->mode);
  bool accepted = mode && (*mode != jobMode::portal || validPortalScope(record->portalId, record->prefixes));
  if (!accepted) return;
  std::lock_guard guard(d.mu);
  d.resumeMode = *mode;
  d.resumePortalID = record->portalId;
  d.resumePrefixes = record->prefixes;
  d.status.mode = *mode;
  d.status.portalId = record->portalId;
  d.status.phase = jobPhase::paused;
  d.status.canResume = true;
  d.status.message = "An earlier download can be resumed. Files already saved are kept.";
}

}  // namespace vorix::control
