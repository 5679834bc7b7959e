#pragma once
// The demo site's map: an invented atlas drawn tile by tile and stored as a PMTiles (version 3)
// archive of PNG raster tiles, the format the web application's map reads by byte ranges.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vorix::publish {

// The PMTiles tile id of z/x/y: the tiles of lower zooms first, then the position along the
// Hilbert curve of zoom z. x and y must be below 2^z, z at most 26.
std::uint64_t tileId(int z, std::uint32_t x, std::uint32_t y);

// Writes an archive with every tile of zooms 0 to maxZoom (1 to 6): header, one root directory
// (no leaf directories), JSON metadata, then the tiles in tile-id order, nothing compressed
// beyond the PNG images themselves. The drawing depends on seed alone, so a build is
// reproducible.
result<void> writeAtlas(const std::filesystem::path& out, int maxZoom, std::uint64_t seed);

}  // namespace vorix::publish
