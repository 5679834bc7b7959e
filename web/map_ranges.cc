#include "web/map_ranges.h"

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include "store/atomic_write.h"
#include "store/json.h"
#include "store/layout.h"
#include "store/sha256.h"
#include "transfer/remote.h"

namespace vorix::web {
namespace {

struct archive {
  std::string url;
  std::int64_t bytes = 0;
  std::vector<std::string> blocks;
};

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the release; nothing when it is unreadable or invalid. found tells whether the archive
// is listed.
std::optional<std::optional<archive>> readRelease(const std::filesystem::path& file, std::string_view sitePath) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto doc = parseFirst(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const jsonValue* bb = member(*doc, "blockBytes");
  std::int64_t blockBytes = 0;
  if (bb) {
    auto v = asInt64(*bb);
    if (!v) return std::nullopt;
    blockBytes = *v;
  }
  if (blockBytes != mapBlockBytes) return std::nullopt;
  const jsonValue* list = member(*doc, "archives");
  if (list && !list->is_array()) return std::nullopt;
  if (!list) return std::optional<archive>{};
  for (const auto& a : *list) {
    if (a.is_null()) continue;
    if (!a.is_object()) return std::nullopt;
    const jsonValue* url = member(a, "url");
    if (url && !url->is_string()) return std::nullopt;
    if (!url || url->get_ref<const std::string&>() != sitePath) continue;
    archive found;
    found.url = std::string(sitePath);
    if (const jsonValue* b = member(a, "bytes")) {
      auto v = asInt64(*b);
      if (!v) return std::nullopt;
      found.bytes = *v;
    }
    if (const jsonValue* blocks = member(a, "blocks")) {
      if (!blocks->is_array()) return std::nullopt;
      for (const auto& fp : *blocks) {
        if (fp.is_null()) {
          found.blocks.emplace_back();
          continue;
        }
        if (!fp.is_string()) return std::nullopt;
        found.blocks.push_back(fp.get<std::string>());
      }
    }
    return std::optional<archive>{std::move(found)};
  }
  return std::optional<archive>{};
}

bool validBlock(std::string_view bytes, const blockRange& r, const std::string& fingerprint) {
  return static_cast<std::int64_t>(bytes.size()) == r.end - r.start + 1 && sha256Hex(bytes) == fingerprint;
}

std::string readCached(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(mapBlockBytes) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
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
  auto release = readRelease(releaseFile, sitePath);
  if (!release) return errorReply(out, 502, "Invalid shared map release");
  if (!*release) return errorReply(out, 404, "404 page not found");
  const archive& a = **release;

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
  // Held until the reply is written: the reply owns the lock.
  auto lock = std::make_shared<std::unique_lock<std::mutex>>(lockFor(d.files, key));
  out.hold = lock;

  auto cachedPath = file(d.root, key);
  std::string block = cachedPath ? readCached(*cachedPath) : std::string();
  if (!cachedPath || !validBlock(block, *range, fingerprint)) {
    fetchRequest upstream;
    upstream.url = d.source + encodePath(sitePath);
    upstream.headers = {{"Range", std::string(req.msg[http::field::range])}, {"User-Agent", userAgent}};
    if (!cachedPath) return errorReply(out, 502, "Cannot request map range");
    upstream.allowRedirect = [&d](std::string_view target, std::string_view, int sent) {
      return redirectPolicy(d.source, target, sent);
    };
    auto got = send(*d.client, *req.ctx, upstream);
    if (!got) return errorReply(out, 502, "This map area has not been saved. Reconnect to load it.");
    std::shared_ptr<response> res = std::make_shared<response>(std::move(*got));
    struct closer {
      std::shared_ptr<response> r;
      ~closer() { closeBody(*r); }
    } closeUpstream{res};
    if (res->status != 206 || headerValue(*res, "Content-Range") != contentRange(*range, a.bytes))
      return errorReply(out, 502, "The map source did not return a bounded range");
    // One byte beyond a block is enough to know an answer is too long.
    block.assign(static_cast<std::size_t>(mapBlockBytes) + 1, '\0');
    std::size_t have = 0;
    bool readOk = true;
    while (have < block.size()) {
      auto n = readBody(*res, block.data() + have, block.size() - have);
      if (!n) {
        readOk = false;
        break;
      }
      if (*n == 0) break;
      have += *n;
    }
    block.resize(have);
    if (!readOk || !validBlock(block, *range, fingerprint))
      return errorReply(out, 502, "Map verification failed; saved data was kept");
    if (!writeAtomic(*cachedPath, block)) return errorReply(out, 507, "Cannot save this map range to the chosen folder");
  }
  out.status = 206;
  out.fields.set(http::field::content_range, contentRange(*range, a.bytes));
  out.fields.set(http::field::content_length, std::to_string(block.size()));
  out.body.clear();
  out.body.push_back(piece{std::move(block)});
}

}  // namespace vorix::web
