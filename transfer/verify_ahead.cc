#include "transfer/verify_ahead.h"

#include <algorithm>
#include <system_error>

namespace vorix {

verifyAhead::verifyAhead(const std::filesystem::path& root, const std::vector<entry>& entries, const context& ctx,
                         unsigned workers)
    : root_(root), entries_(entries), ctx_(ctx), slots_(window) {
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the job goes on with the workers it has, or checks every copy itself
    }
  }
}

verifyAhead::~verifyAhead() {
  {
    std::lock_guard guard(mu_);
    stop_ = true;
  }
  moved_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned verifyAhead::defaultWorkers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(cores - 1, 4u) : 0;
}

bool verifyAhead::stopping() const { return stop_.load() || cancelled(ctx_); }

void verifyAhead::work() {
  for (;;) {
    std::size_t i;
    {
      std::unique_lock lock(mu_);
      moved_.wait(lock, [&] { return stop_.load() || next_ >= entries_.size() || next_ < reader_ + window; });
      if (stop_.load() || next_ >= entries_.size()) return;
      i = next_++;
    }
    // Once cancelled this returns at once, unread: the job stops before it takes the entry.
    const entry& e = entries_[i];
    localCheck c = checkLocalCopy(root_, e.Path, e.Bytes, e.Hashes, [this] { return stopping(); });
    bool wanted;
    {
      std::lock_guard guard(mu_);
      slots_[i % window] = slot{i, std::move(c)};
      wanted = waiting_ && reader_ == i;
    }
    if (wanted) checked_.notify_one();
  }
}

std::optional<localCheck> verifyAhead::take(std::size_t i) {
  if (threads_.empty() || i >= entries_.size()) return std::nullopt;
  std::unique_lock lock(mu_);
  reader_ = i;
  // The workers are woken in bursts, once half the window is free, rather than for every entry:
  // each wake-up tends to land on the job's own core and hold it up.
  if (next_ < entries_.size() && next_ <= reader_ + window / 2) moved_.notify_all();
  // Entries are taken in order and never beyond reader_ + window, so entry i is either being
  // checked or done, and its slot is not yet reused.
  waiting_ = true;
  checked_.wait(lock, [&] { return slots_[i % window].index == i; });
  waiting_ = false;
  return slots_[i % window].check;
}

}  // namespace vorix
