#pragma once
// The request gate: every request of the local server enters here.
#include <string>
#include <string_view>

#include "state/desktop.h"
#include "web/reply.h"

namespace vorix::web {

inline constexpr std::string_view identityPath = "/_vorix/identity";
inline constexpr std::string_view controlPath = "/_vorix/desktop";

// Answers req completely into out: the common headers, the Host check, the identity probe, the
// control path, page routes, the path rule, then the store, the map range server or
// fetch-through.
void ServeHTTP(desktop& d, const incoming& req, reply& out);

// True for the web application's page routes under "/research-development".
bool researchDevelopmentPage(std::string_view sitePath);

// The instance identity: the SHA-256 of the storage root's path text, in lowercase hex.
std::string instanceIdentity(const std::string& rootText);

// Serves a file found on disk (or just stored by fetch-through), already open (out owns it from
// here on), by its site path's extension and the file serving. Not for the index page.
void serveStored(const incoming& req, std::string_view sitePath, platform::fileHandle file, reply& out);

}  // namespace vorix::web
