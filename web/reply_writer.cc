/*
 * Turns a finished reply into bytes on a non-blocking socket. writeReply settles the framing
 * fields, renders the header as text, then sends it alone, ahead of a stream, or together with the
 * body pieces. Sends go through writeAll or writeFilePiece, which carry on after partial sends and
 * wait for room in sender::roomBefore. A false from these helpers passes straight up, since a
 * half-written reply leaves the connection unusable for another request.
 */
#include "web/reply_writer.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "base/platform.h"

namespace vorix::web {

namespace net = boost::asio;
namespace beast = boost::beast;

bool wouldBlock(const beast::error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

int millisUntil(std::chrono::steady_clock::time_point t) {
  if (t == std::chrono::steady_clock::time_point::max()) return -1;
  // The cast drops fractions, so 0.9 ms left becomes 0. A time already past also gives 0 and not a
  // negative number, since -1 would mean waiting without limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max()));
}

bool sender::roomBefore(std::chrono::steady_clock::time_point lastProgress) {
  auto ready = platform::waitWritable(sock.native_handle(), millisUntil(lastProgress + stall));
  // Only a timeout sets stalled; a wait that itself failed returns false without it. The session
  // reads the flag to discard unsent data at close.
  if (ready && !*ready) stalled = true;
  return ready && *ready;
}

bool writeAll(sender& tx, const std::vector<net::const_buffer>& buffers) {
  // Copies the buffer descriptors, not the bytes, so the caller's memory must stay alive until the
  // return. With nothing to send the loop is skipped and the result is true.
  beast::buffers_suffix<std::vector<net::const_buffer>> left(buffers);
  std::size_t remaining = beast::buffer_bytes(buffers);
  auto lastProgress = std::chrono::steady_clock::now();
  while (remaining > 0) {
    beast::error_code ec;
    std::size_t n = tx.sock.write_some(left, ec);
    if (wouldBlock(ec)) {
      // lastProgress stays as it was, so wake-ups that lead to no sent byte cannot extend the
      // limit.
      if (!tx.roomBefore(lastProgress)) return false;
      continue;
    }
    if (ec) return false;
    left.consume(n);
    remaining -= n;
    lastProgress = std::chrono::steady_clock::now();
  }
  return true;
}

namespace {

// File pieces go out with sendfile where it works, falling back to read + write.
bool writeFilePiece(sender& tx, openFile& f, std::uint64_t offset, std::uint64_t length) {
  auto lastProgress = std::chrono::steady_clock::now();
  while (length > 0) {
    // One call is capped at 1 GiB, so the 64-bit length fits size_t; a 3 GiB piece takes at least
    // three calls.
    auto sent = platform::sendFile(tx.sock.native_handle(), f.handle, offset,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30)));
    if (!sent) break;  // no sendfile here, or the file shrank: the reads below tell which
    // Zero here means a full socket, not the end of the file.
    if (*sent == 0) {
      if (!tx.roomBefore(lastProgress)) return false;
      continue;
    }
    offset += *sent;
    length -= *sent;
    lastProgress = std::chrono::steady_clock::now();
  }
  static constexpr std::size_t chunk = 64 * 1024;
  std::unique_ptr<char[]> buf(length > 0 ? new char[chunk] : nullptr);
  // Resumes at the exact byte where sendfile stopped, because offset and length advanced together;
  // nothing runs when length reached 0.
  while (length > 0) {
    auto n = platform::readAt(f.handle, offset, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk, length)));
    // The end of the file before length bytes is a failure: the header, already sent, promised
    // them.
    if (!n || *n == 0) return false;
    if (!writeAll(tx, {net::buffer(buf.get(), *n)})) return false;
    offset += *n;
    length -= *n;
  }
  return true;
}

// The response header as text, so that it leaves in one send with the first body bytes.
std::string headerText(beast::http::response_serializer<beast::http::empty_body>& sr, beast::error_code& ec) {
  std::string out;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Without this the serializer would offer the same bytes again and the loop would not end.
      sr.consume(n);
    });
  }
  return out;
}

std::string chunkHeader(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // Prepends the lowest hex digit each round: 300 gives c, then 2, then 1, so "12c".
  do {
    hex.insert(hex.begin(), digits[n & 15]);
    n >>= 4;
  } while (n);
  return hex + "\r\n";
}

}  // namespace

bool writeReply(sender& tx, const incoming& req, reply& r) {
  namespace http = beast::http;
  http::response<http::empty_body> res;
  res.result(r.status);
  res.version(req.msg.version());
  // insert, unlike set, keeps repeated fields of the same name.
  for (const auto& f : r.fields) res.insert(f.name_string(), f.value());
  bool streamed = static_cast<bool>(r.stream);
  bool noBody = r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  if (streamed && !noBody) {
    res.erase(http::field::content_length);
    if (req.msg.version() >= 11) res.set(http::field::transfer_encoding, "chunked");
  } else if (!noBody && res.find(http::field::content_length) == res.end()) {
    res.set(http::field::content_length, std::to_string(bodyLength(r)));
  }
  // A streamed body without chunked framing (HTTP/1.0) can only end by closing.
  bool keepAlive = req.msg.keep_alive() && !(streamed && req.msg.version() < 11);
  res.keep_alive(keepAlive);

  beast::error_code ec;
  http::response_serializer<http::empty_body> sr(res);
  sr.split(true);
  std::string header = headerText(sr, ec);
  if (ec) return false;
  if (req.head() || noBody) return writeAll(tx, {net::buffer(header)}) && keepAlive;

  if (streamed) {
    if (!writeAll(tx, {net::buffer(header)})) return false;
    bool chunked = req.msg.version() >= 11;
    std::unique_ptr<char[]> buf(new char[64 * 1024]);
    while (true) {
      auto n = r.stream(buf.get(), 64 * 1024);
      if (!n) return false;  // the upstream broke off: end the connection so the client sees it
      // Must end the loop before a chunk is written, since a chunk of size 0 marks the end of the
      // body.
      if (*n == 0) break;
      std::string size = chunked ? chunkHeader(*n) : std::string();
      std::vector<net::const_buffer> out;
      if (chunked) out.push_back(net::buffer(size));
      out.push_back(net::buffer(buf.get(), *n));
      if (chunked) out.push_back(net::buffer("\r\n", 2));
      if (!writeAll(tx, out)) return false;
    }
    if (chunked && !writeAll(tx, {net::buffer("0\r\n\r\n", 5)})) return false;
    return keepAlive;
  }
  // The header and the bytes in memory go out together; a file piece first sends what is pending.
  std::vector<net::const_buffer> pending{net::buffer(header)};
  for (auto& p : r.body) {
    if (p.fromFile) {
      if (!writeAll(tx, pending)) return false;
      pending.clear();
      if (!r.file || !writeFilePiece(tx, *r.file, p.offset, p.length)) return false;
    } else if (p.held) {
      pending.push_back(net::buffer(p.heldData, static_cast<std::size_t>(p.length)));
    } else {
      // Points into r.body, which must not change until the pending buffers are written.
      pending.push_back(net::buffer(p.bytes));
    }
  }
  return writeAll(tx, pending) && keepAlive;
}

}  // namespace vorix::web
