#include "store/atomic_write.h"


#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/platform.h"

namespace vorix {

// Copy buffer of writeAtomic: large enough that a disk write is never the bottleneck, small
// enough for many concurrent writers.
inline constexpr std::size_t copyChunk = 128 * 1024;

result<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(posixError("open " + p.string(), errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail(posixError("read " + p.string(), errno));
  return s.str();
}

result<void> makeFolders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_relative_path() && folder.parent_path() != folder)
    if (auto parent = makeFolders(folder.parent_path()); !parent) return parent;
  return platform::makeFolder(folder);
}

result<void> writeAtomic(const std::filesystem::path& dest, const byteReader& source) {
  std::filesystem::path folder = dest.parent_path();
  if (auto made = makeFolders(folder); !made) return made;
  auto temp = platform::createTempFile(folder, ".download-");
  if (!temp) return fail(std::move(temp.error()));

  result<void> copied;
  std::vector<char> buf(copyChunk);
  while (true) {
    auto n = source(buf.data(), buf.size());
    if (!n) {
      copied = fail(std::move(n.error()));
      break;
    }
    if (*n == 0) break;
    if (auto w = platform::writeAll(temp->handle, buf.data(), *n); !w) {
      copied = w;
      break;
    }
  }
  // Flush before rename: a crash must never leave a short file under the real name.
  result<void> synced = copied ? platform::syncFile(temp->handle) : result<void>{};
  result<void> closed = platform::closeFile(temp->handle);
  result<void> first = !copied ? copied : !synced ? synced : closed;
  if (!first) {
    std::error_code ec;
    std::filesystem::remove(temp->name, ec);
    return first;
  }
  auto renamed = platform::renameReplace(temp->name, dest);
  std::error_code ec;
  std::filesystem::remove(temp->name, ec);
  return renamed;
}

result<void> writeAtomic(const std::filesystem::path& dest, std::string_view bytes) {
  std::size_t at = 0;
  return writeAtomic(dest, [&](char* buf, std::size_t size) -> result<std::size_t> {
    std::size_t n = std::min(size, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buf);
    at += n;
    return n;
  });
}

}  // namespace vorix
