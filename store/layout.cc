#include "store/layout.h"

#include "base/platform.h"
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

bool exists(const path& p) { return platform::isRegularFile(p); }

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
  auto entries = platform::listFolder(root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    auto id = portalIdOfMarker(e.name);
    if (id && vorix::exists(root / e.name)) out[*id] = true;
  }
  return out;
}

}  // namespace vorix
