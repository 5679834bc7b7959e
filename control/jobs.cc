#include "control/jobs.h"

#include "base/context.h"
#include "base/log.h"
#include "base/platform.h"
#include "control/background.h"
#include "control/transfer_record.h"
#include "store/atomic_write.h"
#include "store/formats.h"
#include "store/layout.h"
#include "transfer/inventory.h"
#include "transfer/scoped.h"

namespace vorix::control {
namespace {

// savingBytes stays after a pause or a failure: it is what is kept of the entry being saved.
void endReport(desktop& d, const result<void>& outcome) {
  std::lock_guard guard(d.mu);
  d.jobRunning = false;
  state& s = d.status;
  s.busy = false;
  if (!outcome && isCancelled(outcome.error())) {
    s.phase = jobPhase::paused;
    s.message = "Paused. Saved files are kept.";
  } else if (!outcome) {
    s.phase = jobPhase::error;
    setError(s, outcome.error());
  } else {
    s.phase = jobPhase::ready;
    s.canResume = false;
    // Nothing is left to resume, whatever the reader asked for at the end.
    s.readerPaused = false;
    s.savingBytes = 0;
  }
}

result<void> transferJob(desktop& d, context& ctx, const jobScope& scope) {
  // The record goes first: a crash, pause or failure from here on leaves it for the next start.
  if (auto written = writeAtomic(d.root / names::transferRecord, encodeTransferRecord(scope)); !written) return written;
  return transferScoped(d, ctx, scope.mode, scope.portalId, scope.prefixes);
}

// A job that ends while the reader's pause holds says so in its record before the status shows
// the end, so that a later start does not resume by itself what the reader stopped. Nothing
// else writes the record meanwhile: no job or clear is accepted until the end report.
void keepReaderPause(desktop& d, jobScope scope) {
  scope.readerPaused = true;
  if (auto written = writeAtomic(d.root / names::transferRecord, encodeTransferRecord(scope)); !written)
    logLine("The pause could not be written to the transfer record: " + message(written.error()));
}

}  // namespace

void start(desktop& d, jobMode mode, const std::string& portalId, const std::vector<std::string>& prefixes) {
  // Before the busy test on purpose: an invalid request is reported even while a job runs.
  if (mode == jobMode::portal && !validPortalScope(portalId, prefixes)) {
    change(d, [](state& s) {
      s.phase = jobPhase::error;
      s.error = "Invalid portal download scope";
      s.errorKind = errorCategory::other;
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
    clearError(d.status);
    d.status.canResume = true;
    d.status.mode = mode;
    d.status.portalId = portalId;
    d.status.readerPaused = false;
    d.jobRunning = true;
  }
  refreshFreeBytes(d, true);
  auto started = runInBackground([&d, ctx, scope = jobScope{mode, portalId, prefixes}] {
    result<void> outcome = transferJob(d, *ctx, scope);
    if (!outcome && snapshot(d).readerPaused) keepReaderPause(d, scope);
    endReport(d, outcome);
    // The job's list of entries is gone now; a resumed job builds its own, possibly in another
    // of the allocator's pools, and must not find this one's memory still held.
    platform::releaseFreeMemorySoon();
  });
  // Without its thread the job would stay busy for ever; end it as a failure instead.
  if (!started) endReport(d, fail(started.error()));
}

void pauseJob(desktop& d) {
  std::lock_guard guard(d.mu);
  if (d.jobRunning) d.status.readerPaused = true;
  if (d.cancel) d.cancel();
}

void offerResume(desktop& d) {
  std::string text = readFile(d.root / names::transferRecord).value_or("");
  if (text.empty()) return;
  auto record = decodeTransferRecord(text);
  if (!record) return;
  if (record->mode == jobMode::portal && !validPortalScope(record->portalId, record->prefixes)) return;
  std::lock_guard guard(d.mu);
  d.resumeMode = record->mode;
  d.resumePortalID = record->portalId;
  d.resumePrefixes = record->prefixes;
  d.status.mode = record->mode;
  d.status.portalId = record->portalId;
  d.status.phase = jobPhase::paused;
  d.status.canResume = true;
  d.status.message = "An earlier download can be resumed. Files already saved are kept.";
  d.status.readerPaused = record->readerPaused;
}

void countKeptOfPause(desktop& d) {
  jobMode mode;
  std::vector<std::string> prefixes;
  {
    std::lock_guard guard(d.mu);
    if (!d.status.readerPaused || d.status.busy || d.status.phase != jobPhase::paused) return;
    mode = d.resumeMode;
    prefixes = d.resumePrefixes;
  }
  auto started = runInBackground([&d, mode, prefixes] {
    contextPtr ctx = newContext();
    auto index = manifest(d, *ctx);
    if (!index) return;
    auto picked = selectEntries(d, *ctx, *index, mode, prefixes);
    if (!picked) return;
    // Where the resumed job will stand when it reaches its first missing entry, so that the
    // counters neither jump ahead now nor run back on the resume.
    const keptPlace kept = keptInOrder(d.root, *picked);
    change(d, [&](state& s) {
      // A job, a clear or a "prepare" since the start shows counters of its own.
      if (s.busy || s.phase != jobPhase::paused || !s.readerPaused || s.totalFiles != 0) return;
      s.totalBytes = picked->bytes;
      s.totalFiles = static_cast<std::int64_t>(picked->chosen.size());
      s.completedBytes = kept.completedBytes;
      s.completedFiles = kept.completedFiles;
      s.savingBytes = kept.savingBytes;
    });
    *picked = {};  // freed before the trim below
    platform::releaseFreeMemorySoon();
  });
  if (!started) logLine("The paused download's progress shows once it is resumed: " + message(started.error()));
}

}  // namespace vorix::control
