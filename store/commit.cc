#include "store/commit.h"

#include "store/crash_point.h"

namespace vorix {

result<void> commitFile(platform::fileHandle& file, const std::filesystem::path& temp, const std::filesystem::path& dest,
                        const commitOptions& options) {
  // Flush before rename: a crash must never leave a short file under the real name.
  crashPoint(storeStep::flush, temp);
  result<void> synced = platform::syncFile(file);
  if (!synced && options.unflushed) return options.unflushed(std::move(synced.error()));
  // Taken before the close: by name the temporary may be out of reach already (a clear moved
  // its folder away while it was written).
  if (synced && options.kept)
    if (auto copy = platform::duplicateHandle(file)) *options.kept = *copy;
  result<void> closed = platform::closeFile(file);
  if (!synced) return synced;
  if (!closed) {
    if (options.kept) platform::closeFile(*options.kept);
    return closed;
  }
  crashPoint(storeStep::rename, dest);
  return platform::renameReplace(temp, dest);
}

namespace {

// A failed removal is the caller's to judge: a swap that keeps the previous folder goes on, and
// the rename that the leftover stands in the way of reports it.
result<void> removeIfThere(const std::filesystem::path& p) {
  if (!platform::pathExists(p)) return {};
  crashPoint(storeStep::removal, p);
  return platform::removeTree(p);
}

}  // namespace

std::expected<void, swapFailure> swapFolder(const std::filesystem::path& fresh, const std::filesystem::path& target,
                                            const std::filesystem::path& previous, const folderRename& rename) {
  auto failed = [](swapStep step, error e) { return std::unexpected(swapFailure{step, std::move(e)}); };
  if (previous.empty()) {
    // A rename never replaces a folder (Windows refuses; POSIX only an empty one).
    if (auto removed = removeIfThere(target); !removed) return failed(swapStep::removal, std::move(removed.error()));
  } else {
    (void)removeIfThere(previous);
    crashPoint(storeStep::rename, previous);
    if (auto moved = rename(target, previous); !moved) return failed(swapStep::moveAside, std::move(moved.error()));
  }
  crashPoint(storeStep::rename, target);
  if (auto placed = rename(fresh, target); !placed) {
    if (!previous.empty()) (void)restoreFolder(previous, target, rename);
    return failed(swapStep::placement, std::move(placed.error()));
  }
  return {};
}

result<void> restoreFolder(const std::filesystem::path& previous, const std::filesystem::path& target,
                           const folderRename& rename) {
  crashPoint(storeStep::rename, target);
  return rename(previous, target);
}

folderRemover::~folderRemover() { (void)removeIfThere(folder); }

}  // namespace vorix
