#include "publisher/publish.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "base/platform.h"
#include "publisher/png.h"
#include "store/atomic_write.h"
#include "store/formats.h"
#include "base/json.h"
#include "store/paths.h"
#include "base/sha256.h"

namespace vorix::publish {
namespace {

// Read size for hashing: large enough to keep the disk busy, small enough to stay in cache.
inline constexpr std::size_t readChunk = 128 * 1024;

std::string text(const path& p) {
  auto u8 = p.generic_u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

result<void> needFolder(const path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("The folder " + text(folder) + " does not exist");
  return {};
}

bool isInventoryFile(std::string_view sitePath) {
  return sitePath.starts_with(shardUrlPrefix) && sitePath.ends_with(".json");
}

// "app-offline-<decimal>.json" (the file name of shardUrlPrefix, a number, ".json"): a shard name
// (the index is not one).
std::optional<std::size_t> shardNumber(std::string_view name) {
  const std::string head = path(shardUrlPrefix).filename().string();
  constexpr std::string_view tail = ".json";
  if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) return std::nullopt;
  std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string shardUrl(std::size_t n) { return std::string(shardUrlPrefix) + std::to_string(n) + ".json"; }

bool isImage(std::string_view sitePath) {
  for (std::string_view ext : {".png", ".webp", ".svg", ".ico", ".jpg", ".jpeg", ".gif", ".avif"})
    if (sitePath.ends_with(ext)) return true;
  return false;
}

struct zipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Every member gets the same time and mode, so the archive depends on the content alone.
// 2000-01-01 00:00 in MS-DOS form.
inline constexpr zip_uint16_t packDosDate = ((2000 - 1980) << 9) | (1 << 5) | 1;
inline constexpr zip_uint16_t packDosTime = 0;
inline constexpr zip_uint32_t packMode = 0100644;

struct packMember {
  std::string name;
  path file;
};

}  // namespace

result<blockSums> digestBlocks(const path& file, std::uint64_t blockBytes) {
  if (blockBytes == 0) return fail("The block size must be at least one byte");
  auto h = platform::openForRead(file);
  if (!h) return fail(std::move(h.error()));
  blockSums out;
  std::vector<char> buf(readChunk);
  auto hasher = std::make_unique<sha256>();
  std::uint64_t inBlock = 0;
  while (true) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), blockBytes - inBlock));
    auto n = platform::readAt(*h, out.bytes, buf.data(), want);
    if (!n) {
      platform::closeFile(*h);
      return fail(wrap(std::move(n.error()), "Cannot read " + text(file) + ": "));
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
  if (inBlock > 0 || out.blocks.empty()) out.blocks.push_back(hasher->finishHex());
  return out;
}

