#include "transfer/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_buffer.h"
#include "base/platform.h"
#include "base/sha256.h"
#include "state/desktop.h"
#include "store/atomic_write.h"
#include "store/commit.h"
#include "store/crash_point.h"
#include "store/layout.h"
#include "store/locks.h"
#include "transfer/inventory.h"
#include "transfer/remote.h"

namespace vorix {
namespace {

constexpr std::string_view invalidFingerprint = "Invalid file fingerprint";
constexpr std::string_view verificationFailed = "File verification failed; the previous copy was kept";
constexpr std::string_view sizeChanged = "File size changed; the previous copy was kept";
constexpr std::string_view incomplete = "Incomplete download: ";

// A local file from its start, as a stream.
byteReader fileReader(platform::fileHandle h) {
  // Copies of the returned reader share this one position, so they continue the same stream
  // instead of starting again.
  auto offset = std::make_shared<std::uint64_t>(0);
  return [h, offset](char* buf, std::size_t size) -> result<std::size_t> {
    auto n = platform::readAt(h, *offset, buf, size);
    if (n) *offset += *n;
    return n;
  };
}

// What ended a block-by-block check: its error, and whether the site sent bytes that are plainly
// wrong (then a resumable temporary of them is worth nothing).
struct checkOutcome {
  result<void> done;
  bool wrongBytes = false;
};

checkOutcome wrongBytes(std::string_view text) { return {fail(std::string(text), errorCategory::site), true}; }

// Gives the memory the next block is read into; a verified block goes to the block sink.
using blockMemory = std::function<char*()>;
using blockSink = std::function<result<void>(char* data, std::size_t size)>;

// verify's steps from block first on: source is positioned at that block's start.
checkOutcome checkBlocks(const byteReader& source, std::int64_t size, const std::vector<std::string>& hashes,
                         std::size_t first, const blockMemory& memory, const blockSink& sink,
                         const std::function<void(std::size_t)>& arrived = {}) {
  if (size < 0 || static_cast<std::int64_t>(hashes.size()) != fingerprintCount(size)) return wrongBytes(invalidFingerprint);
  std::int64_t offset = static_cast<std::int64_t>(first) * fingerprintBlockBytes;
  for (std::size_t k = first; k < hashes.size(); ++k) {
    const std::string& expected = hashes[k];
    if (!isHexDigest(expected)) return wrongBytes(invalidFingerprint);
    auto length = static_cast<std::size_t>(std::min(fingerprintBlockBytes, size - offset));
    char* buf = memory();
    sha256 digest;
    std::size_t have = 0;
    while (have < length) {
      auto n = source(buf + have, std::min(readPiece, length - have));
      if (!n) return {fail(wrap(std::move(n.error()), std::string(incomplete)))};
      if (*n == 0)
        // The site ended the body cleanly but short: its file is not the one the inventory names.
        return {fail(
            wrap(categorized(failure(have == 0 ? "EOF" : "unexpected EOF"), errorCategory::site), std::string(incomplete)))};
      digest.update(buf + have, *n);
      have += *n;
      if (arrived) arrived(*n);
    }
    if (digest.finishHex() != expected) return wrongBytes(verificationFailed);
    if (sink)
      if (auto w = sink(buf, length); !w) return {w};
    offset += static_cast<std::int64_t>(length);
  }
  char extra = 0;
  auto n = source(&extra, 1);
  if (!n) {
    // The text is the same, but a pause must still read as a pause (and keeps what arrived).
    error e = failure(std::string(sizeChanged));
    bool paused = n.error().kind == errorKind::cancelled;
    e.kind = paused ? errorKind::cancelled : errorKind::failed;
    e.category = n.error().category;
    return {fail(std::move(e)), !paused};
  }
  if (*n != 0) return wrongBytes(sizeChanged);
  return {};
}

}  // namespace

result<void> verify(const byteReader& source, std::int64_t size, const std::vector<std::string>& hashes,
                    const byteSink& sink) {
  // One block's worth at most, uninitialised: a small file must not pay for zeroing 4 MiB.
  const auto bufBytes = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, fingerprintBlockBytes));
  fileBuffer buf = newFileBuffer(bufBytes);
  blockSink blocks;
  if (sink) blocks = [&sink](char* data, std::size_t n) { return sink(data, n); };
  auto buffer = [&buf] { return buf.get(); };
  return checkBlocks(source, size, hashes, 0, buffer, blocks).done;
}

