// An inventory shard: the array is split into its elements' raw texts (each a view into the
// body), and every element goes through parseEntry as the transfer job does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/paths.h"
#include "transfer/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto elements = vorix::arrayElements(body);
  if (!elements) {
    // A single element on its own, as a shard of one.
    (void)vorix::parseEntry(body);
    return 0;
  }
  for (std::string_view e : *elements) {
    if (e.data() < body.data() || e.data() + e.size() > body.data() + body.size()) std::abort();
    auto parsed = vorix::parseEntry(e);
    if (!parsed) continue;
    if (!vorix::validSitePath(parsed->Path) || parsed->Bytes < 0) std::abort();
    if (static_cast<std::int64_t>(parsed->Hashes.size()) != vorix::fingerprintCount(parsed->Bytes)) std::abort();
  }
  return 0;
}
