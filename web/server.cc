#include "web/server.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "app/platform.h"

namespace vorix::web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct server {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  std::mutex mu;  // guards everything below
  bool stopping = false;
  std::set<std::intptr_t> connections;  // native handles of open connections
  std::set<contextPtr> requests;        // contexts of requests being answered; cancelled at close
};

namespace {

// A synchronous stream whose reads honour a deadline: Asio's blocking reads have none and fall
// back to an endless poll, so each read first waits for data with the time that is left.
struct deadlineStream {
  using executor_type = tcp::socket::executor_type;
  tcp::socket& sock;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  executor_type get_executor() { return sock.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto ready = platform::waitReadable(sock.native_handle(), static_cast<int>(std::max<long long>(0, left.count())));
      if (!ready || !*ready) {
        ec = beast::error::timeout;
        return 0;
      }
    }
    return sock.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return sock.write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return sock.write_some(buffers);
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// File pieces go out with sendfile where it works, falling back to read + write.
bool writeFilePiece(tcp::socket& sock, openFile& f, std::uint64_t offset, std::uint64_t length) {
  while (length > 0) {
    auto sent = platform::sendFile(sock.native_handle(), f.handle, offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30)));
    if (!sent) break;
    if (*sent == 0) return false;  // the file shrank under us
    offset += *sent;
    length -= *sent;
  }
  static constexpr std::size_t chunk = 64 * 1024;
  std::vector<char> buf(length > 0 ? chunk : 0);
  while (length > 0) {
    auto n = platform::readAt(f.handle, offset, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk, length)));
    if (!n || *n == 0) return false;
    beast::error_code ec;
    net::write(sock, net::buffer(buf.data(), *n), ec);
    if (ec) return false;
    offset += *n;
    length -= *n;
  }
  return true;
}

std::string chunkHeader(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[n & 15]);
    n >>= 4;
  } while (n);
  return hex + "\r\n";
}

// Writes the reply; false when the connection cannot carry on.
bool writeReply(tcp::socket& sock, const incoming& req, reply& r) {
  namespace http = beast::http;
  http::response<http::empty_body> res;
  res.result(r.status);
  res.version(req.msg.version());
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
  http::write_header(sock, sr, ec);
  if (ec) return false;
  if (req.head() || noBody) return keepAlive;

  if (streamed) {
    bool chunked = req.msg.version() >= 11;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = r.stream(buf.data(), buf.size());
      if (!n) return false;  // the upstream broke off: end the connection so the client sees it
      if (*n == 0) break;
      if (chunked) net::write(sock, net::buffer(chunkHeader(*n)), ec);
      if (!ec) net::write(sock, net::buffer(buf.data(), *n), ec);
      if (!ec && chunked) net::write(sock, net::buffer("\r\n", 2), ec);
      if (ec) return false;
    }
    if (chunked) net::write(sock, net::buffer("0\r\n\r\n", 5), ec);
    return !ec && keepAlive;
  }
  for (auto& p : r.body) {
    if (p.fromFile) {
      if (!r.file || !writeFilePiece(sock, *r.file, p.offset, p.length)) return false;
    } else {
      net::write(sock, net::buffer(p.bytes), ec);
      if (ec) return false;
    }
  }
  return keepAlive;
}

// Fills in the site path and host name; false when the target is not a usable URL.
bool describe(incoming& in) {
  std::string_view target = in.msg.target();
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("://") + 3);
    auto slash = rest.find('/');
    in.hostName = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else {
    auto it = in.msg.find(beast::http::field::host);
    if (it != in.msg.end()) in.hostName = std::string(it->value());
  }
  if (target.empty() || target.front() != '/') return false;
  auto cut = target.find_first_of("?#");
  auto decoded = decodePath(target.substr(0, cut));
  if (!decoded) return false;
  in.sitePath = std::move(*decoded);
  return true;
}

