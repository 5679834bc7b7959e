#include "transfer/capped_read.h"

#include <algorithm>

#include "base/bytes.h"

namespace vorix {

result<std::string> readCapped(response& r, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    std::size_t have = out.size();
    std::size_t want = std::min(readPiece, limit - have);
    // Doubling, but never past the cap: a body at the limit holds the limit, not twice it.
    if (have + want > out.capacity()) out.reserve(std::min(limit, std::max(have + want, 2 * out.capacity())));
    out.resize(have + want);
    auto n = readBody(r, out.data() + have, want);
    if (!n) {
      closeBody(r);
      return fail(std::move(n.error()));
    }
    out.resize(have + *n);
    if (*n == 0) break;
  }
  closeBody(r);
  return out;
}

}  // namespace vorix
