/*
 * Lists a site's files in numbered JSON shards and writes an index that describes them. Files are
 * hashed first, then the shards are written, then the index, and last the leftover shards of a
 * longer earlier run are removed. The shard number ties these steps together: it names each shard,
 * and the final count decides which old ones go.
 */
#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "base/json.h"
#include "base/platform.h"
#include "base/sha256.h"
#include "publisher/publish.h"
#include "store/atomic_write.h"
#include "store/formats.h"

namespace vorix::publish {
namespace {

// Wider than shardNumber: the part between prefix and ending need not be a number.
bool isInventoryFile(std::string_view sitePath) {
  return sitePath.starts_with(shardUrlPrefix) && sitePath.ends_with(".json");
}

// "app-offline-<decimal>.json" (the file name of shardUrlPrefix, a number, ".json"): a shard name
// (the index is not one).
std::optional<std::size_t> shardNumber(std::string_view name) {
  const std::string head = path(shardUrlPrefix).filename().string();
  constexpr std::string_view tail = ".json";
  // The size check demands at least one character between head and tail.
  if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) return std::nullopt;
  std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole middle part must be a number that fits, so "12a" and an overflowing number are both
  // turned down.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string shardUrl(std::size_t n) { return std::string(shardUrlPrefix) + std::to_string(n) + ".json"; }

}  // namespace

result<void> writeInventory(const path& siteDir, std::size_t shardEntries) {
  // With zero the shard loop below would never advance.
  if (shardEntries == 0) return fail("A shard must hold at least one entry");
  auto files = listFiles(siteDir);
  if (!files) return fail(std::move(files.error()));

  // Everything is hashed before anything is written, so a file that cannot be read leaves the
  // published inventory as it was.
  std::vector<jsonValue> entries;
  std::uint64_t totalBytes = 0;
  for (const auto& f : *files) {
    // The inventory cannot list itself, since its own hashes would change with each write.
    if (isInventoryFile(f.sitePath) || f.sitePath == std::string(appShellPath)) continue;
    auto sums = digestBlocks(f.file, fingerprintBlockBytes);
    if (!sums) return fail(std::move(sums.error()));
    totalBytes += sums->bytes;
    // An entry is the encoded path, the size and the block digests, in that order; the shard
    // descriptors read the path back as element 0.
    entries.push_back(jsonValue::array({encodePath(f.sitePath), sums->bytes, sums->blocks}));
  }
  if (entries.empty()) return fail("The site " + pathText(siteDir) + " holds no files to list");
  // checkIndex accepts no index whose byte total is below 1.
  if (totalBytes == 0) return fail("The site " + pathText(siteDir) + " holds only empty files");

  path core = siteDir / path(shardUrlPrefix).relative_path().parent_path();
  jsonValue descriptors = jsonValue::array();
  sha256 version;
  std::size_t shardCount = 0;
  // Five entries with two to a shard give the ranges 0-1, 2-3 and 4, as shards 0, 1 and 2.
  for (std::size_t first = 0; first < entries.size(); first += shardEntries, ++shardCount) {
    std::size_t last = std::min(entries.size(), first + shardEntries);
    jsonValue shard = jsonValue::array();
    for (std::size_t i = first; i < last; ++i) shard.push_back(entries[i]);
    std::string body = writeJson(shard);
    std::string url = shardUrl(shardCount);
    if (auto w = writeAtomic(siteDir / path(url).relative_path(), body); !w)
      return fail(wrap(std::move(w.error()), "Cannot write " + url + ": "));
    // The version covers the shard bodies in order, so it follows a change to any listed path,
    // size or digest.
    version.update(body);
    jsonValue d = jsonValue::object();
    d["url"] = url;
    d["sha256"] = sha256Hex(body);
    d["first"] = entries[first][0];
    d["last"] = entries[last - 1][0];
    descriptors.push_back(std::move(d));
  }
  jsonValue index = jsonValue::object();
  index["schema"] = 1;
  index["version"] = version.finishHex();
  index["bytes"] = totalBytes;
  index["files"] = entries.size();
  index["shards"] = std::move(descriptors);
  // Written after the shards, so that this index names only shards already in place.
  if (auto w = writeAtomic(siteDir / path(inventoryIndexPath).relative_path(), writeJson(index)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write " + std::string(inventoryIndexPath) + ": "));

  // Shards of an earlier run with more shards would otherwise be published (and packed) with
  // the new index that no longer names them.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(core, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = shardNumber(it->path().filename().string());
    // With three shards written, numbers 3 and up are removed. A name without a number is left
    // alone.
    if (n && *n >= shardCount) (void)platform::removeFile(it->path());
  }
  return {};
}

}  // namespace vorix::publish
