#pragma once
// The download inventory: an index document naming shard documents, each an array of entries
// (path, size, 4 MiB block fingerprints).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/formats.h"

namespace vorix {

struct desktop;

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

// The index document as manifest() validates it, with the same errors.
result<inventory> checkIndex(const jsonValue& doc);

// Validates one raw JSON element of a shard.
result<entry> parseEntry(std::string_view rawJson);

// The blocks a file of size bytes has: max(1, ceil(size / 4 MiB)); size must not be negative.
std::int64_t fingerprintCount(std::int64_t size);

// The raw text of each element of the JSON array that is the first value of body, in order, as
// views into body. The whole value's syntax is checked before anything is returned; the parser's
// text is the error.
result<std::vector<std::string_view>> arrayElements(std::string_view body);

}  // namespace vorix
