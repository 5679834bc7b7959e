#pragma once
// The one way every file in the store is written: a temporary file in the destination's folder,
// flushed to stable storage, closed and renamed over the destination. A reader sees either the
// old content or the whole new content, never a part.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "store/error.h"

namespace vorix {

// A pull stream: fills up to size bytes of buf and returns how many; 0 means the end.
using byteReader = std::function<result<std::size_t>(char* buf, std::size_t size)>;

// Writes everything source yields to dest. Missing folders are made (0755). On any error the
// destination is untouched and no ".download-" file remains; the first error of copy, flush and
// close (in that order) is returned, else the rename's.
result<void> writeAtomic(const std::filesystem::path& dest, const byteReader& source);
result<void> writeAtomic(const std::filesystem::path& dest, std::string_view bytes);

// The whole file read into memory; for small files (pages, records, markers). The error names
// the path and the system's reason.
result<std::string> readFile(const std::filesystem::path& p);

// Creates folder and its missing parents with permission bits 0755.
result<void> makeFolders(const std::filesystem::path& folder);

}  // namespace vorix
