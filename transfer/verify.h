#pragma once
// Block verification of a byte stream against an inventory entry, and the verified save that
// keeps one entry present and correct in the store.
#include <cstddef>
#include <cstdint>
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

// Makes sure the entry (sitePath, size, hashes) is present and verified, holding the site path's
// key in d.files throughout. A local copy that verifies is kept and nothing is fetched. Otherwise
// the file is fetched under ctx and streamed through verify into a ".verified-" file beside the
// destination (the installed frontend's copy when one exists there, else the content store),
// which replaces the destination only once the whole file verified and reached the disk. On any
// error the destination is untouched and no temporary remains.
result<void> saveVerified(desktop& d, context& ctx, std::string_view sitePath, std::int64_t size,
                          const std::vector<std::string>& hashes);

}  // namespace vorix
