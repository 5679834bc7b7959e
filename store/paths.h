#pragma once
// Which site paths may touch the disk, and where a site path lives on disk.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorix {

inline constexpr std::string_view invalidFilePath = "Invalid file path";

// The rule every site path passes before it touches the store, the same on every system: refuses,
// with "Invalid file path", anything that could leave the folder it is joined under or reach a
// name beginning with "." (every temporary and hidden name). Enough wherever the path is only a
// key (the content store names its copies by the path's digest, the content site is asked for
// the path itself).
result<void> validSitePath(std::string_view sitePath);

// A site path that validSitePath accepts as a relative file name of its own, with the
// platform's separator: for the places where it becomes a real file (the installed and the
// previous frontend, the app shell's files, the installer). On Windows it also refuses every
// segment the file system would read as another name (a trailing "." or " ", ":", a device
// name such as "CON" or "com1.txt") and bytes that are not UTF-8, so a site path names one file
// whatever the storage folder's length; letter case stays as it is.
result<std::filesystem::path> safePath(std::string_view sitePath);

// folder joined with a relative path from safePath, always inside folder. Unlike "/", which
// starts over when the right side names a drive ("D:x" on Windows), this only appends.
std::filesystem::path under(const std::filesystem::path& folder, const std::filesystem::path& rel);

// The content store's relative file name for a key: "files/" + first two hex digits of the
// SHA-256 of the key's bytes + "/" + the other 62. No validation: callers check the key first.
std::filesystem::path contentAddress(std::string_view key);

}  // namespace vorix