result<std::vector<siteFile>> listFiles(const path& folder) {
  if (auto ok = needFolder(folder); !ok) return fail(std::move(ok.error()));
  std::vector<siteFile> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (entry.path().filename().string().starts_with('.')) {
      if (entry.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    std::string sitePath = "/" + text(entry.path().lexically_relative(folder));
    if (auto rel = safePath(sitePath); !rel)
      return fail(wrap(std::move(rel.error()), "Cannot publish \"" + sitePath + "\": "));
    out.push_back({sitePath, entry.path()});
  }
  if (ec) return fail("Cannot list " + text(folder) + ": " + ec.message());
  std::sort(out.begin(), out.end(), [](const siteFile& a, const siteFile& b) { return a.sitePath < b.sitePath; });
  return out;
}

result<void> writeInventory(const path& siteDir, std::size_t shardEntries) {
  if (shardEntries == 0) return fail("A shard must hold at least one entry");
  auto files = listFiles(siteDir);
  if (!files) return fail(std::move(files.error()));

  // Everything is hashed before anything is written, so a file that cannot be read leaves the
  // published inventory as it was.
  std::vector<jsonValue> entries;
  std::uint64_t totalBytes = 0;
  for (const auto& f : *files) {
    if (isInventoryFile(f.sitePath) || f.sitePath == std::string(appShellPath)) continue;
    auto sums = digestBlocks(f.file, fingerprintBlockBytes);
    if (!sums) return fail(std::move(sums.error()));
    totalBytes += sums->bytes;
    entries.push_back(jsonValue::array({encodePath(f.sitePath), sums->bytes, sums->blocks}));
  }
  if (entries.empty()) return fail("The site " + text(siteDir) + " holds no files to list");
  if (totalBytes == 0) return fail("The site " + text(siteDir) + " holds only empty files");

  path core = siteDir / path(shardUrlPrefix).relative_path().parent_path();
  jsonValue descriptors = jsonValue::array();
  sha256 version;
  std::size_t shardCount = 0;
  for (std::size_t first = 0; first < entries.size(); first += shardEntries, ++shardCount) {
    std::size_t last = std::min(entries.size(), first + shardEntries);
    jsonValue shard = jsonValue::array();
    for (std::size_t i = first; i < last; ++i) shard.push_back(entries[i]);
    std::string body = writeJson(shard);
    std::string url = shardUrl(shardCount);
    if (auto w = writeAtomic(siteDir / path(url).relative_path(), body); !w)
      return fail(wrap(std::move(w.error()), "Cannot write " + url + ": "));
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
  if (auto w = writeAtomic(siteDir / path(inventoryIndexPath).relative_path(), writeJson(index)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write " + std::string(inventoryIndexPath) + ": "));

  // Shards of an earlier run with more shards would otherwise be published (and packed) with
  // the new index that no longer names them.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(core, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = shardNumber(it->path().filename().string());
    if (n && *n >= shardCount) (void)platform::removeFile(it->path());
  }
  return {};
}

result<void> writeAppShell(const path& appDir) {
  auto files = listFiles(appDir);
  if (!files) return fail(std::move(files.error()));
  const std::string self = std::string(appShellPath);

  jsonValue list = jsonValue::array(), checksums = jsonValue::object(), images = jsonValue::object();
  std::string html;
  sha256 version;  // over "<sha256> <site path>\n" of every shell file, index.html included
  for (const auto& f : *files) {
    if (f.sitePath == self) continue;
    auto sums = digestBlocks(f.file, std::numeric_limits<std::uint64_t>::max());
    if (!sums) return fail(std::move(sums.error()));
    const std::string& digest = sums->blocks.front();
    version.update(digest + " " + f.sitePath + "\n");
    if (f.sitePath == "/index.html") {
      html = digest;
      continue;
    }
    list.push_back(f.sitePath);
    checksums[f.sitePath] = digest;  // files are sorted, so the members are too
    if (isImage(f.sitePath)) {
      jsonValue image = jsonValue::object();
      image["bytes"] = sums->bytes;
      image["sha256"] = digest;
      images[f.sitePath] = std::move(image);
    }
  }
  if (html.empty()) return fail("The app folder " + text(appDir) + " holds no index.html");
  if (list.empty()) return fail("The app folder " + text(appDir) + " holds nothing besides index.html");

  jsonValue shell = jsonValue::object();
  shell["version"] = version.finishHex();
  shell["files"] = std::move(list);
  shell["checksums"] = std::move(checksums);
  shell["htmlSha256"] = html;
  shell["images"] = std::move(images);
  if (auto w = writeAtomic(appDir / appShellName, writeJson(shell)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write the app-shell manifest: "));
  return {};
}

result<void> writeMapRelease(const path& siteDir) {
  if (auto ok = needFolder(siteDir); !ok) return fail(std::move(ok.error()));
  path maps = siteDir / "data" / "map";
  jsonValue archives = jsonValue::array();
  std::error_code ec;
  if (std::filesystem::is_directory(maps, ec)) {
    auto files = listFiles(maps);
    if (!files) return fail(std::move(files.error()));
    for (const auto& f : *files) {
      if (!f.sitePath.ends_with(".pmtiles")) continue;
      auto sums = digestBlocks(f.file, mapBlockBytes);
      if (!sums) return fail(std::move(sums.error()));
      if (sums->bytes == 0) sums->blocks.clear();  // an empty archive has no block to serve
      jsonValue a = jsonValue::object();
      a["url"] = "/data/map" + f.sitePath;
      a["bytes"] = sums->bytes;
      a["blocks"] = sums->blocks;
      archives.push_back(std::move(a));
    }
  }
  jsonValue release = jsonValue::object();
  release["blockBytes"] = mapBlockBytes;
  release["archives"] = std::move(archives);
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
      if (std::none_of(list.begin(), list.end(), [&](const std::string& p) { return f.sitePath.starts_with(p); })) continue;
      std::error_code ec;
      auto size = std::filesystem::file_size(f.file, ec);
      if (ec) return fail("Cannot read the size of " + text(f.file) + ": " + ec.message());
      ++count;
      bytes += size;
    }
    if (count == 0) return fail("The portal " + id->dump() + " has no files in the site");
    portal["files"] = count;
    portal["bytes"] = bytes;
  }
  if (auto w = writeAtomic(siteDir / "data" / "catalogue.json", writeJson(catalogue)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write " + std::string(cataloguePath) + ": "));
  return {};
}

result<void> writePack(const path& out, const path& appDir, const path& siteDir, const std::vector<std::string>& sitePaths) {
  std::vector<packMember> members;
  std::set<std::string> seen;

  auto app = listFiles(appDir);
  if (!app) return fail(std::move(app.error()));
  bool page = false, shell = false;
  for (const auto& f : *app) {
    std::string name = f.sitePath.substr(1);
    // The installer sends these names to the content store, never into the frontend.
    if (name.starts_with("data/") || name.starts_with("content/"))
      return fail("The app folder holds " + name + ", which the installer would not put into the frontend");
    page = page || name == "index.html";
    shell = shell || name == appShellName;
    members.push_back({name, f.file});
    seen.insert(name);
  }
  if (!page) return fail("The app folder " + text(appDir) + " holds no index.html");
  if (!shell) return fail("The app folder " + text(appDir) + " holds no " + std::string(appShellName));

  if (auto ok = needFolder(siteDir); !ok) return fail(std::move(ok.error()));
  for (const std::string& wanted : sitePaths) {
    auto rel = safePath(wanted);
    if (!rel) return fail(wrap(std::move(rel.error()), "Cannot pack \"" + wanted + "\": "));
    path local = under(siteDir, *rel);
    std::vector<siteFile> found;
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec)) {
      auto inside = listFiles(local);
      if (!inside) return fail(std::move(inside.error()));
      for (auto& f : *inside) found.push_back({wanted + f.sitePath, f.file});
    } else if (std::filesystem::is_regular_file(local, ec)) {
      found.push_back({wanted, local});
    } else {
      return fail("The site " + text(siteDir) + " holds nothing at " + wanted);
    }
    for (auto& f : found) {
      std::string name = f.sitePath.starts_with("/data/") ? f.sitePath.substr(1) : "content" + f.sitePath;
      if (seen.insert(name).second) members.push_back({name, f.file});
    }
  }

  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buffer) return fail("Cannot start the archive: " + std::string(zip_error_strerror(&ze)));
  std::unique_ptr<zip_t, zipDiscard> za(zip_open_from_source(buffer, ZIP_TRUNCATE, &ze));
  if (!za) {
    zip_source_free(buffer);
    return fail("Cannot start the archive: " + std::string(zip_error_strerror(&ze)));
  }
  zip_source_keep(buffer);  // the bytes are read from it after zip_close
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);

  for (const auto& m : members) {
    zip_source_t* src = zip_source_file_create(m.file.string().c_str(), 0, -1, &ze);
    if (!src) return fail("Cannot read " + text(m.file) + ": " + std::string(zip_error_strerror(&ze)));
    zip_int64_t index = zip_file_add(za.get(), m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail("Cannot add " + m.name + " to the archive: " + std::string(zip_strerror(za.get())));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(za.get(), i, packDosTime, packDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, packMode << 16) != 0)
      return fail("Cannot add " + m.name + " to the archive: " + std::string(zip_strerror(za.get())));
  }
  if (zip_close(za.get()) != 0)
    return fail("Cannot build the archive: " + std::string(zip_strerror(za.get())));
  za.release();  // zip_close freed it

  if (zip_source_open(buffer) != 0) return fail("Cannot read the built archive");
  auto written = writeAtomic(out, [&](char* buf, std::size_t size) -> result<std::size_t> {
    zip_int64_t n = zip_source_read(buffer, buf, size);
    if (n < 0) return fail("Cannot read the built archive: " + std::string(zip_error_strerror(zip_source_error(buffer))));
    return static_cast<std::size_t>(n);
  });
  zip_source_close(buffer);
  if (!written) return fail(wrap(std::move(written.error()), "Cannot write " + text(out) + ": "));
  return {};
}

result<void> writePng(const path& out, int width, int height, std::uint32_t bg, std::uint32_t fg) {
  if (width < 1 || height < 1 || width > 4096 || height > 4096) return fail("An image must be 1 to 4096 pixels wide and high");
  auto rgb = [](std::string& s, std::uint32_t c) {
    s += static_cast<char>((c >> 16) & 255);
    s += static_cast<char>((c >> 8) & 255);
    s += static_cast<char>(c & 255);
  };
  std::string pixels;
  pixels.reserve(static_cast<std::size_t>(height) * 3 * width);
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
    std::uint64_t z = seed + (n + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::uint64_t at = 0;
  return writeAtomic(out, [&](char* buf, std::size_t size) -> result<std::size_t> {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - at));
    for (std::size_t i = 0; i < n; ++i, ++at) buf[i] = static_cast<char>((word(at / 8) >> (8 * (at % 8))) & 255);
    return n;
  });
}

}  // namespace vorix::publish
