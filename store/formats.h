#pragma once
// The formats the publisher writes and the program reads, spelled once for both: the block sizes
// of the download inventory and the map release, where the content site keeps the inventory, the
// app-shell manifest and the map release, the completion marker of a saved portal, a portal's
// download scope and how a site path is written in a URL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorix {

// A fingerprint block: every inventory entry carries one SHA-256 per 4 MiB of its file.
inline constexpr std::int64_t fingerprintBlockBytes = 4'194'304;
// A block of the map release: map archives are verified and served 256 KiB at a time.
inline constexpr std::int64_t mapBlockBytes = 262'144;

// The inventory's index and the start of its shards' names ("app-offline-<n>.json").
inline constexpr std::string_view inventoryIndexPath = "/data/_core/app-offline-index.json";
inline constexpr std::string_view shardUrlPrefix = "/data/_core/app-offline-";
// The web application's manifest, at the top of the application's folder.
inline constexpr std::string_view appShellName = "app-shell.json";
inline constexpr std::string_view appShellPath = "/app-shell.json";
// The shared map release: every archive with its size and block digests.
inline constexpr std::string_view mapReleasePath = "/data/map/atlas-release.json";

// A portal id: 1 to 40 characters of a-z, 0-9 and "-". It is part of a file name in the storage
// root, so nothing else may pass.
inline constexpr std::size_t maxPortalIdBytes = 40;
bool validPortalId(std::string_view id);

// A saved portal's completion marker in the storage root: "portal-<id>.json".
std::string portalMarkerName(std::string_view id);
// Whether a file name has a marker's shape, "portal-" + anything + ".json": what clearing saved
// content removes, odd ids included, since any of them may have been left by an older program.
bool portalMarkerShape(std::string_view fileName);
// The id a marker's file name carries; none for any other name or an id validPortalId refuses.
std::optional<std::string> portalIdOfMarker(std::string_view fileName);

// True when the portal id (1-40 of a-z, 0-9, "-") and its 1-64 prefixes form an acceptable
// portal scope. Pure.
bool validPortalScope(std::string_view portalId, const std::vector<std::string>& prefixes);

// Percent-encodes a site path for a URL: every byte except ASCII letters, digits and
// "-_.~$&+,/:;=@" becomes "%" and two uppercase hex digits.
std::string encodePath(std::string_view sitePath);

}  // namespace vorix
