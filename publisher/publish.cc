/*
 * Writes the map release and the catalogue of a content site, plus sample images and noise for a
 * demo. The two site writers check the folder, walk it with listFiles and build their JSON in
 * memory; the map release also runs each archive through digestBlocks. writeAtomic comes last, so
 * a failure while gathering returns before the output is touched. Errors travel up as results,
 * with a prefix added where the cause alone would not say what was being done.
 */
#include "publisher/publish.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/bytes.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/sha256.h"
#include "publisher/png.h"
#include "store/atomic_write.h"
#include "store/formats.h"
#include "store/paths.h"

namespace vorix::publish {

std::string pathText(const path& p) {
  // In C++20 this is char8_t text, which does not convert to std::string, so its bytes are copied
  // unchanged.
  auto u8 = p.generic_u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

result<void> needFolder(const path& folder) {
  std::error_code ec;
  // With an error_code the test gives false instead of throwing, so a path that cannot be examined
  // is refused like a missing one.
  if (!std::filesystem::is_directory(folder, ec)) return fail("The folder " + pathText(folder) + " does not exist");
  return {};
}

result<blockSums> digestBlocks(const path& file, std::uint64_t blockBytes) {
  // A zero block would make the first read ask for 0 bytes, which the loop takes for the end of
  // the file.
  if (blockBytes == 0) return fail("The block size must be at least one byte");
  auto h = platform::openForRead(file);
  if (!h) return fail(std::move(h.error()));
  blockSums out;
  std::vector<char> buf(readPiece);
  auto hasher = std::make_unique<sha256>();
  std::uint64_t inBlock = 0;
  while (true) {
    // A read stops at the block's end, so one hasher sees bytes of one block only. With 10-byte
    // blocks and a 4-byte buffer the reads ask for 4, 4 and 2.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), blockBytes - inBlock));
    // out.bytes is both the running total and the offset of the next read. Short reads are fine,
    // since a block closes only once it is full.
    auto n = platform::readAt(*h, out.bytes, buf.data(), want);
    if (!n) {
      platform::closeFile(*h);
      return fail(wrap(std::move(n.error()), "Cannot read " + pathText(file) + ": "));
    }
    if (*n == 0) break;
    hasher->update(buf.data(), *n);
    inBlock += *n;
    out.bytes += *n;
    if (inBlock == blockBytes) {
      out.blocks.push_back(hasher->finishHex());
      hasher = std::make_unique<sha256>();
      inBlock = 0;
    }
  }
  platform::closeFile(*h);
  // Adds the short last block, or the single digest of an empty file. A file that ends exactly on
  // a block boundary has inBlock 0 and gets nothing extra.
  if (inBlock > 0 || out.blocks.empty()) out.blocks.push_back(hasher->finishHex());
  return out;
}

result<std::vector<siteFile>> listFiles(const path& folder) {
  if (auto ok = needFolder(folder); !ok) return fail(std::move(ok.error()));
  std::vector<siteFile> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  // An error while opening or advancing ends the loop and is reported below it, so a half-walked
  // tree is not returned as a full list.
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (entry.path().filename().string().starts_with('.')) {
      // Must happen before the iterator advances, which is when it would enter the folder.
      if (entry.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    std::string sitePath = "/" + pathText(entry.path().lexically_relative(folder));
    // Only the verdict is used; the entry keeps the unescaped path.
    if (auto rel = safePath(sitePath); !rel)
      return fail(wrap(std::move(rel.error()), "Cannot publish \"" + sitePath + "\": "));
    out.push_back({sitePath, entry.path()});
  }
  if (ec) return fail("Cannot list " + pathText(folder) + ": " + ec.message());
  // Directory order is unspecified; sorting makes the outputs built from this list repeatable.
  std::sort(out.begin(), out.end(), [](const siteFile& a, const siteFile& b) { return a.sitePath < b.sitePath; });
  return out;
}

result<void> writeMapRelease(const path& siteDir) {
  if (auto ok = needFolder(siteDir); !ok) return fail(std::move(ok.error()));
  path maps = siteDir / "data" / "map";
  jsonValue archives = jsonValue::array();
  std::error_code ec;
  // A site without a map folder still gets a release, with an empty list of archives.
  if (std::filesystem::is_directory(maps, ec)) {
    auto files = listFiles(maps);
    if (!files) return fail(std::move(files.error()));
    for (const auto& f : *files) {
      // Also passes over the release file left by an earlier run.
      if (!f.sitePath.ends_with(".pmtiles")) continue;
      auto sums = digestBlocks(f.file, mapBlockBytes);
      if (!sums) return fail(std::move(sums.error()));
      if (sums->bytes == 0) sums->blocks.clear();  // an empty archive has no block to serve
      jsonValue a = jsonValue::object();
      // sitePath is relative to the map folder and starts with "/": "/demo.pmtiles" becomes
      // "/data/map/demo.pmtiles".
      a["url"] = "/data/map" + f.sitePath;
      a["bytes"] = sums->bytes;
      a["blocks"] = sums->blocks;
      archives.push_back(std::move(a));
    }
  }
  jsonValue release = jsonValue::object();
  release["blockBytes"] = mapBlockBytes;
  release["archives"] = std::move(archives);
  // relative_path drops the leading "/"; joined as an absolute path it would replace siteDir.
  if (auto w = writeAtomic(siteDir / path(mapReleasePath).relative_path(), writeJson(release)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write " + std::string(mapReleasePath) + ": "));
  return {};
}

result<void> writeCatalogue(const path& siteDir, const path& source) {
  auto body = readFile(source);
  if (!body) return fail(wrap(std::move(body.error()), "Cannot read the catalogue source: "));
  auto parsed = parseFirst(*body);
  if (!parsed) return fail(wrap(std::move(parsed.error()), "The catalogue source is not JSON: "));
  jsonValue catalogue = std::move(*parsed);
  if (!catalogue.is_object() || !catalogue.contains("portals") || !catalogue["portals"].is_array())
    return fail("The catalogue source has no list of portals");
  auto files = listFiles(siteDir);
  if (!files) return fail(std::move(files.error()));

  for (auto& portal : catalogue["portals"]) {
    const jsonValue* id = portal.is_object() ? member(portal, "id") : nullptr;
    const jsonValue* prefixes = portal.is_object() ? member(portal, "prefixes") : nullptr;
    if (!id || !id->is_string() || !prefixes || !prefixes->is_array())
      return fail("Every portal of the catalogue needs an id and a list of prefixes");
    std::vector<std::string> list;
    for (const auto& p : *prefixes) {
      if (!p.is_string()) return fail("The prefixes of portal " + id->dump() + " must be texts");
      list.push_back(p.get<std::string>());
    }
    if (!validPortalScope(id->get<std::string>(), list))
      return fail("The portal " + id->dump() + " is not a scope the program can download");
    std::uint64_t count = 0, bytes = 0;
    for (const auto& f : *files) {
      // A file under several prefixes of one portal counts once, but portals that overlap each
      // count it.
      if (std::none_of(list.begin(), list.end(), [&](const std::string& p) { return f.sitePath.starts_with(p); })) continue;
      std::error_code ec;
      auto size = std::filesystem::file_size(f.file, ec);
      if (ec) return fail("Cannot read the size of " + pathText(f.file) + ": " + ec.message());
      ++count;
      bytes += size;
    }
    if (count == 0) return fail("The portal " + id->dump() + " has no files in the site");
    // Set in place, so the portal's other members, such as its title, pass through to the output.
    portal["files"] = count;
    portal["bytes"] = bytes;
  }
  if (auto w = writeAtomic(siteDir / "data" / "catalogue.json", writeJson(catalogue)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write " + std::string(cataloguePath) + ": "));
  return {};
}

result<void> writePng(const path& out, int width, int height, std::uint32_t bg, std::uint32_t fg) {
  // Tested ahead of encodePng's own check because the buffer is reserved from these numbers first.
  if (width < 1 || height < 1 || width > 4096 || height > 4096)
    return fail("An image must be 1 to 4096 pixels wide and high");
  auto rgb = [](std::string& s, std::uint32_t c) {
    s += static_cast<char>((c >> 16) & 255);
    s += static_cast<char>((c >> 8) & 255);
    s += static_cast<char>(c & 255);
  };
  std::string pixels;
  pixels.reserve(static_cast<std::size_t>(height) * 3 * width);
  // Distances are taken from pixel centres. For 3 x 2, the centre is (1.5, 1) and r is 0.72: pixel
  // (1, 0) has squared distance 0.25, below 0.5184, and gets fg; pixel (0, 0) has 1.25 and gets
  // bg.
  double cx = width / 2.0, cy = height / 2.0, r = 0.36 * std::min(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      rgb(pixels, dx * dx + dy * dy <= r * r ? fg : bg);
    }
  }
  auto png = encodePng(width, height, pixels);
  if (!png) return fail(std::move(png.error()));
  return writeAtomic(out, *png);
}

result<void> writeNoise(const path& out, std::uint64_t bytes, std::uint64_t seed) {
  // splitmix64 of the word's position: the same seed gives the same bytes everywhere, however
  // the writer splits its reads.
  auto word = [seed](std::uint64_t n) {
    // The arithmetic relies on unsigned wrap-around modulo 2^64.
    std::uint64_t z = seed + (n + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::uint64_t at = 0;
  // at outlives the single call, so each buffer continues where the last one stopped; once it
  // reaches bytes the callback returns 0.
  return writeAtomic(out, [&](char* buf, std::size_t size) -> result<std::size_t> {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - at));
    // Low byte first, whatever the machine's byte order: position 10 is byte 2 of word 1, a shift
    // by 16.
    for (std::size_t i = 0; i < n; ++i, ++at) buf[i] = static_cast<char>((word(at / 8) >> (8 * (at % 8))) & 255);
    return n;
  });
}

}  // namespace vorix::publish
