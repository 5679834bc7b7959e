#include "transfer/verify.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "app/desktop.h"
#include "base/platform.h"
#include "store/atomic_write.h"
#include "store/crash_point.h"
#include "base/file_buffer.h"
#include "store/layout.h"
#include "store/locks.h"
#include "base/sha256.h"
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

// A local file from its start, as a stream.
byteReader fileReader(platform::fileHandle h) {
  auto offset = std::make_shared<std::uint64_t>(0);
  return [h, offset](char* buf, std::size_t size) -> result<std::size_t> {
    auto n = platform::readAt(h, *offset, buf, size);
    if (n) *offset += *n;
    return n;
  };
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

result<void> saveVerified(desktop& d, context& ctx, std::string_view sitePath, std::int64_t size,
                          const std::vector<std::string>& hashes) {
  keyLock held(d.files, std::string(sitePath));

  if (path copy = local(d.root, sitePath); !copy.empty()) {
    if (auto h = platform::openForRead(copy)) {
      auto checked = verify(fileReader(*h), size, hashes);
      platform::closeFile(*h);
      if (checked) return {};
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
