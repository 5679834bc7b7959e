#pragma once
// The last steps of everything the store writes: a file's commit (flush, close, rename over its
// destination) and a folder's swap (a whole folder put in the place of another by renames).
// Every step passes its crash point (store/crash_point.h) just before it is taken, so a kill
// between any two of them can be tried.
#include <expected>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "base/platform.h"

namespace vorix {

struct commitOptions {
  // When given, receives a second handle to the file, taken after the flush and before the
  // close (closeFile is the caller's): valid after success and after a failed rename, closed
  // again when the close fails.
  platform::fileHandle* kept = nullptr;
  // When given, runs instead of the close when the flush fails, with the file still open and
  // the flush's error; what it returns is the commit's result, and the file stays the caller's.
  std::function<result<void>(error flushed)> unflushed;
};

// Commits temp, open as file and holding the whole new content, to dest: flushes it to stable
// storage, closes file and renames temp over dest, replacing a file there. The flush and the
// close are both tried; the first of their errors is returned, else the rename's. On failure
// temp stays where it is, for the caller to remove or to keep.
result<void> commitFile(platform::fileHandle& file, const std::filesystem::path& temp, const std::filesystem::path& dest,
                        const commitOptions& options = {});

// Renames from over to; a folder swap goes through one of these.
using folderRename = std::function<result<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The step of a folder swap that failed, and its error.
enum class swapStep { removal, moveAside, placement };
struct swapFailure {
  swapStep step;
  error cause;
};

// Puts the folder fresh in the place of target. With previous empty, whatever stands at target
// is removed first with everything in it (swapStep::removal when that fails), then fresh is
// renamed to target. With previous given, whatever stands at previous is removed (a failure
// only shows in the rename it was in the way of), target is renamed to previous
// (swapStep::moveAside; target stays as it was) and fresh to target; when that last rename fails
// (swapStep::placement), previous is put back with restoreFolder, whose failure is ignored.
std::expected<void, swapFailure> swapFolder(const std::filesystem::path& fresh, const std::filesystem::path& target,
                                            const std::filesystem::path& previous,
                                            const folderRename& rename = platform::renameReplace);
// Renames previous back to target: a swap's rollback, and the repair of one cut off between its
// two renames. Fails where something is in the way at target.
result<void> restoreFolder(const std::filesystem::path& previous, const std::filesystem::path& target,
                           const folderRename& rename = platform::renameReplace);

// Removes folder with everything in it when it goes out of scope, on every way out of a folder's
// filling and swap; after a swap put it in place nothing is left there. Failures are left for
// the start-up's sweep.
struct folderRemover {
  explicit folderRemover(std::filesystem::path f) : folder(std::move(f)) {}
  folderRemover(const folderRemover&) = delete;
  folderRemover& operator=(const folderRemover&) = delete;
  ~folderRemover();
  const std::filesystem::path folder;
};

}  // namespace vorix
