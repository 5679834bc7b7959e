#include "store/locks.h"

namespace vorix {

keyLock::keyLock(lockTable& table, const std::string& key) : table_(&table) {
  {
    std::lock_guard guard(table.mu);
    it_ = table.entries.try_emplace(key).first;
    ++it_->second.users;
  }
  // Waited on outside the table's lock; the users count keeps the slot alive meanwhile.
  it_->second.mu.lock();
  held_ = true;
}

keyLock::keyLock(keyLock&& other) noexcept : table_(other.table_), it_(other.it_), held_(other.held_) { other.held_ = false; }

keyLock::~keyLock() { unlock(); }

void keyLock::unlock() {
  if (!held_) return;
  held_ = false;
  std::lock_guard guard(table_->mu);
  it_->second.mu.unlock();
  if (--it_->second.users == 0) table_->entries.erase(it_);
}

std::size_t keysInUse(lockTable& table) {
  std::lock_guard guard(table.mu);
  return table.entries.size();
}

}  // namespace vorix
