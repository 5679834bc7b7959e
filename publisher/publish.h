#pragma once
// The publisher's side of the formats the program reads: the download inventory, the app-shell
// manifest, the shared map release and the archive the program carries. Used by the
// vorix-publish tool at build time and by whoever publishes a content site.
// Every output goes through writeAtomic; bad input is an error and leaves no partial output.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/formats.h"

namespace vorix::publish {

using path = std::filesystem::path;

// Entries per inventory shard unless told otherwise: shards of a few hundred kilobytes.
inline constexpr std::size_t defaultShardEntries = 2000;

// The path as UTF-8 text with "/" separators, for messages and site paths.
std::string pathText(const path& p);
// An error that names folder unless it is a folder.
result<void> needFolder(const path& folder);

// A file's size and the lowercase SHA-256 of each blockBytes-long piece, the last one shorter.
// An empty file gives one digest of empty input. Streams the file.
struct blockSums {
  std::uint64_t bytes = 0;
  std::vector<std::string> blocks;
};
result<blockSums> digestBlocks(const path& file, std::uint64_t blockBytes);

// The files under folder as site paths ("/" + relative path), sorted bytewise. Names beginning
// with "." are skipped with everything under them. A name the program's path rules refuse is an
// error: the program could never serve or save it.
struct siteFile {
  std::string sitePath;
  path file;
};
result<std::vector<siteFile>> listFiles(const path& folder);

// Writes siteDir/data/_core/app-offline-<n>.json (entries sorted by site path, shardEntries per
// shard) and the index app-offline-index.json; shards left from an earlier, longer run are
// removed afterwards. Lists every file except the inventory's own files and /app-shell.json.
result<void> writeInventory(const path& siteDir, std::size_t shardEntries = defaultShardEntries);

// Writes appDir/app-shell.json over every file of appDir (except itself): version, files
// (without "/index.html"), checksums, htmlSha256 and images.
result<void> writeAppShell(const path& appDir);

// Writes siteDir/data/map/atlas-release.json listing every ".pmtiles" file under
// siteDir/data/map with its size and 256 KiB block digests.
result<void> writeMapRelease(const path& siteDir);

// Writes siteDir/data/catalogue.json, the library the web application lists: the catalogue
// source (an object whose "portals" each have an "id", a "title" and "prefixes") with every
// portal's "files" and "bytes" added, counted over the site's files under its prefixes. A
// portal whose id and prefixes the program would refuse as a download scope is an error.
inline constexpr std::string_view cataloguePath = "/data/catalogue.json";
result<void> writeCatalogue(const path& siteDir, const path& source);

// Writes the zip the program carries: every file of appDir at its relative path, then for each
// of sitePaths (a file or a folder of siteDir) its files as "data/..." members when they lie
// under "/data/", as "content/..." members otherwise. DEFLATE, sorted, fixed times and modes,
// so the same input gives the same bytes.
result<void> writePack(const path& out, const path& appDir, const path& siteDir, const std::vector<std::string>& sitePaths);

// Sample content for a demo site. A PNG of width x height: a disc of colour fg on bg
// (0xRRGGBB each). And bytes of deterministic pseudo-random content.
result<void> writePng(const path& out, int width, int height, std::uint32_t bg, std::uint32_t fg);
result<void> writeNoise(const path& out, std::uint64_t bytes, std::uint64_t seed);

}  // namespace vorix::publish
