#pragma once
// Block verification of a byte stream against an inventory entry, and the verified save that
// keeps one entry present and correct in the store.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace vorix {

struct desktop;

// Reads source block by block (4 MiB, one buffer per call) and compares each block's SHA-256
// with its fingerprint, as lowercase text; each verified block is then written to sink when one
// is given. After the last block, one more read must report the end. Neither opens nor closes
// anything. Errors: "Invalid file fingerprint" (wrong count or a malformed fingerprint, the
// latter only when its block comes up), "Incomplete download: " wrapping the read failure ("EOF",
// "unexpected EOF" or the stream's own error, so a cancellation stays recognisable), "File
// verification failed; the previous copy was kept", "File size changed; the previous copy was
// kept", or the sink's error as is.
result<void> verify(const byteReader& source, std::int64_t size, const std::vector<std::string>& hashes,
                    const byteSink& sink = {});

// Tests: the block writer of the next large save fails to start its thread, as at the system's
// limit of threads. That save writes each block on its own thread instead.
void failNextBlockWriterStart();

// The resumable temporary of an entry larger than one fingerprint block: partialPrefix and the
// SHA-256 of its site path, size and fingerprints, so a later save of the same entry finds it
// and a changed entry never does.
std::string partialName(std::string_view sitePath, std::int64_t size, const std::vector<std::string>& hashes);

// Bytes from the start of the resumable temporary at p that verify against the entry, in whole
// blocks, each hashed from disk; never the whole entry. 0 when it cannot be read.
std::int64_t verifiedResumable(const std::filesystem::path& p, std::int64_t size, const std::vector<std::string>& hashes);

// Bytes of the entry's resumable temporary under root (in the content store or beside its
// installed copy) in whole blocks, never the whole entry, judged by its length alone: what a
// save would continue from if every block verifies. 0 when there is none.
std::int64_t resumableBytes(const std::filesystem::path& root, std::string_view sitePath, std::int64_t size,
                            const std::vector<std::string>& hashes);

// Told the bytes of the entry being saved that are already on disk or verified on their way
// there (resumed plus received).
using saveProgress = std::function<void(std::int64_t bytes)>;

// Makes sure the entry (sitePath, size, hashes) is present and verified, holding the site path's
// key in d.files throughout. A local copy that verifies is kept and nothing is fetched. Otherwise
// the file is fetched under ctx and streamed through verify into a temporary beside the
// destination (the installed frontend's copy when one exists there, else the content store),
// which replaces the destination only once the whole file verified and reached the disk. On any
// error the destination is untouched.
//
// An entry of one block or less is written by writeAtomic through a ".verified-" file that no
// error leaves behind.
// A larger one goes through its partialName file: verified whole blocks found there (each
// hashed again from disk) are kept and only the rest is asked for ("Range: bytes=OFFSET-"; a
// 206 must start at OFFSET and name the size, a 200 starts again from byte 0). When the save
// ends for any reason but wrong bytes from the site (a cancellation, a body that broke off or
// stalled, an unreachable site, a full disk) the file stays, cut to its last whole verified
// block and flushed; wrong bytes remove it. Blocks are written on a thread beside the receiving
// one, at most two blocks in memory; progress, when given, is called from that thread (which
// holds no key of d.files) at most every 100 ms while bytes arrive, and once more from the
// caller's thread when the save ends with an error: with the bytes of the temporary that stay
// (0 when it goes).
result<void> saveVerified(desktop& d, context& ctx, std::string_view sitePath, std::int64_t size,
                          const std::vector<std::string>& hashes, const saveProgress& progress = {});

}  // namespace vorix
