#include "web/reply.h"

#include "base/text.h"

namespace vorix::web {

result<std::string> requestBody(const incoming& req, std::size_t limit) {
  if (req.readBody) return req.readBody(limit);
  return req.msg.body().substr(0, limit);
}

std::uint64_t bodyLength(const reply& r) {
  std::uint64_t n = 0;
  for (const auto& p : r.body) n += p.fromFile || p.held ? p.length : p.bytes.size();
  return n;
}

void setBody(reply& r, std::string bytes) {
  r.body.clear();
  r.file.reset();
  // A stream left set would be sent instead of the new body.
  r.stream = nullptr;
  r.body.push_back(piece{std::move(bytes)});
}

// A framed application would act for the page around it: resume a paused download by itself, or
// take a click on Clear or Quit that the reader meant for something else.
void refuseFraming(http::fields& fields) {
  fields.set("X-Frame-Options", "DENY");
  fields.set("Content-Security-Policy", "frame-ancestors 'none'");
}

void errorReply(reply& r, unsigned status, std::string_view message) {
  r.status = status;
  r.fields.erase(http::field::content_length);
  r.fields.set(http::field::content_type, "text/plain; charset=utf-8");
  r.fields.set("X-Content-Type-Options", "nosniff");
  refuseFraming(r.fields);
  // The body is declared UTF-8, and a message may repeat a site path whose bytes are not.
  setBody(r, escapeNonUtf8(message) + "\n");
}

}  // namespace vorix::web
