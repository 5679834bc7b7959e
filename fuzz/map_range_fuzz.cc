// The map range rule: whatever the header, an accepted range is exactly one whole block of the
// archive that has a fingerprint, and printing it back gives the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "web/map_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorix;
  using namespace vorix::web;
  // Eight bytes of archive size and two of block count, then the header.
  if (size < 10) return 0;
  std::int64_t archiveBytes;
  std::memcpy(&archiveBytes, data, 8);
  std::size_t blockCount = static_cast<std::size_t>(data[8]) | static_cast<std::size_t>(data[9]) << 8;
  std::string_view header(reinterpret_cast<const char*>(data) + 10, size - 10);
  auto r = parseBlockRange(header, archiveBytes, blockCount);
  if (!r) return 0;
  if (r->start < 0 || r->start % mapBlockBytes != 0 || r->end < r->start || r->end >= archiveBytes) std::abort();
  if (r->end - r->start + 1 > mapBlockBytes) std::abort();
  if (static_cast<std::uint64_t>(r->start / mapBlockBytes) >= blockCount) std::abort();
  if ("bytes=" + std::to_string(r->start) + "-" + std::to_string(r->end) != header) std::abort();
  return 0;
}
