#include "web/map_ranges.h"

#include <charconv>
#include <mutex>

#include "base/file_buffer.h"
#include "base/json.h"
#include "base/sha256.h"
#include "store/atomic_write.h"
#include "store/formats.h"
#include "store/layout.h"
#include "transfer/remote.h"
#include "web/hangup_watch.h"

namespace vorix::web {
namespace {

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads all of fh; nothing on a read error.
std::optional<std::string> readAll(platform::fileHandle fh, std::uint64_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    auto n = platform::readAt(fh, have, text.data() + have, text.size() - have);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  text.resize(have);
  return text;
}

}  // namespace

std::optional<mapRelease> parseRelease(std::string_view text) {
  auto doc = parseFirst(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::int64_t blockBytes = 0;
  if (const jsonValue* bb = member(*doc, "blockBytes")) {
    auto v = asInt64(*bb);
    if (!v) return std::nullopt;
    blockBytes = *v;
  }
  if (blockBytes != mapBlockBytes) return std::nullopt;
  mapRelease out;
  const jsonValue* list = member(*doc, "archives");
  if (!list) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& a : *list) {
    archive item;
    if (!a.is_null() && !a.is_object()) return std::nullopt;
    if (const jsonValue* url = member(a, "url")) {
      if (!url->is_string()) return std::nullopt;
      item.url = url->get<std::string>();
    }
    if (const jsonValue* b = member(a, "bytes")) {
      auto v = asInt64(*b);
      if (!v) return std::nullopt;
      item.bytes = *v;
    }
    if (const jsonValue* blocks = member(a, "blocks")) {
      if (!blocks->is_array()) return std::nullopt;
      for (const auto& fp : *blocks) {
        if (!fp.is_null() && !fp.is_string()) return std::nullopt;
        item.blocks.push_back(fp.is_null() ? std::string() : fp.get<std::string>());
      }
    }
    out.archives.push_back(std::move(item));
  }
  return out;
}

namespace {

// The last release parsed, with the identity of the file it came from. Parsing a release of a
// large archive costs far more than serving a cached block, so a request parses only when the
// file at the release's path is another file than last time (a new release arrives by rename,
// which always gives a new file), and a new release still takes effect at once.
struct releaseCache {
  std::mutex mu;  // guards the fields below; never held while reading or parsing
  std::filesystem::path file;
  platform::fileInfo identity;
  std::shared_ptr<const std::optional<mapRelease>> release;
};

bool sameFile(const platform::fileInfo& a, const platform::fileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedNanos == b.modifiedNanos;
}

// The release at file; nothing when it cannot be read; an empty optional inside when invalid.
std::shared_ptr<const std::optional<mapRelease>> loadRelease(const std::filesystem::path& file) {
  static releaseCache cache;
  auto fh = platform::openForRead(file);
  if (!fh) return nullptr;
  platform::closeAtExit closeIt{*fh};
  auto info = platform::stat(*fh);
  if (!info) return nullptr;
  // Refused unread beyond the JSON cap (about a million blocks, 256 GiB of archives): parsing
  // holds several times the text's size in memory.
  if (info->size > jsonLimit) return std::make_shared<const std::optional<mapRelease>>();
  {
    std::lock_guard guard(cache.mu);
    if (cache.release && cache.file == file && sameFile(cache.identity, *info)) return cache.release;
  }
  auto text = readAll(*fh, info->size);
  if (!text) return nullptr;
  auto parsed = std::make_shared<const std::optional<mapRelease>>(parseRelease(*text));
  std::lock_guard guard(cache.mu);
  cache.file = file;
  cache.identity = *info;
  cache.release = parsed;
  return parsed;
}

// Block buffers are kept for the next request: a fresh 256 KiB allocation would be mapped,
// faulted in page by page and zero-filled every time. A few stay free; more are made when
// many requests run at once.
constexpr std::size_t blockBufferBytes = static_cast<std::size_t>(mapBlockBytes) + 1;
struct bufferPool {
  static constexpr std::size_t keep = 16;
  std::mutex mu;
  std::vector<char*> free;
};

std::shared_ptr<char> takeBuffer() {
  static auto* pool = new bufferPool;  // never freed: replies may outlive static destruction
  char* buf = nullptr;
  {
    std::lock_guard guard(pool->mu);
    if (!pool->free.empty()) {
      buf = pool->free.back();
      pool->free.pop_back();
    }
  }
  if (!buf) buf = newFileBuffer(blockBufferBytes).release();  // unzeroed: every byte sent is read first
  return std::shared_ptr<char>(buf, [](char* b) {
    std::unique_lock guard(pool->mu);
    if (pool->free.size() < bufferPool::keep) return pool->free.push_back(b);
    guard.unlock();
    fileBufferFree{}(b);
  });
}

struct readBlock {
  std::shared_ptr<char> bytes;
  std::size_t size = 0;
  std::string digest;
};

// Reads at most one byte more than a block (enough to see that a source is too long), hashing
// each piece right after it arrives, while it is still in the cache. Nothing on a read error.
std::optional<readBlock> readAndHash(const byteReader& source) {
  static constexpr std::size_t piece = 64 * 1024;
  readBlock out;
  out.bytes = takeBuffer();
  char* buf = out.bytes.get();
  sha256 hash;
  while (out.size < blockBufferBytes) {
    auto n = source(buf + out.size, std::min(piece, blockBufferBytes - out.size));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update(buf + out.size, *n);
    out.size += *n;
  }
  out.digest = hash.finishHex();
  return out;
}

bool validBlock(const std::optional<readBlock>& b, const blockRange& r, const std::string& fingerprint) {
  return b && static_cast<std::int64_t>(b->size) == r.end - r.start + 1 && b->digest == fingerprint;
}

std::optional<readBlock> readCached(const std::filesystem::path& p) {
  auto fh = platform::openForRead(p);
  if (!fh) return std::nullopt;
  std::uint64_t at = 0;
  auto block = readAndHash([&](char* buf, std::size_t size) -> result<std::size_t> {
    auto n = platform::readAt(*fh, at, buf, size);
    if (n) at += *n;
    return n;
  });
  platform::closeFile(*fh);
  return block;
}

std::string contentRange(const blockRange& r, std::int64_t total) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" + std::to_string(total);
}

}  // namespace

