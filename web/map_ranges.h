#pragma once
// The map range server: archives under "/data/map/" that are not on disk whole are served one
// verified 256 KiB block at a time, each block fetched once and cached in the content store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/desktop.h"
#include "store/formats.h"
#include "web/reply.h"

namespace vorix::web {

// The shared map release: for each archive its site path, size and one SHA-256 per block.
struct archive {
  std::string url;
  std::int64_t bytes = 0;
  std::vector<std::string> blocks;
};
struct mapRelease {
  std::vector<archive> archives;
};
// The release document; nothing when it is invalid anywhere (a value of the wrong type, or a
// block size other than ours). A missing member leaves its field empty.
std::optional<mapRelease> parseRelease(std::string_view text);

// Answers a GET or HEAD of a map archive that local() did not find.
void serveMapRange(desktop& d, const incoming& req, reply& out, std::string_view sitePath);

// The bounds of the only range served for a block, or nothing: "bytes=START-END" printed back
// must equal the header text, START a multiple of the block size with a fingerprint, END the
// block's last byte.
struct blockRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
std::optional<blockRange> parseBlockRange(std::string_view header, std::int64_t archiveBytes, std::size_t blockCount);

}  // namespace vorix::web
