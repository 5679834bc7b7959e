#pragma once
// The one way every file in the store is written: a temporary file in the destination's folder,
// flushed to stable storage, closed and renamed over the destination. A reader sees either the
// old content or the whole new content, never a part.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/platform.h"

namespace vorix {

// Produces a file's content by handing each piece to write, in order; an error of its own (or
// write's, passed on) ends the file unwritten.
using fileWriter = std::function<result<void>(const byteSink& write)>;

// Writes what writer produces to dest through a temporary named tempPrefix + a random suffix in
// dest's folder; each piece is one write step. Missing folders are made (0755). On any error the
// destination is untouched and no temporary remains; the first error of writer, flush and close
// (in that order) is returned, else the rename's.
result<void> writeAtomic(const std::filesystem::path& dest, std::string_view tempPrefix, const fileWriter& writer);
// Everything source yields, or bytes, through a ".download-" temporary.
result<void> writeAtomic(const std::filesystem::path& dest, const byteReader& source);
result<void> writeAtomic(const std::filesystem::path& dest, std::string_view bytes);
// As writeAtomic of source, and also hands the written content back open for reading in kept
// (closeFile is the caller's): opened before the rename, it stays readable whatever becomes of
// dest's folder afterwards, such as a clear moving the whole store away. kept is valid after
// success, and after a failed rename, when it holds the whole content; invalid otherwise.
result<void> writeAtomic(const std::filesystem::path& dest, const byteReader& source, platform::fileHandle& kept);

// A write whose folder and temporary were made before its content exists (startWrite), so that
// a caller can make them while it waits for that content anyway, and whose content comes later
// (finishWrite). Until finishWrite commits it, destruction closes and removes the temporary.
struct startedWrite {
  std::filesystem::path dest;
  platform::tempFile temp;
  bool pending = false;

  startedWrite() = default;
  startedWrite(startedWrite&& other) noexcept;
  startedWrite& operator=(startedWrite&&) = delete;
  ~startedWrite();
};
// The folder (made as writeAtomic makes it) and the temporary of a write to dest.
result<startedWrite> startWrite(const std::filesystem::path& dest, std::string_view tempPrefix);
// The rest of writeAtomic for a started write, with the same outcome; call it once.
result<void> finishWrite(startedWrite& w, const fileWriter& writer);

// The whole file read into memory; for small files (pages, records, markers). The error names
// the path and the system's reason.
result<std::string> readFile(const std::filesystem::path& p);

// Creates folder and its missing parents with permission bits 0755.
result<void> makeFolders(const std::filesystem::path& folder);

// A temporary file (prefix + a random suffix in folder) that removeLeftovers leaves alone until
// releaseTemp is called with its name, after its rename or removal.
result<platform::tempFile> createTemp(const std::filesystem::path& folder, std::string_view prefix);
void releaseTemp(const std::filesystem::path& name);

// Removes what writers cut off by a crash or a kill left in the storage root: files and folders
// named ".download-", ".verified-", ".frontend-update-" or ".install-" + anything, in root and
// anywhere under its content store and installed frontend, except this process's temporaries
// in use (createTemp). Call it only in the process that owns root, before it makes a temporary
// folder of its own. Returns how many were removed; removals that fail are left for next time.
// Resumable temporaries (".partial-" + anything) are not leftovers: the next save of their
// entry continues from them.
int removeLeftovers(const std::filesystem::path& root);

// Removes the resumable temporaries (files ".partial-" + anything) under root's content store
// and installed frontend whose names are not in keep. Failures are left for next time.
void removePartials(const std::filesystem::path& root, const std::set<std::string>& keep);

}  // namespace vorix
