#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/log.h"
#include "base/platform.h"
#include "base/text.h"
#include "web/reply_writer.h"
#include "web/request_description.h"

namespace vorix::web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct server {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  tcp::endpoint bound;  // the listener's address, fixed at bind
  std::chrono::milliseconds writeStall = writeStallTimeout;
  // Open connections beyond this close idle ones, so descriptors never run out for a new one.
  std::size_t connectionCap = 0;

  struct connection {
    std::uint64_t idleSince = 0;  // position in idleOrder while idle; 0 while busy
    bool evicted = false;
  };

  std::mutex mu;  // guards everything below
  bool stopping = false;
  // When accept last failed: a burst of failures is logged once, and a burst ends after a quiet
  // spell, since at the limit single accepts keep succeeding in between.
  std::chrono::steady_clock::time_point lastRefusal;
  std::size_t evicting = 0;                         // connections told to close whose threads have not ended yet
  std::map<std::intptr_t, connection> connections;  // by native handle
  // Idle connections (waiting for a request) in the order they became idle, oldest first.
  std::set<std::pair<std::uint64_t, std::intptr_t>> idleOrder;
  std::uint64_t idleSeq = 0;
  std::set<contextPtr> requests;                   // contexts of requests being answered; cancelled at close
  std::size_t peakSinceTrim = 0;                   // the most connections open at once since memory was last given back
  std::atomic<int> injectedAcceptErrors{0};        // failNextAccept's code; 0 for none
  std::atomic<bool> injectedThreadFailure{false};  // failNextThreadStart
  // closeServer's connection to the listener; see there.
  tcp::socket nudge{io};
};

