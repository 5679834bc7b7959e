/*
 * Carries content from a writer into a temporary beside the destination, then has commitFile put
 * it in place. The writeAtomic forms turn their source into a fileWriter and end in writeKeeping,
 * which runs startWrite and finishKeeping in one go; startWrite and finishWrite offer the same two
 * halves separately. Temporaries made by createTemp are listed in a process-wide set under liveMu
 * until they are renamed or removed, and the sweep for leftovers skips the names listed there.
 */
#include "store/atomic_write.h"

#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "store/commit.h"
#include "store/crash_point.h"
#include "store/layout.h"

namespace vorix {

// Copy buffer of writeAtomic: large enough that a disk write is never the bottleneck, small
// enough for many concurrent writers.
inline constexpr std::size_t copyChunk = 128 * 1024;

result<std::string> readFile(const std::filesystem::path& p) {
  auto opened = platform::openForRead(p);
  if (!opened) return fail(std::move(opened.error()));
  platform::closeAtExit close{*opened};
  std::string out;
  char buf[16384];
  while (true) {
    // The offset is the number of bytes read so far, so short reads are harmless, and only a read
    // of zero bytes ends the loop. With full reads, a file of 20000 bytes is read at 0, 16384 and
    // 20000.
    auto n = platform::readAt(*opened, out.size(), buf, sizeof buf);
    if (!n) return fail(wrap(std::move(n.error()), p.string() + ": "));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

result<void> makeFolders(const std::filesystem::path& folder) {
  if (folder.empty() || platform::isFolder(folder)) return {};
  // Parents first: for a/b/c with only a present, a/b is made and then a/b/c. The two conditions
  // end the recursion at a file system root, whose parent is itself; a relative path ends at the
  // empty check above.
  if (folder.has_relative_path() && folder.parent_path() != folder)
    if (auto parent = makeFolders(folder.parent_path()); !parent) return parent;
  crashPoint(storeStep::folder, folder);
  return platform::makeFolder(folder);
}

namespace {

// The temporaries in use in this process; the lock also keeps a sweep from meeting a name that
// was just created and is not registered yet.
std::mutex liveMu;
// Call it with liveMu held, and use the reference only while it is held.
std::set<std::filesystem::path>& liveTemps() {
  static std::set<std::filesystem::path> names;
  return names;
}

constexpr std::string_view leftoverPrefixes[] = {".download-", ".verified-", ".frontend-update-", ".install-",
                                                 clearingPrefix};

bool leftoverName(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  for (auto prefix : leftoverPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Every name under folder, depth first, to visit(path, whether it is a folder), which returns
// whether to look inside that folder. Folders that cannot be listed are passed over.
void walk(const std::filesystem::path& folder, bool recursive,
          const std::function<bool(const std::filesystem::path&, bool)>& visit) {
  auto entries = platform::listFolder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::filesystem::path p = folder / e.name;
    // A folder is entered only when visit agrees, so a visitor can take a folder whole by
    // returning false.
    if (visit(p, e.folder) && recursive && e.folder) walk(p, recursive, visit);
  }
}

int removeLeftoversIn(const std::filesystem::path& folder, bool recursive) {
  std::vector<std::filesystem::path> found;
  walk(folder, recursive, [&](const std::filesystem::path& p, bool) {
    if (!leftoverName(p)) return true;
    found.push_back(p);
    // A leftover folder is removed as one tree and counts once, so its contents are not visited.
    // Names are collected first, so that nothing is deleted while the folders are still being
    // listed.
    return false;
  });
  int removed = 0;
  for (const auto& p : found) {
    // Locked per name, not around the walk: writers creating temporaries meanwhile only wait
    // for one removal. A temporary made after the walk is not among the names found.
    std::lock_guard guard(liveMu);
    if (liveTemps().contains(p)) continue;
    crashPoint(storeStep::removal, p);
    if (platform::removeTree(p)) ++removed;
  }
  return removed;
}

}  // namespace

result<platform::tempFile> createTemp(const std::filesystem::path& folder, std::string_view prefix) {
  std::lock_guard guard(liveMu);
  auto temp = platform::createTempFile(folder, prefix);
  if (temp) liveTemps().insert(temp->name);
  return temp;
}

// The set compares paths as they are spelled, so pass the name exactly as createTemp returned it;
// another spelling of the same file would stay listed.
void releaseTemp(const std::filesystem::path& name) {
  std::lock_guard guard(liveMu);
  liveTemps().erase(name);
}

// The root is searched at its top level only, so a matching name inside some other folder of it is
// left alone. The content store and the frontend are searched to any depth.
int removeLeftovers(const std::filesystem::path& root) {
  return removeLeftoversIn(root, false) + removeLeftoversIn(root / names::contentStore, true) +
         removeLeftoversIn(root / names::frontend, true);
}

void removePartials(const std::filesystem::path& root, const std::set<std::string>& keep) {
  for (const auto& folder : {root / names::contentStore, root / names::frontend}) {
    std::vector<std::filesystem::path> found;
    walk(folder, true, [&](const std::filesystem::path& p, bool isFolder) {
      std::string name = p.filename().string();
      // keep holds bare file names, so one entry protects that name in every folder of both trees.
      // A folder with the prefix is not removed, only searched.
      if (!isFolder && name.starts_with(partialPrefix) && !keep.contains(name) && platform::isRegularFile(p))
        found.push_back(p);
      return true;
    });
    for (const auto& p : found) {
      crashPoint(storeStep::removal, p);
      (void)platform::removeFile(p);
    }
  }
}

namespace {

// Does its work at most once: pending is cleared first, so the destructor's call after a finished
// or already abandoned write does nothing.
void abandon(startedWrite& w) {
  if (!w.pending) return;
  w.pending = false;
  platform::closeFile(w.temp.handle);  // still open only when the write failed; the commit closes it
  crashPoint(storeStep::removal, w.temp.name);
  (void)platform::removeFile(w.temp.name);
  // Released only after the removal, so a sweep running meanwhile does not take the file for a
  // leftover.
  releaseTemp(w.temp.name);
}

result<void> finishKeeping(startedWrite& w, const fileWriter& writer, platform::fileHandle* kept) {
  result<void> copied = writer([&w](const char* data, std::size_t n) {
    crashPoint(storeStep::write, w.temp.name);
    return platform::writeAll(w.temp.handle, data, n);
  });
  // When the writer fails, the commit is skipped and the destination is never touched; the
  // writer's error goes back as it came.
  result<void> first = copied ? commitFile(w.temp.handle, w.temp.name, w.dest, {.kept = kept}) : copied;
  if (first) {
    // The temporary now has the destination's name and its handle is closed. If pending stayed
    // set, the destructor would close the handle again and try to remove the old name.
    w.pending = false;
    releaseTemp(w.temp.name);
    return first;
  }
  abandon(w);
  return first;
}

result<void> writeKeeping(const std::filesystem::path& dest, std::string_view tempPrefix, const fileWriter& writer,
                          platform::fileHandle* kept) {
  auto started = startWrite(dest, tempPrefix);
  if (!started) return fail(std::move(started.error()));
  return finishKeeping(*started, writer, kept);
}

}  // namespace

// Clearing pending in the source leaves one owner. Otherwise the destructor of the moved-from
// object would delete the temporary the new one still needs.
startedWrite::startedWrite(startedWrite&& other) noexcept
    : dest(std::move(other.dest)), temp(std::move(other.temp)), pending(std::exchange(other.pending, false)) {}

startedWrite::~startedWrite() { abandon(*this); }

result<startedWrite> startWrite(const std::filesystem::path& dest, std::string_view tempPrefix) {
  std::filesystem::path folder = dest.parent_path();
  if (auto made = makeFolders(folder); !made) return fail(std::move(made.error()));
  crashPoint(storeStep::tempFile, dest);
  auto temp = createTemp(folder, tempPrefix);
  if (!temp) return fail(std::move(temp.error()));
  // Built in place and then filled in, because a startedWrite can be moved but not assigned.
  result<startedWrite> w{std::in_place};
  w->dest = dest;
  w->temp = std::move(*temp);
  w->pending = true;
  return w;
}

result<void> finishWrite(startedWrite& w, const fileWriter& writer) { return finishKeeping(w, writer, nullptr); }

namespace {

// The returned writer refers to source and does not copy it, so it must be used up while source
// lives. The callers here run it before they return.
fileWriter copyAll(const byteReader& source) {
  return [&source](const byteSink& write) -> result<void> {
    std::vector<char> buf(copyChunk);
    while (true) {
      auto n = source(buf.data(), buf.size());
      if (!n) return fail(std::move(n.error()));
      // Zero bytes mean the end of the content, so a source must not return zero while it still
      // has more to give.
      if (*n == 0) return {};
      if (auto w = write(buf.data(), *n); !w) return w;
    }
  };
}

}  // namespace

result<void> writeAtomic(const std::filesystem::path& dest, std::string_view tempPrefix, const fileWriter& writer) {
  return writeKeeping(dest, tempPrefix, writer, nullptr);
}

result<void> writeAtomic(const std::filesystem::path& dest, const byteReader& source) {
  return writeAtomic(dest, ".download-", copyAll(source));
}

result<void> writeAtomic(const std::filesystem::path& dest, const byteReader& source, platform::fileHandle& kept) {
  // Reset first, so that a failure before the commit cannot leave an earlier handle that looks
  // like this file's.
  kept = {};
  return writeKeeping(dest, ".download-", copyAll(source), &kept);
}

result<void> writeAtomic(const std::filesystem::path& dest, std::string_view bytes) {
  std::size_t at = 0;
  return writeAtomic(dest, [&](char* buf, std::size_t size) -> result<std::size_t> {
    // Once at reaches the size, this gives 0 and so ends the copy. With 300 KiB the pieces are
    // 128, 128 and 44 KiB; with no bytes the first call gives 0 and an empty file is committed.
    std::size_t n = std::min(size, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buf);
    at += n;
    return n;
  });
}

}  // namespace vorix
