#pragma once
// Reading a whole response body into memory under a size cap.
#include <cstddef>
#include <string>

#include "base/error.h"
#include "transfer/http_client.h"

namespace vorix {

// Up to limit bytes of r's body, then the body is closed (on failure too). A body longer than
// limit is cut there; callers ask for one byte more than they accept to tell it apart. The read
// error is returned as is.
result<std::string> readCapped(response& r, std::size_t limit);

}  // namespace vorix
