#pragma once
// Which site paths may touch the disk, and where a site path lives on disk.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorix {

inline constexpr std::string_view invalidFilePath = "Invalid file path";

// Accepts a site path ("/a/b.js") and returns it as a relative file path with the platform's
// separator. Refuses, with "Invalid file path", anything that could leave the folder it is
// joined under or reach a name beginning with "." (every temporary and hidden name). On Windows
// it also refuses every segment the file system would read as another name (a trailing "." or
// " ", ":", a device name such as "CON" or "com1.txt"), so a site path names one file whatever
// the storage folder's length; letter case stays as it is.
result<std::filesystem::path> safePath(std::string_view sitePath);

// folder joined with a relative path from safePath, always inside folder. Unlike "/", which
// starts over when the right side names a drive ("D:x" on Windows), this only appends.
std::filesystem::path under(const std::filesystem::path& folder, const std::filesystem::path& rel);

// The content store's relative file name for a key: "files/" + first two hex digits of the
// SHA-256 of the key's bytes + "/" + the other 62. No validation: callers check the key first.
std::filesystem::path contentAddress(std::string_view key);

}  // namespace vorix