std::string partialName(std::string_view sitePath, std::int64_t size, const std::vector<std::string>& hashes) {
  // Line feeds cannot occur in a site path, a size or a fingerprint, so the joined text is unambiguous.
  sha256 h;
  h.update(sitePath);
  h.update("\n" + std::to_string(size));
  for (const auto& fp : hashes) h.update("\n" + fp);
  return std::string(partialPrefix) + h.finishHex();
}

namespace {

// How often the bytes of a large save are reported while they arrive: often enough for a bar
// that moves smoothly, rarely enough that the status lock is never busy with it.
constexpr auto progressEvery = std::chrono::milliseconds(100);

std::atomic<bool> failNextWriterStart{false};  // failNextBlockWriterStart

// Writes verified blocks to the temporary on a thread of its own, so that the network never
// waits for the disk: one block is received while the one before is written, and no more than
// these two are ever in memory.
class blockWriter {
 public:
  blockWriter(platform::fileHandle out, path name, std::int64_t onDisk, const saveProgress& progress)
      : out_(out), name_(std::move(name)), written_(onDisk), arrived_(onDisk), progress_(progress) {
    for (auto& b : buffers_) b = newFileBuffer(static_cast<std::size_t>(fingerprintBlockBytes));
    if (!failNextWriterStart.exchange(false)) {
      try {
        thread_ = std::thread([this] { run(); });
        return;
      } catch (const std::system_error&) {
      }
    }
    // At the system's limit of threads the save goes on without overlap: each block is written
    // by the thread that received it.
    inline_ = true;
  }
  ~blockWriter() { finish(); }

  // Memory for the next block: a buffer that is neither queued nor being written.
  char* memory() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return queued_.size() < std::size(buffers_); });
    for (std::size_t i = 0; i < std::size(buffers_); ++i)
      if (std::find(queued_.begin(), queued_.end(), i) == queued_.end()) next_ = i;
    return buffers_[next_].get();
  }
  // Queues the block just filled in memory(); the first write failure comes back from here.
  result<void> push(std::size_t size) {
    if (inline_) return writeNow(size);
    std::lock_guard lock(mu_);
    if (!failed_) return failed_;
    queued_.push_back(next_);
    sizes_[next_] = size;
    changed_.notify_all();
    return {};
  }
  void arrived(std::size_t n) { arrived_ += static_cast<std::int64_t>(n); }
  // Waits until every queued block is written; returns the first write failure.
  result<void> finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return failed_;
  }
  // Bytes from the start of the file that are written, in whole blocks but for a last short one.
  std::int64_t written() const { return written_; }

 private:
  void run() {
    std::int64_t reported = -1;
    auto last = std::chrono::steady_clock::now() - progressEvery;
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait_for(lock, progressEvery, [this] { return !queued_.empty() || closing_; });
      if (progress_ && arrived_ != reported && std::chrono::steady_clock::now() - last >= progressEvery) {
        last = std::chrono::steady_clock::now();
        reported = arrived_;
        lock.unlock();
        progress_(reported);
        lock.lock();
      }
      if (queued_.empty()) {
        if (closing_) return;
        continue;
      }
      std::size_t i = queued_.front();
      result<void> w = failed_;
      if (w) {
        lock.unlock();
        crashPoint(storeStep::write, name_);
        w = platform::writeAll(out_, buffers_[i].get(), sizes_[i]);
        lock.lock();
      }
      queued_.erase(queued_.begin());
      if (w) written_ += static_cast<std::int64_t>(sizes_[i]);
      else if (failed_) failed_ = w;
      changed_.notify_all();
    }
  }

  result<void> writeNow(std::size_t size) {
    if (!failed_) return failed_;
    crashPoint(storeStep::write, name_);
    failed_ = platform::writeAll(out_, buffers_[next_].get(), size);
    if (!failed_) return failed_;
    written_ += static_cast<std::int64_t>(size);
    if (progress_ && std::chrono::steady_clock::now() - lastInline_ >= progressEvery) {
      lastInline_ = std::chrono::steady_clock::now();
      progress_(arrived_);
    }
    return {};
  }

  platform::fileHandle out_;
  path name_;
  bool inline_ = false;  // no thread of its own: push writes at once (set before any use)
  std::chrono::steady_clock::time_point lastInline_{};
  std::mutex mu_;  // guards all below but arrived_
  std::condition_variable changed_;
  fileBuffer buffers_[2];
  std::size_t sizes_[2] = {0, 0};
  std::vector<std::size_t> queued_;
  std::size_t next_ = 0;
  bool closing_ = false;
  result<void> failed_;
  std::int64_t written_;
  std::atomic<std::int64_t> arrived_;
  const saveProgress& progress_;
  std::thread thread_;
};

}  // namespace

