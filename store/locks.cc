#include "store/locks.h"

namespace vorix {

std::mutex& lockFor(lockTable& table, const std::string& key) {
  std::lock_guard guard(table.mu);
  auto& slot = table.entries[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace vorix