void session(server& s, tcp::socket sock, const handler& h, std::chrono::milliseconds headerTimeout) {
  namespace http = beast::http;
  deadlineStream stream{sock};
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // The first header's clock starts at accept, so a connection that never speaks is dropped;
    // between keep-alive requests the wait has no limit and the clock starts with the first byte.
    if (!first && buffer.size() == 0) {
      auto ready = platform::waitReadable(sock.native_handle(), -1);
      if (!ready) break;
    }
    stream.deadline = std::chrono::steady_clock::now() + headerTimeout;
    http::request_parser<http::string_body> parser;
    parser.header_limit(requestHeaderLimit);
    parser.body_limit(requestBodyLimit);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    stream.deadline = std::chrono::steady_clock::time_point::max();
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof) break;
      reply bad;
      errorReply(bad, ec == http::error::body_limit ? 413 : 400,
                 ec == http::error::body_limit ? "Request body too large" : "Bad request");
      incoming none;
      none.msg.version(11);
      none.msg.keep_alive(false);
      writeReply(sock, none, bad);
      break;
    }
    incoming in;
    in.msg = parser.release();
    in.ctx = newContext();
    in.socket = sock.native_handle();
    {
      std::lock_guard guard(s.mu);
      if (s.stopping) cancel(*in.ctx);
      s.requests.insert(in.ctx);
    }
    reply out;
    if (!describe(in)) {
      errorReply(out, 400, "Bad request");
      in.msg.keep_alive(false);
    } else {
      h(in, out);
    }
    bool more = writeReply(sock, in, out);
    out = reply{};  // release holds (locks, upstream bodies) before waiting for the next request
    {
      std::lock_guard guard(s.mu);
      s.requests.erase(in.ctx);
    }
    if (!more) break;
  }
  std::intptr_t fd = sock.native_handle();
  bool stopping;
  {
    std::lock_guard guard(s.mu);
    s.connections.erase(fd);
    stopping = s.stopping;
  }
  beast::error_code ec;
  if (!stopping) sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace

result<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("Invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

result<std::shared_ptr<server>> bindServer(const std::string& address, std::uint16_t port) {
  auto s = std::make_shared<server>();
  beast::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint ep(addr, port);
  s->acceptor.open(ep.protocol(), ec);
  if (!ec && platform::listenerReuseAddress()) s->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  // A deep backlog: a short one drops connection attempts from a browser that opens many at once.
  if (!ec) s->acceptor.listen(4096, ec);
  if (ec) return fail("listen tcp " + address + ":" + std::to_string(port) + ": " + ec.message());
  s->port = s->acceptor.local_endpoint().port();
  return s;
}

std::uint16_t boundPort(const server& s) { return s.port; }

result<void> serve(const std::shared_ptr<server>& owner, handler h, std::chrono::milliseconds headerTimeout) {
  server& s = *owner;
  auto shared = std::make_shared<handler>(std::move(h));
  while (true) {
    tcp::socket sock(s.io);
    beast::error_code ec;
    s.acceptor.accept(sock, ec);
    std::unique_lock guard(s.mu);
    if (s.stopping) {
      sock.close(ec);
      return {};
    }
    if (ec) {
      guard.unlock();
      // Running out of descriptors is passing; wait a little instead of ending the server.
      if (ec == net::error::no_descriptors || ec == net::error::connection_aborted || ec == net::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return fail(ec.message());
    }
    sock.set_option(tcp::no_delay(true), ec);
    s.connections.insert(sock.native_handle());
    guard.unlock();
    std::thread([owner, shared, headerTimeout, sock = std::move(sock)]() mutable {
      session(*owner, std::move(sock), *shared, headerTimeout);
    }).detach();
  }
}

void closeServer(server& s) {
  std::lock_guard guard(s.mu);
  if (s.stopping) return;
  s.stopping = true;
  platform::abortSocket(s.acceptor.native_handle());
  for (auto fd : s.connections) {
    platform::setLingerZero(fd);
    platform::abortSocket(fd);
  }
  for (const auto& ctx : s.requests) cancel(*ctx);
}

hangupWatch::hangupWatch(const incoming& req) : stop_(std::make_shared<std::atomic<bool>>(false)) {
  if (!req.ctx || req.socket < 0) return;
  // Detached, so that ending the watch never waits; it notices the stop within one slice. Should
  // it outlive the connection, it only ever cancels this request's own, finished context.
  std::thread([stop = stop_, ctx = req.ctx, socket = req.socket] {
    while (!stop->load()) {
      auto closed = platform::waitPeerClosed(socket, 100);
      if (!closed) return;
      if (*closed) {
        if (!stop->load()) cancel(*ctx);
        return;
      }
    }
  }).detach();
}

hangupWatch::~hangupWatch() { stop_->store(true); }

}  // namespace vorix::web
