#pragma once
// PNG encoding of the demo site's images: 8-bit RGB, one zlib stream, no interlace.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorix::publish {

// rgb holds height rows of width pixels, three bytes each (R, G, B), top row first. Rows are
// written with the "up" filter, which suits the smooth shading of map tiles.
result<std::string> encodePng(int width, int height, const std::string& rgb);

}  // namespace vorix::publish
