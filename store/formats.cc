/*
 * Builds and takes apart marker file names, judges portal scopes and percent-encodes site paths.
 * The marker functions share one head and tail, so a name built from a valid id gives that id
 * back. The functions keep no state.
 */
#include "store/formats.h"

#include "base/text.h"
#include "store/paths.h"

namespace vorix {
namespace {

constexpr std::string_view markerHead = "portal-";
constexpr std::string_view markerTail = ".json";
constexpr std::size_t maxPrefixes = 64;

bool isSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool validPortalId(std::string_view id) { return id.size() <= maxPortalIdBytes && lowercaseName(id); }

std::string portalMarkerName(std::string_view id) {
  return std::string(markerHead) + std::string(id) + std::string(markerTail);
}

bool portalMarkerShape(std::string_view fileName) {
  // At least 7 + 5 = 12 characters, so the subtraction in portalIdOfMarker cannot wrap;
  // "portal-.json" passes with an empty id.
  return fileName.size() >= markerHead.size() + markerTail.size() && fileName.starts_with(markerHead) &&
         fileName.ends_with(markerTail);
}

std::optional<std::string> portalIdOfMarker(std::string_view fileName) {
  if (!portalMarkerShape(fileName)) return std::nullopt;
  std::string_view id = fileName.substr(markerHead.size(), fileName.size() - markerHead.size() - markerTail.size());
  if (!validPortalId(id)) return std::nullopt;
  return std::string(id);
}

bool validPortalScope(std::string_view portalId, const std::vector<std::string>& prefixes) {
  if (!validPortalId(portalId) || prefixes.empty() || prefixes.size() > maxPrefixes) return false;
  for (std::string_view p : prefixes) {
    // One slash only: "/data/" becomes "/data" and then fails the test for "/data/", which keeps a
    // whole top folder from being a scope.
    if (p.ends_with('/')) p.remove_suffix(1);
    if (!p.starts_with("/data/") && !p.starts_with("/assets/") && !p.starts_with("/images/") && !p.starts_with("/fonts/"))
      return false;
    if (!validSitePath(p)) return false;
  }
  return true;
}

std::string encodePath(std::string_view sitePath) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(sitePath.size());
  for (char ch : sitePath) {
    // A signed char of 0xC3 would give a negative index below; unsigned it gives 12 and 3, "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (isSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vorix
