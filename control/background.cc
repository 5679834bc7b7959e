#include "control/background.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorix::control {
namespace {

// Never destroyed: a thread may still be signalling it while the process exits.
struct runningCount {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

runningCount& counter() {
  static auto* c = new runningCount;
  return *c;
}

}  // namespace

result<void> runInBackground(std::function<void()> work) {
  runningCount& c = counter();
  {
    std::lock_guard guard(c.mu);
    ++c.running;
  }
  try {
    std::thread([&c, work = std::move(work)]() mutable {
      work();
      // What work captured goes first, so a waiter may free what it referred to.
      work = nullptr;
      std::lock_guard guard(c.mu);
      if (--c.running == 0) c.idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard guard(c.mu);
    if (--c.running == 0) c.idle.notify_all();
    return fail(std::string("Cannot start a background task: ") + e.what());
  }
  return {};
}

void waitForBackground() {
  runningCount& c = counter();
  std::unique_lock guard(c.mu);
  c.idle.wait(guard, [&] { return c.running == 0; });
}

}  // namespace vorix::control