void failNextBlockWriterStart() { failNextWriterStart = true; }

namespace {

// Bytes from the start of the temporary that verify against the entry, in whole blocks: each
// block is hashed again from disk, since nothing else about the file can be trusted. Never the
// whole entry, so that the request that follows always asks for something.
std::int64_t verifiedStart(platform::fileHandle h, std::int64_t size, const std::vector<std::string>& hashes) {
  auto info = platform::stat(h);
  if (!info) return 0;
  const std::int64_t whole = std::min<std::int64_t>(static_cast<std::int64_t>(info->size) / fingerprintBlockBytes,
                                                    static_cast<std::int64_t>(hashes.size()) - 1);
  fileBuffer piece = newFileBuffer(readPiece);
  std::int64_t k = 0;
  for (; k < whole && k * fingerprintBlockBytes < size; ++k) {
    sha256 digest;
    for (std::int64_t at = 0; at < fingerprintBlockBytes;) {
      auto n = platform::readAt(h, static_cast<std::uint64_t>(k * fingerprintBlockBytes + at), piece.get(),
                                static_cast<std::size_t>(std::min<std::int64_t>(readPiece, fingerprintBlockBytes - at)));
      if (!n || *n == 0) return k * fingerprintBlockBytes;
      digest.update(piece.get(), *n);
      at += static_cast<std::int64_t>(*n);
    }
    if (digest.finishHex() != hashes[static_cast<std::size_t>(k)]) break;
  }
  return k * fingerprintBlockBytes;
}

}  // namespace

std::int64_t verifiedResumable(const std::filesystem::path& p, std::int64_t size, const std::vector<std::string>& hashes) {
  auto h = platform::openForRead(p);
  if (!h) return 0;
  std::int64_t kept = verifiedStart(*h, size, hashes);
  platform::closeFile(*h);
  return kept;
}

std::int64_t resumableBytes(const std::filesystem::path& root, std::string_view sitePath, std::int64_t size,
                            const std::vector<std::string>& hashes) {
  if (size <= fingerprintBlockBytes) return 0;
  const std::string name = partialName(sitePath, size, hashes);
  std::vector<path> places;
  if (auto stored = file(root, sitePath)) places.push_back(stored->parent_path() / name);
  if (path installed = frontend(root, sitePath); !installed.empty()) places.push_back(installed.parent_path() / name);
  for (const auto& p : places) {
    auto found = fileLength(p);
    if (!found) continue;
    const std::int64_t length = *found;
    const std::int64_t lastWhole = (size - 1) / fingerprintBlockBytes * fingerprintBlockBytes;
    return std::min(length / fingerprintBlockBytes * fingerprintBlockBytes, lastWhole);
  }
  return 0;
}

