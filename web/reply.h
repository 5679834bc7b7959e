#pragma once
// What the gate and its helpers build for one request, and the one refusal form. The connection
// loop (web/server.h) writes a reply: header, then the body pieces in order (or the stream,
// chunked), omitting the body for HEAD.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/platform.h"

namespace vorix::web {

namespace http = boost::beast::http;

struct incoming {
  http::request<http::string_body> msg;
  std::string sitePath;       // the decoded URL path, without the query
  std::string hostName;       // the Host header, or the authority of an absolute-form target
  contextPtr ctx;             // this request's; cancelled when the server closes (and see hangupWatch)
  std::intptr_t socket = -1;  // the connection's native handle, for watching it
  // Reads the request body on demand (see requestBody); set by the connection loop.
  std::function<result<std::string>(std::size_t limit)> readBody;
  bool head() const { return msg.method_string() == "HEAD"; }
};

// One piece of a body: literal bytes, a range of the reply's file, or bytes held elsewhere
// (`held` set: `length` bytes at `heldData`, kept alive by `held`).
struct piece {
  std::string bytes;
  bool fromFile = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<const void> held = nullptr;
  const char* heldData = nullptr;
};

// An open file shared by the pieces that point into it; closed when the last owner lets go.
struct openFile {
  platform::fileHandle handle;
  ~openFile() { platform::closeFile(handle); }
};

struct reply {
  unsigned status = 200;
  http::fields fields;
  std::vector<piece> body;
  std::shared_ptr<openFile> file;
  // A body of unknown length, sent with chunked framing. Used instead of `body` when set.
  byteReader stream;
  // Kept alive until the reply has been written: a lock-table guard, an upstream response.
  std::shared_ptr<void> hold;
};

// The first limit bytes of the request body (all of it when shorter). Bodies are read only when
// a handler asks: this sends "100 Continue" when the client waits for it, and fails when the body
// stops arriving for 10 seconds or the connection ends before it is complete. A body the handler
// leaves unread ends the connection after the reply.
result<std::string> requestBody(const incoming& req, std::size_t limit);

// Total bytes of the pieces.
std::uint64_t bodyLength(const reply& r);
// Replaces the body by bytes.
void setBody(reply& r, std::string bytes);
// "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors 'none'": no page of any
// origin may frame the application. Set by the gate on every reply and by errorReply.
void refuseFraming(http::fields& fields);
// The texts of the refusals that several parts of the server give.
inline constexpr std::string_view notFoundText = "404 page not found";
inline constexpr std::string_view badRequestText = "Bad request";
inline constexpr std::string_view internalErrorText = "500 Internal Server Error";

// The refusal form: status, any Content-Length dropped, "text/plain; charset=utf-8", nosniff,
// the framing refusal, message + "\n" as the body, with bytes of the message that are not UTF-8
// written as their percent-escapes. Headers set earlier stay.
void errorReply(reply& r, unsigned status, std::string_view message);

}  // namespace vorix::web
