#pragma once
// Fetch-through caching of site files that are not on disk yet.
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/desktop.h"
#include "web/reply.h"

namespace vorix::web {

// True when a missing site path may be fetched from the content source.
bool fetchable(std::string_view sitePath);

// For a site path that local() did not find: fetches it once (per-path lock), stores it and
// returns the stored copy's path for the gate to serve; or answers out itself (refusal,
// upstream failure, a reply passed through uncached) and returns nothing.
std::optional<std::filesystem::path> fetchThrough(desktop& d, const incoming& req, reply& out,
                                                  std::string_view sitePath);

}  // namespace vorix::web
