#include "store/locks.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorix {
namespace {

TEST(LockTable, OneHolderPerKeyUnderConcurrentUse) {
  lockTable table;
  constexpr int threads = 16, keys = 64, rounds = 20;
  std::vector<int> counters(keys, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < keys; ++k) {
          keyLock held(table, "/k/" + std::to_string(k));
          ++counters[k];  // a data race here (two holders of one key) is what TSan would report
        }
    });
  for (auto& th : pool) th.join();
  for (int k = 0; k < keys; ++k) EXPECT_EQ(counters[k], threads * rounds);
  // Nobody holds or waits for a key any more, so nothing is left in the table.
  EXPECT_EQ(keysInUse(table), 0u);
}

TEST(LockTable, EntryStaysWhileWaitedForAndGoesWithTheLastUser) {
  lockTable table;
  std::optional<keyLock> first(std::in_place, table, "/a");
  keyLock other(table, "/b");  // a different key is not blocked
  EXPECT_EQ(keysInUse(table), 2u);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    keyLock second(table, "/a");
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  first.reset();  // hands the key to the waiter; the entry must survive the hand-over
  waiter.join();
  EXPECT_TRUE(got.load());
  other.unlock();
  other.unlock();  // idempotent
  EXPECT_EQ(keysInUse(table), 0u);
}

}  // namespace
}  // namespace vorix
