/*
 * Hashes the files of an app folder and writes the app-shell manifest into that same folder. One
 * pass over the sorted file list feeds the version, the file list, the checksums and the image
 * table. index.html counts towards the version but stays out of the list and is reported by its
 * own digest.
 */
#include <limits>

#include "base/json.h"
#include "base/sha256.h"
#include "publisher/publish.h"
#include "store/atomic_write.h"

namespace vorix::publish {
namespace {

bool isImage(std::string_view sitePath) {
  for (std::string_view ext : {".png", ".webp", ".svg", ".ico", ".jpg", ".jpeg", ".gif", ".avif"})
    if (sitePath.ends_with(ext)) return true;
  return false;
}

}  // namespace

result<void> writeAppShell(const path& appDir) {
  auto files = listFiles(appDir);
  if (!files) return fail(std::move(files.error()));
  const std::string self = std::string(appShellPath);

  jsonValue list = jsonValue::array(), checksums = jsonValue::object(), images = jsonValue::object();
  std::string html;
  sha256 version;  // over "<sha256> <site path>\n" of every shell file, index.html included
  for (const auto& f : *files) {
    // A manifest left by an earlier run must not feed into its own version, or an unchanged folder
    // could get a new version on the next run.
    if (f.sitePath == self) continue;
    // The largest possible block size keeps a file in one block, so the first block digest covers
    // the whole file.
    auto sums = digestBlocks(f.file, std::numeric_limits<std::uint64_t>::max());
    if (!sums) return fail(std::move(sums.error()));
    const std::string& digest = sums->blocks.front();
    version.update(digest + " " + f.sitePath + "\n");
    if (f.sitePath == "/index.html") {
      html = digest;
      continue;
    }
    list.push_back(f.sitePath);
    checksums[f.sitePath] = digest;  // files are sorted, so the members are too
    if (isImage(f.sitePath)) {
      jsonValue image = jsonValue::object();
      image["bytes"] = sums->bytes;
      image["sha256"] = digest;
      images[f.sitePath] = std::move(image);
    }
  }
  // Only index.html fills html, so an empty value means the folder has none.
  if (html.empty()) return fail("The app folder " + pathText(appDir) + " holds no index.html");
  if (list.empty()) return fail("The app folder " + pathText(appDir) + " holds nothing besides index.html");

  jsonValue shell = jsonValue::object();
  shell["version"] = version.finishHex();
  shell["files"] = std::move(list);
  shell["checksums"] = std::move(checksums);
  shell["htmlSha256"] = html;
  shell["images"] = std::move(images);
  if (auto w = writeAtomic(appDir / appShellName, writeJson(shell)); !w)
    return fail(wrap(std::move(w.error()), "Cannot write the app-shell manifest: "));
  return {};
}

}  // namespace vorix::publish
