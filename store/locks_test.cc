#include "store/locks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorix {
namespace {

TEST(LockTable, OneMutexPerKeyUnderConcurrentFirstUse) {
  lockTable table;
  constexpr int threads = 16, keys = 64;
  std::vector<std::vector<std::mutex*>> seen(threads, std::vector<std::mutex*>(keys));
  std::vector<int> counters(keys, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int k = 0; k < keys; ++k) {
        std::mutex& m = lockFor(table, "/k/" + std::to_string(k));
        seen[t][k] = &m;
        std::lock_guard g(m);
        ++counters[k];  // a data race here (two mutexes for one key) is what TSan would report
      }
    });
  for (auto& th : pool) th.join();
  for (int k = 0; k < keys; ++k) {
    EXPECT_EQ(counters[k], threads);
    for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]);
  }
  EXPECT_NE(&lockFor(table, "/a"), &lockFor(table, "/b"));
}

}  // namespace
}  // namespace vorix
