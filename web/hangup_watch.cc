#include "web/hangup_watch.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform.h"

namespace vorix::web {
namespace {

// One thread watches every request that asked for it, looking at each connection in turn: a
// thread per request would cost more than a small fetch itself.
struct hangupWatcher {
  static constexpr std::chrono::milliseconds slice{10};
  struct entry {
    std::intptr_t socket;
    contextPtr ctx;
  };
  std::mutex mu;  // guards the fields below
  std::condition_variable wake;
  std::map<std::uint64_t, entry> watched;
  std::uint64_t nextId = 0;
  bool running = false;

  void run() {
    std::vector<std::pair<std::uint64_t, std::intptr_t>> round;
    while (true) {
      {
        std::unique_lock guard(mu);
        wake.wait(guard, [&] { return !watched.empty(); });
        round.clear();
        for (const auto& [id, e] : watched) round.emplace_back(id, e.socket);
      }
      for (auto [id, socket] : round) {
        auto closed = platform::waitPeerClosed(socket, 0);
        if (closed && !*closed) continue;
        // Hung up, or no longer a socket: either way there is nothing more to watch. A watch that
        // ended in the meantime is gone from the table and is not cancelled.
        contextPtr ctx;
        {
          std::lock_guard guard(mu);
          auto it = watched.find(id);
          if (it == watched.end()) continue;
          ctx = std::move(it->second.ctx);
          watched.erase(it);
        }
        // Outside the table's lock, since cancelling runs the context's callbacks. Should the
        // request have ended just now, this only cancels its own finished context.
        if (closed) cancel(*ctx);
      }
      std::this_thread::sleep_for(slice);
    }
  }
};

// Never freed: its thread runs to the end of the process.
hangupWatcher& watcher() {
  static auto* w = new hangupWatcher;
  return *w;
}

}  // namespace

hangupWatch::hangupWatch(const incoming& req) {
  if (!req.ctx || req.socket < 0) return;
  auto& w = watcher();
  std::lock_guard guard(w.mu);
  id_ = ++w.nextId;
  w.watched.emplace(id_, hangupWatcher::entry{req.socket, req.ctx});
  if (!w.running) {
    try {
      std::thread([&w] { w.run(); }).detach();
      w.running = true;
    } catch (const std::system_error&) {
      // At the system's limit of threads this request goes unwatched (a reader who leaves is
      // noticed when its reply is written); a later one starts the watcher.
    }
  }
  w.wake.notify_one();
}

hangupWatch::~hangupWatch() {
  if (!id_) return;
  auto& w = watcher();
  std::lock_guard guard(w.mu);
  w.watched.erase(id_);
}

}  // namespace vorix::web
