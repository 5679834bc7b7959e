// The app-shell manifest as the update checks it before fetching, then the path rule and the
// fingerprint lookup it applies to every listed file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/sha256.h"
#include "store/paths.h"
#include "transfer/appshell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = vorix::parseFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto shell = vorix::checkShell(*doc);
  if (!shell) return 0;
  for (const auto& sitePath : shell->files) {
    if (!vorix::safePath(sitePath)) break;
    auto it = shell->checksums.find(sitePath);
    if (it == shell->checksums.end() || !vorix::isHexDigest(it->second)) break;
  }
  return 0;
}
