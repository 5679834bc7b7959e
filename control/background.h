#pragma once
// Threads for the work that outlives a request: the transfer job, the clear task and the delayed
// shutdown. They report only through the status record.
#include <functional>

#include "base/error.h"

namespace vorix::control {

// Runs work on a new detached thread. An error when the system cannot start one; work has then
// not run.
result<void> runInBackground(std::function<void()> work);

// Waits until every thread started by runInBackground has finished, for an orderly end of
// whoever owns what they use (tests tear their desktop down after it).
void waitForBackground();

}  // namespace vorix::control
