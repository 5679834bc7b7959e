#pragma once
// The per-key lock table: one mutex per key (a site path, or a map block key), made on first use
// and never removed, so a reference handed out stays valid for the life of the table.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorix {

struct lockTable {
  std::mutex mu;  // guards entries; held only for the lookup, never while a key's mutex is waited on
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> entries;
};

// The one mutex for key. The caller locks it and holds it across its fetch and write; no caller
// holds two of these at once.
std::mutex& lockFor(lockTable& table, const std::string& key);

}  // namespace vorix
