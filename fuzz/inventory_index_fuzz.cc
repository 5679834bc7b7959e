// The download inventory's index as the transfer job validates it: an accepted index has a
// version digest, a size, and only shard URLs that pass the path rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "store/paths.h"
#include "transfer/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = vorix::parseFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto inv = vorix::checkIndex(*doc);
  if (!inv) return 0;
  if (inv->Schema != 1 || inv->Bytes < 1 || inv->Files < 1 || inv->Shards.empty()) std::abort();
  for (const auto& s : inv->Shards)
    if (!vorix::validSitePath(s.URL) || !s.URL.starts_with(vorix::shardUrlPrefix)) std::abort();
  return 0;
}
