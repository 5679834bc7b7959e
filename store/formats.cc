#include "store/formats.h"

#include "base/text.h"

namespace vorix {
namespace {

constexpr std::string_view markerHead = "portal-";
constexpr std::string_view markerTail = ".json";

}  // namespace

bool validPortalId(std::string_view id) { return id.size() <= maxPortalIdBytes && lowercaseName(id); }

std::string portalMarkerName(std::string_view id) {
  return std::string(markerHead) + std::string(id) + std::string(markerTail);
}

bool portalMarkerShape(std::string_view fileName) {
  return fileName.size() >= markerHead.size() + markerTail.size() && fileName.starts_with(markerHead) &&
         fileName.ends_with(markerTail);
}

std::optional<std::string> portalIdOfMarker(std::string_view fileName) {
  if (!portalMarkerShape(fileName)) return std::nullopt;
  std::string_view id = fileName.substr(markerHead.size(), fileName.size() - markerHead.size() - markerTail.size());
  if (!validPortalId(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace vorix
