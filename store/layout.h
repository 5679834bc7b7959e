#pragma once
// The names in the storage root and the lookups over them. Every function may be called from any
// thread; failures read as absence.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorix {

namespace names {
inline constexpr const char* localPort = "local-port";
inline constexpr const char* transferRecord = "transfer.json";
inline constexpr const char* fullEdition = "full-edition.json";
inline constexpr const char* frontend = "frontend";
inline constexpr const char* previousFrontend = "frontend.previous";
inline constexpr const char* contentStore = "files";
}  // namespace names

// A content store that a clear has moved out of the way ("." + name: no request reaches it) and
// is removing; one left by a kill goes with the next clear or the next job's sweep.
inline constexpr const char* clearingPrefix = ".files-cleared-";
// A large entry's resumable temporary (the rest of the name is fixed by the entry): kept by the
// sweep of leftovers, removed by a clear and by a job end that no longer lists its entry.
inline constexpr const char* partialPrefix = ".partial-";

using path = std::filesystem::path;

// The content-addressed copy of a site path under root; validSitePath's refusal is returned.
result<path> file(const path& root, std::string_view sitePath);
// The site path's place in the installed frontend; empty when safePath refuses it (on Windows
// also a name the file system would read as another one).
path frontend(const path& root, std::string_view sitePath);
// The installed frontend's regular file for the site path when it is there under exactly the
// path's names; empty otherwise. Windows finds a file by any letter case and by its 8.3 short
// name ("_TMP~EDI" for ".tmp-secret"); such a match counts as absent.
path installed(const path& root, std::string_view sitePath);
// True only for a regular file (symbolic links followed). Call it as vorix::exists: argument
// lookup also finds std::filesystem::exists.
bool exists(const path& p);
// The length of the regular file at p; nullopt when there is none or it cannot be opened.
std::optional<std::int64_t> fileLength(const path& p);
// The copy to serve: installed frontend, then content store, then (not for "/index.html") the
// previous frontend, each frontend only under exactly the path's names (installed). Empty when
// there is none.
path local(const path& root, std::string_view sitePath);
// Portal ids with a completion marker "portal-<id>.json" in root.
std::map<std::string, bool> savedPortals(const path& root);

}  // namespace vorix
