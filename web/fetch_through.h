#pragma once
// Fetch-through caching of site files that are not on disk yet.
#include <filesystem>
#include <optional>
#include <string_view>

#include "state/desktop.h"
#include "web/reply.h"

namespace vorix::web {

// True when a missing site path may be fetched from the content source.
bool fetchable(std::string_view sitePath);

// For a site path that local() did not find: fetches it once (per-path lock), stores it and
// returns the stored copy open for reading, for the gate to serve (the caller closes it); or
// answers out itself (refusal, upstream failure, a reply passed through uncached) and returns
// nothing. A copy whose folder a clear moved away during the save is saved once more, in the
// store made after the clear, and returned whether that succeeds or not.
std::optional<platform::fileHandle> fetchThrough(desktop& d, const incoming& req, reply& out, std::string_view sitePath);

}  // namespace vorix::web
