#pragma once
// The job launcher and the transfer job it runs, and the offer at start-up to resume a transfer
// that an earlier run left unfinished.
#include <string>
#include <vector>

#include "state/desktop.h"

namespace vorix::control {

// Starts a transfer job of scope mode on its own thread, unless
// the portal scope is invalid (reported as the phase "error", busy untouched) or a job or clear
// is running (dropped without a report). The job runs under a context of its own, cancelled
// through d.cancel, and reports only through the status record. Takes d.mu itself; call it
// without holding d.mu.
void start(desktop& d, jobMode mode, const std::string& portalId, const std::vector<std::string>& prefixes);

// The "pause" action: cancels the running job's context; when a transfer job runs, the pause is
// the reader's own (readerPaused), which the job's end keeps in its record. Takes d.mu itself.
void pauseJob(desktop& d);

// Reads "transfer.json" in d.root and, when it names a resumable scope, sets the resume fields
// and shows the phase "paused" with canResume. Starts nothing. For start-up, before serving.
void offerResume(desktop& d);

// After a start, a download the reader paused would show no progress until resumed: the record
// keeps its scope only. Counts in the background, from the content site's inventory as a job
// does, where that scope stands (keptInOrder), and shows it while the pause holds and nothing
// else has counted since. Without the site nothing changes. Takes d.mu itself; once serving.
void countKeptOfPause(desktop& d);

}  // namespace vorix::control
