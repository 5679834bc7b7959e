#pragma once
// A cancellable context: the handle a fetch or a job runs under. Cancelling it ends the request
// in flight and every later read of its body with a cancellation error (isCancelled holds for it
// and for everything that wraps it).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace vorix {

struct context {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards wakers
  std::map<std::uint64_t, std::function<void()>> wakers;
  std::uint64_t nextWaker = 0;
};

using contextPtr = std::shared_ptr<context>;

contextPtr newContext();
// Sets the flag and runs every registered waker once; safe from any thread, idempotent.
void cancel(context& ctx);
bool cancelled(const context& ctx);
// The error a cancelled operation returns.
error cancellation();

// Registers fn to run when ctx is cancelled (at once if it already is). The returned id removes
// it again; a waker must be removed before what it captures goes away.
std::uint64_t onCancel(context& ctx, std::function<void()> fn);
void removeOnCancel(context& ctx, std::uint64_t id);

}  // namespace vorix