namespace {

constexpr std::chrono::seconds refusalQuiet{30};
// Free memory is given back once a burst of connections has mostly gone: at least this many
// were open, and no more than a quarter of them are left. A browser's handful never counts.
constexpr std::size_t trimAfterConnections = 32;
// A connection waiting for its next request keeps no more read buffer than this; one long
// header must not hold a mebibyte for as long as the connection idles.
constexpr std::size_t idleBufferBytes = 16 * 1024;

enum class acceptError { oneConnection, exhausted, listener };

// What a failed accept says about the listener. A connection reset or aborted before it was
// accepted (Windows reports a client that connects and resets at once as WSAECONNRESET) and the
// network errors Linux hands on from the new connection concern that connection only; running
// out of descriptors, buffers or memory passes once connections close. Only the rest (a closed
// or broken listener) ends serving.
acceptError acceptFailure(const beast::error_code& ec) {
  namespace e = net::error;
  if (ec == e::connection_reset || ec == e::connection_aborted || ec == e::interrupted || ec == e::would_block ||
      ec == e::try_again || ec == e::timed_out || ec == e::host_unreachable || ec == e::network_unreachable)
    return acceptError::oneConnection;
  if (ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory) return acceptError::exhausted;
#ifndef _WIN32
  if (ec.category() == net::error::get_system_category()) {
    switch (ec.value()) {
      case EPROTO:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case ENETDOWN:
      case EPERM: return acceptError::oneConnection;
      case ENFILE: return acceptError::exhausted;
    }
  }
#endif
  return acceptError::listener;
}

// A synchronous stream over the connection's non-blocking socket whose reads honour a deadline:
// Asio's blocking reads have none and fall back to an endless poll, so a read that finds nothing
// waits for data with the time that is left.
struct deadlineStream {
  using executor_type = tcp::socket::executor_type;
  tcp::socket& sock;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  executor_type get_executor() { return sock.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    while (true) {
      std::size_t n = sock.read_some(buffers, ec);
      if (!wouldBlock(ec)) return n;
      auto ready = platform::waitReadable(sock.native_handle(), millisUntil(deadline));
      if (!ready || !*ready) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

// Whether a refusal begins a burst, which is logged once: a burst ends after a quiet spell, since
// at a limit single connections keep being served in between. Takes s.mu.
bool firstOfBurst(server& s) {
  std::lock_guard guard(s.mu);
  auto now = std::chrono::steady_clock::now();
  bool first = s.lastRefusal == std::chrono::steady_clock::time_point{} || now - s.lastRefusal > refusalQuiet;
  s.lastRefusal = now;
  return first;
}

// Whether the connection waits for a request (and may be closed to make room) or is busy.
void markIdle(server& s, std::intptr_t fd, bool idle) {
  std::lock_guard guard(s.mu);
  auto it = s.connections.find(fd);
  if (it == s.connections.end()) return;
  auto& c = it->second;
  if (c.idleSince) s.idleOrder.erase({c.idleSince, fd});
  c.idleSince = idle && !c.evicted ? ++s.idleSeq : 0;
  if (c.idleSince) s.idleOrder.insert({c.idleSince, fd});
}

// Closes idle connections, oldest first, until no more than keep are open. Takes s.mu.
void evictIdle(server& s, std::size_t keep) {
  std::lock_guard guard(s.mu);
  std::size_t open = s.connections.size() - s.evicting;
  while (open > keep && !s.idleOrder.empty()) {
    auto [seq, fd] = *s.idleOrder.begin();
    s.idleOrder.erase(s.idleOrder.begin());
    auto& c = s.connections[fd];
    c.idleSince = 0;
    c.evicted = true;
    ++s.evicting;
    --open;
    // Its thread wakes, ends and releases the descriptor; the fd stays registered until then.
    platform::abortSocket(fd);
  }
}

bool isChunkedOnly(std::string_view te) { return equalFold(trimSpace(te), "chunked"); }

bool wantsContinue(const http::request_parser<http::string_body>& p) {
  auto it = p.get().find(http::field::expect);
  return it != p.get().end() && equalFold(it->value(), "100-continue");
}

// A refusal before the handler ran; the connection is closed after it.
void refuse(sender& tx, unsigned status, std::string_view text) {
  reply bad;
  errorReply(bad, status, text);
  incoming none;
  none.msg.version(11);
  none.msg.keep_alive(false);
  writeReply(tx, none, bad);
}

// One request on a connection: the parser, the buffer and the socket that its steps share.
// The request handed to the handler reads its body through this frame.
struct exchange {
  server& s;
  sender& tx;
  deadlineStream& stream;
  beast::flat_buffer& buffer;
  http::request_parser<http::string_body> parser;
  bool bodyPending = false;  // the body is still (partly) on the connection
  bool continueSent = false;
};

// Reads the request's head by headerDeadline; false (after a refusal where the client should
// hear one) when the connection must end.
bool readHead(exchange& x, std::chrono::steady_clock::time_point headerDeadline) {
  x.parser.header_limit(requestHeaderLimit);
  x.parser.body_limit(requestBodyLimit);
  beast::error_code ec;
  x.stream.deadline = headerDeadline;
  try {
    http::read_header(x.stream, x.buffer, x.parser, ec);
  } catch (const std::length_error&) {
    // A name or a value longer than the parser can hold (65,533 bytes), however large the header
    // block may be.
    refuse(x.tx, 431, "Request Header Fields Too Large");
    return false;
  }
  x.stream.deadline = std::chrono::steady_clock::time_point::max();
  if (!ec) return true;
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
      ec == net::error::connection_reset)
    return false;
  if (ec == http::error::header_limit) refuse(x.tx, 431, "Request Header Fields Too Large");
  else if (ec == http::error::body_limit) refuse(x.tx, 413, "Request body too large");
  else refuse(x.tx, 400, badRequestText);
  return false;
}

// Whether the head frames its body in a way this server reads exactly; refuses it otherwise.
bool framingOk(exchange& x) {
  const auto& head = x.parser.get();
  auto hosts = head.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) {
    refuse(x.tx, 400, badRequestText);
    return false;
  }
  // Only chunked framing is understood; guessing at any other would let the bytes after it be
  // read as a request of their own.
  auto te = head.equal_range(http::field::transfer_encoding);
  for (auto it = te.first; it != te.second; ++it)
    if (std::distance(te.first, te.second) > 1 || !isChunkedOnly(it->value())) {
      refuse(x.tx, 501, "Transfer-Encoding not supported");
      return false;
    }
  return true;
}

// Reads up to limit bytes of the body on the handler's demand, answering "Expect: 100-continue"
// first; each read must see bytes within the body stall limit.
result<std::string> readBody(exchange& x, const incoming& in, std::size_t limit) {
  if (!x.bodyPending) return in.msg.body().substr(0, limit);
  if (wantsContinue(x.parser) && !x.continueSent && x.buffer.size() == 0) {
    x.continueSent = true;
    if (!writeAll(x.tx, {net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))}))
      return fail("The connection ended before the request body");
  }
  while (!x.parser.is_done() && x.parser.get().body().size() < limit) {
    x.stream.deadline = std::chrono::steady_clock::now() + bodyStallTimeout;
    beast::error_code rec;
    http::read_some(x.stream, x.buffer, x.parser, rec);
    x.stream.deadline = std::chrono::steady_clock::time_point::max();
    if (rec == beast::error::timeout) return fail("The request body stopped arriving");
    if (rec) return fail("The request body could not be read: " + rec.message());
  }
  return x.parser.get().body().substr(0, limit);
}

