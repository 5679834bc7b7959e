// safePath and the decoding of a URL path: an accepted path never leaves its folder and never
// names a "." entry, validSitePath accepts the same paths here, and decoding never reads past its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/paths.h"
#include "web/request_description.h"

namespace {

void checkSafe(std::string_view sitePath) {
  auto rel = vorix::safePath(sitePath);
  // A file name of its own is a valid site path; on this system every valid one is also a name.
  if (rel.has_value() != vorix::validSitePath(sitePath).has_value()) std::abort();
  if (!rel) return;
  if (rel->is_absolute() || rel->has_root_name() || rel->has_root_directory()) std::abort();
  for (const auto& part : *rel) {
    std::string name = part.string();
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) std::abort();
  }
  std::filesystem::path folder = "/srv/root";
  std::filesystem::path joined = vorix::under(folder, *rel).lexically_normal();
  auto [end, unused] = std::mismatch(folder.begin(), folder.end(), joined.begin(), joined.end());
  if (end != folder.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSafe(text);
  auto decoded = vorix::web::decodePath(text);
  if (decoded) {
    if (decoded->size() > text.size()) std::abort();
    checkSafe(*decoded);
  }
  return 0;
}
