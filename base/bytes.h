#pragma once
// The two shapes a stream of bytes takes between the floors: pulled from a source (a file, a
// response body) or pushed into a sink (a file being written).
#include <cstddef>
#include <functional>

#include "base/error.h"

namespace vorix {

// Bytes asked for per read of a file or a body: small enough that each piece is hashed while it is
// still in the cache, large enough to keep the drive and the connection busy.
inline constexpr std::size_t readPiece = 128 * 1024;

// A pull stream: fills up to size bytes of buf and returns how many; 0 means the end.
using byteReader = std::function<result<std::size_t>(char* buf, std::size_t size)>;

// A push stream: takes size bytes from data, all of them or an error.
using byteSink = std::function<result<void>(const char* data, std::size_t size)>;

}  // namespace vorix
