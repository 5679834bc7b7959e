#include "store/layout.h"

#include "base/platform.h"
#include "store/formats.h"
#include "store/paths.h"

namespace vorix {

namespace {

// The file at rel under folder, when it is a regular file reached by exactly the names of rel.
// The file system's own name for it is compared, segment by segment, from the end: where names
// are compared byte for byte it is rel itself and nothing is asked.
path exactly(const path& folder, const path& rel) {
  path p = under(folder, rel);
  if (!vorix::exists(p)) return {};
  auto named = platform::finalPath(p);
  if (!named) return {};
  const auto& full = named->native();
  const auto& tail = rel.native();
  if (full.size() <= tail.size() || !full.ends_with(tail) || full[full.size() - tail.size() - 1] != path::preferred_separator)
    return {};
  return p;
}

}  // namespace

result<path> file(const path& root, std::string_view sitePath) {
  if (auto valid = validSitePath(sitePath); !valid) return fail(std::move(valid.error()));
  return root / contentAddress(sitePath);
}

path frontend(const path& root, std::string_view sitePath) {
  auto rel = safePath(sitePath);
  if (!rel) return {};
  return under(root / names::frontend, *rel);
}

path installed(const path& root, std::string_view sitePath) {
  auto rel = safePath(sitePath);
  if (!rel) return {};
  return exactly(root / names::frontend, *rel);
}

bool exists(const path& p) { return platform::isRegularFile(p); }

std::optional<std::int64_t> fileLength(const path& p) {
  auto h = platform::openForRead(p);
  if (!h) return std::nullopt;
  platform::closeAtExit closing{*h};
  auto info = platform::stat(*h);
  if (!info || !info->regular) return std::nullopt;
  return static_cast<std::int64_t>(info->size);
}

path local(const path& root, std::string_view sitePath) {
  if (!validSitePath(sitePath)) return {};
  // A name that cannot be a file of its own on this system (Windows aliases) is in no
  // frontend, only in the content store.
  auto rel = safePath(sitePath);
  if (rel)
    if (path p = exactly(root / names::frontend, *rel); !p.empty()) return p;
  if (path p = root / contentAddress(sitePath); vorix::exists(p)) return p;
  if (rel && sitePath != "/index.html")
    if (path p = exactly(root / names::previousFrontend, *rel); !p.empty()) return p;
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