// The request the handler sees, with a context of its own that closing the server cancels.
void makeRequest(exchange& x, incoming& in) {
  x.bodyPending = !x.parser.is_done();
  if (x.bodyPending) in.msg = http::request<http::string_body>(http::request_header<>(x.parser.get().base()));
  else in.msg = x.parser.release();
  in.readBody = [&x, &in](std::size_t limit) { return readBody(x, in, limit); };
  in.ctx = newContext();
  in.socket = x.tx.sock.native_handle();
  std::lock_guard guard(x.s.mu);
  if (x.s.stopping) cancel(*in.ctx);
  x.s.requests.insert(in.ctx);
}

// The handler's reply; a target that is no usable URL and a handler that throws get their
// refusals, and end the connection after them.
reply dispatch(const handler& h, incoming& in) {
  reply out;
  try {
    if (!describe(in)) {
      errorReply(out, 400, badRequestText);
      in.msg.keep_alive(false);
    } else {
      h(in, out);
    }
  } catch (const std::exception&) {
    out = reply{};
    errorReply(out, 500, internalErrorText);
    in.msg.keep_alive(false);
  }
  return out;
}

// A body nobody read is not waited for: whatever has arrived is taken without blocking, and a
// body still on its way ends the connection after the reply.
void drainUnreadBody(exchange& x, incoming& in) {
  if (!x.bodyPending || x.parser.is_done()) return;
  x.stream.deadline = std::chrono::steady_clock::now();
  while (!x.parser.is_done()) {
    beast::error_code rec;
    http::read_some(x.stream, x.buffer, x.parser, rec);
    if (rec) break;
  }
  x.stream.deadline = std::chrono::steady_clock::time_point::max();
  if (!x.parser.is_done()) in.msg.keep_alive(false);
}

// Serves one request; false when the connection must end.
bool serveOne(server& s, sender& tx, deadlineStream& stream, beast::flat_buffer& buffer, const handler& h,
              std::chrono::steady_clock::time_point headerDeadline) {
  exchange x{s, tx, stream, buffer, {}};
  if (!readHead(x, headerDeadline) || !framingOk(x)) return false;
  incoming in;
  makeRequest(x, in);
  reply out = dispatch(h, in);
  drainUnreadBody(x, in);
  bool more = writeReply(tx, in, out);
  out = reply{};  // release holds (locks, upstream bodies) before waiting for the next request
  {
    std::lock_guard guard(s.mu);
    s.requests.erase(in.ctx);
  }
  return more;
}

void session(server& s, tcp::socket sock, const handler& h, std::chrono::milliseconds headerTimeout) {
  const std::intptr_t fd = sock.native_handle();
  const auto accepted = std::chrono::steady_clock::now();
  deadlineStream stream{sock};
  sender tx{sock, s.writeStall};
  beast::flat_buffer buffer;
  try {
    // Reads and writes wait in poll with their own limits, never inside a blocking call.
    sock.non_blocking(true);
    for (bool first = true;; first = false) {
      // A connection waiting for a request is idle and may be closed to make room. The first
      // header's clock starts at accept, so a connection that never speaks is dropped; between
      // keep-alive requests the wait has no limit and the clock starts with the first byte.
      if (buffer.size() == 0) {
        if (buffer.capacity() > idleBufferBytes) buffer.shrink_to_fit();
        markIdle(s, fd, true);
        int wait = -1;
        if (first) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(accepted + headerTimeout -
                                                                            std::chrono::steady_clock::now());
          wait = static_cast<int>(std::max<long long>(0, left.count()));
        }
        auto ready = platform::waitReadable(fd, wait);
        markIdle(s, fd, false);
        if (!ready || !*ready) break;
      }
      auto deadline = first ? accepted + headerTimeout : std::chrono::steady_clock::now() + headerTimeout;
      if (!serveOne(s, tx, stream, buffer, h, deadline)) break;
    }
  } catch (const std::exception&) {
    // Whatever one connection runs into, the others keep being served.
  }
  bool stopping, trim = false;
  {
    std::lock_guard guard(s.mu);
    auto it = s.connections.find(fd);
    if (it != s.connections.end()) {
      if (it->second.idleSince) s.idleOrder.erase({it->second.idleSince, fd});
      if (it->second.evicted) --s.evicting;
      s.connections.erase(it);
    }
    stopping = s.stopping;
    if (s.peakSinceTrim >= trimAfterConnections && s.connections.size() * 4 <= s.peakSinceTrim) {
      trim = true;
      s.peakSinceTrim = s.connections.size();
    }
  }
  beast::error_code ec;
  // A reader that stalled would keep the unsent rest queued for minutes after the close.
  if (stopping || tx.stalled) platform::setLingerZero(fd);
  else sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
  // The threads of the burst leave their freed memory with the allocator, which keeps it.
  if (trim) platform::releaseFreeMemorySoon();
}

}  // namespace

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
  s->bound = s->acceptor.local_endpoint();
  s->port = s->bound.port();
  return s;
}

