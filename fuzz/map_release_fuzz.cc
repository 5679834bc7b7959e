// The shared map release document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/map_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto release = vorix::web::parseRelease(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!release) return 0;
  // Walks the archives of an accepted release so that the parsed result is also read, not just
  // built; the sum itself is unimportant.
  std::size_t blocks = 0;
  for (const auto& a : release->archives) blocks += a.blocks.size();
  (void)blocks;
  return 0;
}