namespace {

// Removes the entry's resumable temporary from both places it may be in.
void dropPartials(const path& root, std::string_view sitePath, const std::string& name) {
  std::vector<path> places;
  if (auto stored = file(root, sitePath)) places.push_back(stored->parent_path() / name);
  if (path installed = frontend(root, sitePath); !installed.empty()) places.push_back(installed.parent_path() / name);
  for (const auto& p : places) {
    if (!vorix::exists(p)) continue;
    crashPoint(storeStep::removal, p);
    (void)platform::removeFile(p);
  }
}

// "bytes FROM-LAST/SIZE" for the rest of the entry from offset from.
bool restFromOffset(const response& r, std::int64_t from, std::int64_t size) {
  return headerValue(r, "Content-Range") ==
         "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

// Where an entry is saved: over the installed frontend's copy when there is one, else in the
// content store.
result<path> destinationOf(const path& root, std::string_view sitePath) {
  auto stored = file(root, sitePath);
  if (!stored) return fail(std::move(stored.error()));
  path copy = installed(root, sitePath);
  return !copy.empty() ? copy : *stored;
}

// The save of an entry larger than one block into its resumable temporary beside dest.
result<void> saveResumable(desktop& d, context& ctx, std::string_view sitePath, std::int64_t size,
                           const std::vector<std::string>& hashes, const path& dest, const saveProgress& progress) {
  if (size < 0 || static_cast<std::int64_t>(hashes.size()) != fingerprintCount(size))
    return fail(std::string(invalidFingerprint));
  path folder = dest.parent_path();
  if (auto made = makeFolders(folder); !made) return made;
  const path partial = folder / partialName(sitePath, size, hashes);
  crashPoint(storeStep::tempFile, partial);
  auto opened = platform::openForUpdate(partial);
  if (!opened) return fail(std::move(opened.error()));
  platform::fileHandle out = *opened;
  platform::closeAtExit close{out};

  std::int64_t kept = verifiedStart(out, size, hashes);
  // Kept on every way out but wrong bytes: cut to its whole verified blocks and on the disk.
  // One with nothing in it goes: only verified blocks are worth a file.
  auto keep = [&](std::int64_t bytes, result<void> outcome) -> result<void> {
    // The last word on the entry's bytes: what stays is what a later save continues from.
    if (progress) progress(bytes);
    if (bytes == 0) {
      platform::closeFile(out);
      crashPoint(storeStep::removal, partial);
      (void)platform::removeFile(partial);
      return outcome;
    }
    crashPoint(storeStep::flush, partial);
    if (platform::truncateFile(out, static_cast<std::uint64_t>(bytes))) platform::syncFile(out);
    return outcome;
  };
  if (auto cut = platform::truncateFile(out, static_cast<std::uint64_t>(kept)); !cut) return cut;

  auto got = remote(*d.client, d.source, ctx, sitePath, kept);
  if (!got) return keep(kept, fail(std::move(got.error())));
  if (got->status == 206 && !restFromOffset(*got, kept, size))
    return keep(kept,
                fail("Cannot download " + std::string(sitePath) + " (206); saved files were kept", errorCategory::site));
  if (got->status == 200 && kept > 0) {
    // A site that ignores ranges sends the whole file again.
    kept = 0;
    if (auto cut = platform::truncateFile(out, 0); !cut) return cut;
  }

  checkOutcome checked;
  std::int64_t onDisk = 0;
  result<void> wrote;
  {
    blockWriter writer(out, partial, kept, progress);
    checked = checkBlocks(
        bodyReader(*got), size, hashes, static_cast<std::size_t>(kept / fingerprintBlockBytes),
        [&writer] { return writer.memory(); }, [&writer](char*, std::size_t n) { return writer.push(n); },
        [&writer](std::size_t n) { writer.arrived(n); });
    wrote = writer.finish();
    onDisk = writer.written();
  }
  const std::int64_t wholeOnDisk = onDisk / fingerprintBlockBytes * fingerprintBlockBytes;
  result<void> first = !wrote ? wrote : checked.done;
  if (!first) return keep(checked.wrongBytes ? 0 : wholeOnDisk, first);
  // A temporary whose flush failed is cut to its whole blocks while still open; one that could
  // not be closed or renamed stays as it is for the next save to continue from.
  return commitFile(out, partial, dest,
                    {.unflushed = [&](error flushed) { return keep(wholeOnDisk, fail(std::move(flushed))); }});
}

}  // namespace

result<void> saveVerified(desktop& d, context& ctx, std::string_view sitePath, std::int64_t size,
                          const std::vector<std::string>& hashes, const saveProgress& progress) {
  keyLock held(d.files, std::string(sitePath));

  if (path copy = local(d.root, sitePath); !copy.empty()) {
    if (auto h = platform::openForRead(copy)) {
      auto checked = verify(fileReader(*h), size, hashes);
      platform::closeFile(*h);
      if (checked) {
        // A resumable temporary of an entry that is whole anyway (fetched through meanwhile) is
        // of no more use, and no job end would take it, since the inventory still lists it.
        if (size > fingerprintBlockBytes) dropPartials(d.root, sitePath, partialName(sitePath, size, hashes));
        return {};
      }
    }
  }

  auto dest = destinationOf(d.root, sitePath);
  if (size > fingerprintBlockBytes) {
    if (!dest) return fail(std::move(dest.error()));
    return saveResumable(d, ctx, sitePath, size, hashes, *dest, progress);
  }

  // The folder and the temporary are made before the request, right after the entry before was
  // saved, rather than after the network wait, when the disk and the processor have gone idle
  // and the same steps take longer, on top of every small file's round trip. A failure here is
  // not reported yet: the request's failure comes first, and the write is tried again after it
  // so that its own failure is the one reported.
  std::optional<startedWrite> early;
  if (dest)
    if (auto started = startWrite(*dest, ".verified-")) early.emplace(std::move(*started));

  auto got = remote(*d.client, d.source, ctx, sitePath);
  if (!got) return fail(std::move(got.error()));
  if (!dest) return fail(std::move(dest.error()));
  auto writer = [&got, size, &hashes](const byteSink& write) { return verify(bodyReader(*got), size, hashes, write); };
  return early ? finishWrite(*early, writer) : writeAtomic(*dest, ".verified-", writer);
}

}  // namespace vorix