std::optional<blockRange> parseBlockRange(std::string_view h, std::int64_t archiveBytes, std::size_t blockCount) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string_view rest = h.substr(6);
  auto dash = rest.find('-', 1);
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parseInt(rest.substr(0, dash));
  auto end = parseInt(rest.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  // Printing the numbers back must give the same text: no blanks, signs or leading zeros.
  if ("bytes=" + std::to_string(*start) + "-" + std::to_string(*end) != h) return std::nullopt;
  if (*start < 0 || *start % mapBlockBytes != 0 || *end < *start || *end >= archiveBytes) return std::nullopt;
  if (*end - *start + 1 != std::min(mapBlockBytes, archiveBytes - *start)) return std::nullopt;
  if (static_cast<std::uint64_t>(*start / mapBlockBytes) >= blockCount) return std::nullopt;
  return blockRange{*start, *end};
}

void serveMapRange(desktop& d, const incoming& req, reply& out, std::string_view sitePath) {
  std::filesystem::path releaseFile = local(d.root, mapReleasePath);
  if (releaseFile.empty()) return errorReply(out, 409, "Load the shared map release first");
  auto release = loadRelease(releaseFile);
  if (!release || !*release) return errorReply(out, 502, "Invalid shared map release");
  const archive* found = nullptr;
  for (const auto& candidate : (*release)->archives)
    if (candidate.url == sitePath) {
      found = &candidate;
      break;
    }
  if (!found) return errorReply(out, 404, notFoundText);
  const archive& a = *found;

  out.fields.set(http::field::content_type, "application/octet-stream");
  out.fields.set(http::field::accept_ranges, "bytes");
  if (req.head()) {
    out.status = 200;
    out.fields.set(http::field::content_length, std::to_string(a.bytes));
    return;
  }

  auto range = parseBlockRange(req.msg[http::field::range], a.bytes, a.blocks.size());
  if (!range) {
    out.fields.set(http::field::content_range, "bytes */" + std::to_string(a.bytes));
    return errorReply(out, 416, "A bounded map range is required");
  }
  const std::string& fingerprint = a.blocks[static_cast<std::size_t>(range->start / mapBlockBytes)];
  const std::string key = std::string(sitePath) + ".part-" + std::to_string(range->start);
  auto cachedPath = file(d.root, key);
  // A cached block is read and verified without the key's lock: blocks are only ever replaced
  // whole by rename, so a reader sees the old block or the new one. The lock is for a missing or
  // invalid block, so that one request fetches it while the others wait and then read it.
  std::optional<readBlock> block = cachedPath ? readCached(*cachedPath) : std::nullopt;
  if (cachedPath && !validBlock(block, *range, fingerprint)) {
    // Held until the reply is written: the reply owns the lock.
    auto lock = std::make_shared<keyLock>(d.files, key);
    out.hold = lock;
    block = readCached(*cachedPath);
  }
  if (!cachedPath || !validBlock(block, *range, fingerprint)) {
    // The key is the site path plus ".part-" and digits, so it passes the path rule whenever the
    // site path did; should it not, there is nowhere to keep the block.
    if (!cachedPath) return errorReply(out, 502, "Cannot request map range");
    fetchRequest upstream;
    upstream.url = d.source + encodePath(sitePath);
    upstream.headers = {{"Range", std::string(req.msg[http::field::range])}, {"User-Agent", userAgent}};
    upstream.allowRedirect = [&d](std::string_view target, std::string_view, int sent) {
      return redirectPolicy(d.source, target, sent);
    };
    hangupWatch watch(req);
    auto got = send(*d.client, *req.ctx, upstream);
    if (!got) return errorReply(out, 502, "This map area has not been saved. Reconnect to load it.");
    std::shared_ptr<response> res = std::make_shared<response>(std::move(*got));
    struct closer {
      std::shared_ptr<response> r;
      ~closer() { closeBody(*r); }
    } closeUpstream{res};
    if (res->status != 206 || headerValue(*res, "Content-Range") != contentRange(*range, a.bytes))
      return errorReply(out, 502, "The map source did not return a bounded range");
    block = readAndHash(bodyReader(*res));
    if (!validBlock(block, *range, fingerprint)) return errorReply(out, 502, "Map verification failed; saved data was kept");
    if (!writeAtomic(*cachedPath, std::string_view(block->bytes.get(), block->size)))
      return errorReply(out, 507, "Cannot save this map range to the chosen folder");
  }
  out.status = 206;
  out.fields.set(http::field::content_range, contentRange(*range, a.bytes));
  out.fields.set(http::field::content_length, std::to_string(block->size));
  out.body.clear();
  piece verified;
  verified.length = block->size;
  verified.heldData = block->bytes.get();
  verified.held = std::move(block->bytes);
  out.body.push_back(std::move(verified));
}

}  // namespace vorix::web