std::uint16_t boundPort(const server& s) { return s.port; }

result<void> serve(const std::shared_ptr<server>& owner, handler h, std::chrono::milliseconds headerTimeout) {
  server& s = *owner;
  std::size_t limit = platform::raiseDescriptorLimit();
  // Room for the files, upstream connections and the listener that requests need besides their
  // own sockets.
  s.connectionCap = limit == 0 ? 16384 : limit > 512 ? limit - std::max<std::size_t>(128, limit / 8) : limit / 2;
  auto shared = std::make_shared<handler>(std::move(h));
  while (true) {
    tcp::socket sock(s.io);
    beast::error_code ec;
    if (int injected = s.injectedAcceptErrors.exchange(0)) ec.assign(injected, net::error::get_system_category());
    else s.acceptor.accept(sock, ec);
    std::unique_lock guard(s.mu);
    if (s.stopping) {
      sock.close(ec);
      // The listener's one close, by its owner: on Windows the abort of closeServer leaves it
      // listening, and new connections would still queue.
      s.acceptor.close(ec);
      return {};
    }
    if (ec) {
      guard.unlock();
      switch (acceptFailure(ec)) {
        case acceptError::oneConnection: continue;
        case acceptError::exhausted: {
          // Make room and try again instead of ending.
          if (firstOfBurst(s)) logLine("Refusing connections for now: " + ec.message());
          evictIdle(s, s.connectionCap / 2);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        case acceptError::listener: return fail(ec.message());
      }
    }
    sock.set_option(tcp::no_delay(true), ec);
    s.connections[sock.native_handle()];
    s.peakSinceTrim = std::max(s.peakSinceTrim, s.connections.size());
    bool full = s.connections.size() - s.evicting > s.connectionCap;
    guard.unlock();
    if (full) evictIdle(s, s.connectionCap);
    auto conn = std::make_shared<tcp::socket>(std::move(sock));
    try {
      if (s.injectedThreadFailure.exchange(false))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread([owner, shared, headerTimeout, conn] {
        session(*owner, std::move(*conn), *shared, headerTimeout);
      }).detach();
    } catch (const std::system_error& e) {
      // At the system's limit of threads this one connection goes unanswered; the others, and
      // the next ones once threads end, are served. The registration goes before the close, so
      // closeServer never aborts a descriptor number that a new file or socket has taken.
      const std::intptr_t fd = conn->native_handle();
      {
        std::lock_guard g(s.mu);
        s.connections.erase(fd);
      }
      platform::setLingerZero(fd);
      conn->close(ec);
      if (firstOfBurst(s)) logLine("Refusing connections for now: " + e.code().message());
    }
  }
}

void limitWriteStall(server& s, std::chrono::milliseconds stall) {
  if (stall.count() > 0 && stall < s.writeStall) s.writeStall = stall;
}

void failNextAccept(server& s, int systemError) { s.injectedAcceptErrors = systemError; }

void failNextThreadStart(server& s) { s.injectedThreadFailure = true; }

void closeServer(server& s) {
  {
    std::lock_guard guard(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    platform::abortSocket(s.acceptor.native_handle());
    for (const auto& [fd, c] : s.connections) {
      platform::setLingerZero(fd);
      platform::abortSocket(fd);
    }
    for (const auto& ctx : s.requests) cancel(*ctx);
  }
  // The abort wakes an accept that is waiting, but on Windows not one the loop is about to begin:
  // there the listener keeps listening until its owner closes it. A connection waiting in its
  // queue makes every accept return, so the loop sees the stopping flag whenever it gets there.
  // Not waited for, and kept open as long as the server: closing it at once could withdraw the
  // connection before the listener has it. (On Linux the abort alone suffices: a listener shut
  // down fails every later accept.)
  beast::error_code ec;
  s.nudge.open(s.bound.protocol(), ec);
  if (!ec) s.nudge.non_blocking(true, ec);
  if (!ec) s.nudge.connect(s.bound, ec);
}
}  // namespace vorix::web
