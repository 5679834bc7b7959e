#pragma once
// The download inventory: an index document naming shard documents, each an array of entries
// (path, size, 4 MiB block fingerprints).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "transfer/context.h"

namespace vorix {

struct desktop;

inline constexpr const char* inventoryIndexPath = "/data/_core/app-offline-index.json";

struct shardDescriptor {
  std::string URL;
  std::string SHA;
};

struct inventory {
  std::int64_t Schema = 0;
  std::string Version;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  std::vector<shardDescriptor> Shards;
};

struct entry {
  std::string Path;  // the decoded site path
  std::int64_t Bytes = 0;
  std::vector<std::string> Hashes;  // as written in the shard
};

// Fetches the index from the content source under ctx and validates it; the error's text is
// user-facing.
result<inventory> manifest(desktop& d, context& ctx);

// Validates one raw JSON element of a shard.
result<entry> parseEntry(std::string_view rawJson);

}  // namespace vorix
