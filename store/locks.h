#pragma once
// The per-key lock table: one mutex per key (a site path, or a map block key). An entry lives
// only while some caller holds or waits for its key, so the table stays as small as the number
// of keys in use, however many distinct keys a long run sees.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorix {

struct lockTable {
  struct slot {
    std::mutex mu;
    std::size_t users = 0;  // holders and waiters; guarded by lockTable::mu
  };
  std::mutex mu;  // guards entries and every slot's users; never held while a key is waited on
  // Node-based, so a slot's address stays put while other keys come and go.
  std::unordered_map<std::string, slot> entries;
};

// The lock of one key, held from construction until unlock() or destruction. Waits as long as
// another holder has the key. Movable, so a reply can keep it until its body has been sent. No
// caller holds two of these at once.
class keyLock {
 public:
  keyLock(lockTable& table, const std::string& key);
  ~keyLock();
  keyLock(keyLock&& other) noexcept;
  keyLock& operator=(keyLock&&) = delete;
  keyLock(const keyLock&) = delete;
  keyLock& operator=(const keyLock&) = delete;

  // Releases the key early; idempotent.
  void unlock();

 private:
  lockTable* table_;
  std::unordered_map<std::string, lockTable::slot>::iterator it_;
  bool held_ = false;
};

// Number of keys held or waited for now (the table's size).
std::size_t keysInUse(lockTable& table);

}  // namespace vorix
