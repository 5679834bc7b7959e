#include "transfer/verify.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "app/desktop.h"
#include "app/platform.h"
#include "store/crash_point.h"
#include "store/file_buffer.h"
#include "store/layout.h"
#include "store/locks.h"
#include "store/sha256.h"
#include "transfer/context.h"
#include "transfer/inventory.h"
#include "transfer/remote.h"

namespace vorix {
namespace {

constexpr std::string_view invalidFingerprint = "Invalid file fingerprint";
constexpr std::string_view verificationFailed = "File verification failed; the previous copy was kept";
constexpr std::string_view sizeChanged = "File size changed; the previous copy was kept";
constexpr std::string_view incomplete = "Incomplete download: ";
// Bytes asked for per read: each piece is hashed while it is still in the cache.
constexpr std::size_t readPiece = 128 * 1024;

// A local file from its start, as a stream; it ends in a cancellation once stopped() says so.
byteReader fileReader(platform::fileHandle h, const std::function<bool()>& stopped = {}) {
  auto offset = std::make_shared<std::uint64_t>(0);
  return [h, offset, stopped](char* buf, std::size_t size) -> result<std::size_t> {
    if (stopped && stopped()) return fail(cancellation());
    auto n = platform::readAt(h, *offset, buf, size);
    if (n) *offset += *n;
    return n;
  };
}

// The same file, unchanged: a replacement by rename has another inode, a write in place moves
// the modification time.
bool sameFile(const platform::fileInfo& a, const platform::fileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
         a.modifiedNanos == b.modifiedNanos;
}

}  // namespace

result<void> verify(const byteReader& source, std::int64_t size, const std::vector<std::string>& hashes,
                    const byteSink& sink) {
  if (size < 0 || static_cast<std::int64_t>(hashes.size()) != fingerprintCount(size))
    return fail(std::string(invalidFingerprint));
  // One block's worth at most, uninitialised: a small file must not pay for zeroing 4 MiB.
  const auto bufBytes = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, fingerprintBlockBytes));
  fileBuffer buf = newFileBuffer(bufBytes);
  std::int64_t offset = 0;
  for (const std::string& expected : hashes) {
    if (!isHexDigest(expected)) return fail(std::string(invalidFingerprint));
    auto length = static_cast<std::size_t>(std::min(fingerprintBlockBytes, size - offset));
    sha256 digest;
    std::size_t have = 0;
    while (have < length) {
      auto n = source(buf.get() + have, std::min(readPiece, length - have));
      if (!n) return std::unexpected(wrap(std::move(n.error()), std::string(incomplete)));
      if (*n == 0)
        return std::unexpected(wrap(failure(have == 0 ? "EOF" : "unexpected EOF"), std::string(incomplete)));
      digest.update(buf.get() + have, *n);
      have += *n;
    }
    if (digest.finishHex() != expected) return fail(std::string(verificationFailed));
    if (sink)
      if (auto w = sink(buf.get(), length); !w) return w;
    offset += static_cast<std::int64_t>(length);
  }
  char extra = 0;
  auto n = source(&extra, 1);
  if (!n) {
    // The text is the same, but a pause must still read as a pause.
    error e = failure(std::string(sizeChanged));
    e.kind = n.error().kind == errorKind::cancelled ? errorKind::cancelled : errorKind::failed;
    return std::unexpected(std::move(e));
  }
  if (*n != 0) return fail(std::string(sizeChanged));
  return {};
}

localCheck checkLocalCopy(const std::filesystem::path& root, std::string_view sitePath, std::int64_t size,
                          const std::vector<std::string>& hashes, const std::function<bool()>& stopped) {
  localCheck out;
  if (stopped && stopped()) return out;
  path copy = local(root, sitePath);
  if (copy.empty()) return out;
  out.found = true;
  auto h = platform::openForRead(copy);
  if (!h) return out;
  auto before = platform::stat(*h);
  if (before) {
    auto checked = verify(fileReader(*h, stopped), size, hashes);
    auto after = platform::stat(*h);
    // A copy written to while it was read proves nothing either way, nor does a stopped read.
    if (after && sameFile(*before, *after) && (checked || !isCancelled(checked.error()))) {
      out.read = true;
      out.verified = static_cast<bool>(checked);
      out.file = *before;
    }
  }
  platform::closeFile(*h);
  return out;
}

result<void> saveVerified(desktop& d, context& ctx, std::string_view sitePath, std::int64_t size,
                          const std::vector<std::string>& hashes, const localCheck* earlier) {
  keyLock held(d.files, std::string(sitePath));

  if (path copy = earlier && !earlier->found ? path() : local(d.root, sitePath); !copy.empty()) {
    if (auto h = platform::openForRead(copy)) {
      bool known = false;  // whether the earlier check tells about this very file
      if (earlier && earlier->read) {
        auto now = platform::stat(*h);
        known = now && sameFile(earlier->file, *now);
      }
      bool good = known ? earlier->verified : static_cast<bool>(verify(fileReader(*h), size, hashes));
      platform::closeFile(*h);
      if (good) return {};
    }
  }

  auto got = remote(*d.client, d.source, ctx, sitePath);
  if (!got) return std::unexpected(std::move(got.error()));
  struct bodyCloser {
    response& r;
    ~bodyCloser() { closeBody(r); }
  } closer{*got};

  auto stored = file(d.root, sitePath);
  if (!stored) return std::unexpected(std::move(stored.error()));
  path installed = frontend(d.root, sitePath);
  path dest = !installed.empty() && vorix::exists(installed) ? installed : *stored;
  path folder = dest.parent_path();
  if (auto made = makeFolders(folder); !made) return made;

  crashPoint(storeStep::tempFile, dest);
  auto temp = createTemp(folder, ".verified-");
  if (!temp) return std::unexpected(std::move(temp.error()));
  struct tempRemover {
    platform::tempFile& t;
    ~tempRemover() {
      platform::closeFile(t.handle);
      if (!renamed) crashPoint(storeStep::removal, t.name);
      std::error_code ec;
      std::filesystem::remove(t.name, ec);  // nothing is left after a rename; that is fine
      releaseTemp(t.name);
    }
    bool renamed = false;
  } remover{*temp};

  platform::fileHandle out = temp->handle;
  auto checked = verify(bodyReader(*got), size, hashes,
                        [out, &temp](const char* data, std::size_t n) {
                          crashPoint(storeStep::write, temp->name);
                          return platform::writeAll(out, data, n);
                        });
  // Flush before rename: the destination must never name bytes that are not yet on disk.
  if (checked) crashPoint(storeStep::flush, temp->name);
  result<void> synced = checked ? platform::syncFile(temp->handle) : result<void>{};
  result<void> closed = platform::closeFile(temp->handle);
  if (!checked) return checked;
  if (!synced) return synced;
  if (!closed) return closed;
  crashPoint(storeStep::rename, dest);
  auto renamed = platform::renameReplace(temp->name, dest);
  remover.renamed = static_cast<bool>(renamed);
  return renamed;
}

}  // namespace vorix
