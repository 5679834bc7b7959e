#include "store/layout.h"

#include <system_error>

#include "store/paths.h"
#include "store/formats.h"

namespace vorix {

result<path> file(const path& root, std::string_view sitePath) {
  auto rel = safePath(sitePath);
  if (!rel) return fail(std::move(rel.error()));
  return root / contentAddress(sitePath);
}

path frontend(const path& root, std::string_view sitePath) {
  auto rel = safePath(sitePath);
  if (!rel) return {};
  return under(root / names::frontend, *rel);
}

bool exists(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

path local(const path& root, std::string_view sitePath) {
  auto rel = safePath(sitePath);
  if (!rel) return {};
  if (path p = under(root / names::frontend, *rel); vorix::exists(p)) return p;
  if (path p = root / contentAddress(sitePath); vorix::exists(p)) return p;
  if (sitePath != "/index.html")
    if (path p = under(root / names::previousFrontend, *rel); vorix::exists(p)) return p;
  return {};
}

std::map<std::string, bool> savedPortals(const path& root) {
  std::map<std::string, bool> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto id = portalIdOfMarker(it->path().filename().string());
    if (id && vorix::exists(it->path())) out[*id] = true;
  }
  return out;
}

}  // namespace vorix
