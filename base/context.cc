#include "base/context.h"

namespace vorix {

contextPtr newContext() { return std::make_shared<context>(); }

void cancel(context& ctx) {
  // Wakers run under the lock, so removeOnCancel cannot return while one is still running and
  // what it captured is safe to destroy afterwards. Wakers must be quick and never take ctx.mu.
  std::lock_guard guard(ctx.mu);
  if (ctx.cancelled.exchange(true)) return;
  for (auto& [id, fn] : ctx.wakers) fn();
}

bool cancelled(const context& ctx) { return ctx.cancelled.load(); }

error cancellation() { return cancelledError("The operation was cancelled"); }

std::uint64_t onCancel(context& ctx, std::function<void()> fn) {
  std::unique_lock guard(ctx.mu);
  std::uint64_t id = ++ctx.nextWaker;
  if (ctx.cancelled) {
    guard.unlock();
    fn();
    return id;
  }
  ctx.wakers.emplace(id, std::move(fn));
  return id;
}

void removeOnCancel(context& ctx, std::uint64_t id) {
  std::lock_guard guard(ctx.mu);
  ctx.wakers.erase(id);
}

}  // namespace vorix
