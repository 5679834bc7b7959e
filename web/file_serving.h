#pragma once
// Serving one file from disk over HTTP: whole, by byte ranges, or not at all when the client's
// copy is current, with the validators and content type a browser relies on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/content_types.h"
#include "web/reply.h"
#include "web/sniff.h"

namespace vorix::web {

// Answers a GET or HEAD with the file at `file` into `out`, whose common headers (and maybe a
// Content-Type) are already set. A URL path ending in "/index.html" is redirected to "./".
// Replies: 200 with the whole file; 206 for one satisfiable range or a multipart/byteranges body
// for several; 416 when none is satisfiable; 304 or 412 from the conditional headers on the
// modification time; a 404/403/500 error reply when the file cannot be opened. The body is
// pieces of out.file (nothing is read into memory but the sniffed head); Content-Length is left
// for the connection writer to compute, and HEAD gets the same pieces for it to leave out.
void serveFile(const incoming& req, const std::filesystem::path& file, reply& out);
// The same for a file already open, which out owns from here on (closed on every way out).
void serveFile(const incoming& req, platform::fileHandle file, reply& out);

// The error reply for a file that cannot be served: 404 "404 page not found" for a missing
// file, 403 "403 Forbidden" when access is refused, else 500 "500 Internal Server Error".
// "Cache-Control", "Content-Encoding", "Etag" and "Last-Modified" are removed first.
void fileErrorReply(const error& e, reply& out);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since the Unix epoch.
std::string httpDate(std::int64_t unixSeconds);
// Seconds since the Unix epoch of an HTTP date in IMF-fixdate, RFC 850 or asctime form; nothing
// when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace vorix::web
