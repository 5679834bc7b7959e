/*
 * Runs an HTTPS server inside the test process. One thread accepts connections; each connection
 * gets a thread that does the TLS handshake, reads requests in a loop and calls the handler for
 * each. What the handler sends passes through originConnectionState, whose flags tell the loop
 * whether to answer 500 itself, read another request or end. All threads share impl, whose mutex
 * guards the stop flag, the open sockets and the per-path counts. Stopping sets the flag and
 * aborts the sockets before it joins, since a thread blocked in a read or write would otherwise
 * hold up the join.
 */
#include "tests/support/test_origin.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include "base/platform.h"
#include "base/text.h"

namespace vorix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using tlsStream = asio::ssl::stream<tcp::socket>;

namespace {

bool hasName(const headerList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return true;
  return false;
}

std::string statusLine(int status) {
  std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  // The number on the wire stays the caller's even when Beast has no phrase for it: 299 gives
  // "HTTP/1.1 299 Status".
  if (reason.empty() || reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

std::string testCaFile() { return std::string(testCaDir) + "/ca.pem"; }

std::string originRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

bool originRequest::hasHeader(std::string_view name) const { return hasName(headers, name); }

struct testOrigin::impl {
  // Called from every connection thread, possibly several at once, so a handler must guard the
  // state it shares.
  originHandler handler;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  // The three counters are atomics, so tests read them without taking mu.
  std::atomic<int> connections{0};
  std::atomic<int> resumed{0};
  std::atomic<int> total{0};

  // Guards everything below. Connection threads remove their fd before closing it, so stop()
  // never shuts down a number the system has handed out again.
  std::mutex mu;
  bool stopping = false;
  std::set<std::intptr_t> fds;
  // Threads of finished connections stay here too, until stop() joins them.
  std::vector<std::thread> threads;
  // std::less<> lets requests() look up a string_view without building a string.
  std::map<std::string, int, std::less<>> perPath;
  std::condition_variable wake;  // sleeping handlers wait on it

  std::thread acceptThread;

  void acceptLoop();
  void serve(int number, tcp::socket socket);
};

// Made anew for each request, so the flags describe one exchange; serve() reads them once the
// handler returns.
struct originConnectionState {
  testOrigin::impl& origin;
  tlsStream& stream;
  std::intptr_t fd;
  // Set before the bytes go out, so a write that fails still counts as a reply and gets no 500
  // after it.
  bool wrote = false;
  bool closed = false;
  bool failed = false;
  bool closeAfter = false;  // the reply said "Connection: close"

  // Takes origin.mu, which is not recursive: never call this, or anything that writes, with mu
  // held. The origin may start stopping right after the check; the write then fails on the aborted
  // socket and sets failed.
  bool usable() {
    if (closed || failed) return false;
    std::lock_guard guard(origin.mu);
    return !origin.stopping;
  }
  // A gathering write: head and body leave together without copying a large body.
  void write(std::string_view bytes, std::string_view more = {}) {
    if (!usable()) return;
    wrote = true;
    boost::system::error_code ec;
    std::array<asio::const_buffer, 2> pieces{asio::buffer(bytes.data(), bytes.size()),
                                             asio::buffer(more.data(), more.size())};
    asio::write(stream, pieces, ec);
    if (ec) failed = true;
  }
  // Sees only headers given to respond() or sendHead(), and only a value that is "close" alone. A
  // "Connection: close" inside sendRaw() bytes goes unnoticed.
  void noteHeaders(const headerList& headers) {
    for (const auto& [n, v] : headers)
      if (equalFold(n, "Connection") && equalFold(v, "close")) closeAfter = true;
  }
};

void originConnection::respond(int status, const headerList& headers, std::string_view body) {
  std::string head = statusLine(status);
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  // A length given by the handler goes out as it is, even when it does not match body; that is how
  // a test sends a wrong one.
  if (!hasName(headers, "Content-Length") && !hasName(headers, "Transfer-Encoding"))
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  state_.noteHeaders(headers);
  state_.write(head, body);
}

void originConnection::respond(int status, std::string_view body, std::string_view contentType) {
  respond(status, {{"Content-Type", std::string(contentType)}}, body);
}

void originConnection::sendHead(int status, const headerList& headers) {
  std::string head = statusLine(status);
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  head += "\r\n";
  state_.noteHeaders(headers);
  state_.write(head);
}

void originConnection::sendRaw(std::string_view bytes) { state_.write(bytes); }

void originConnection::sendSlowly(std::string_view body, std::size_t piece, std::chrono::milliseconds gap) {
  // A piece of 0 would never move at forward. With 10 bytes and a piece of 4 the writes are 4, 4
  // and 2 bytes, with two gaps between them.
  if (piece == 0) piece = 1;
  for (std::size_t at = 0; at < body.size() && ok(); at += piece) {
    if (at > 0) sleep(gap);
    state_.write(body.substr(at, piece));
  }
}

void originConnection::sendChunk(std::string_view data) {
  if (data.empty()) return;  // an empty chunk would end the body
  char size[32];
  // The chunk size is in hex: 26 bytes of data give "1a\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk = size;
  chunk.append(data.data(), data.size());
  chunk += "\r\n";
  state_.write(chunk);
}

void originConnection::endChunks() { state_.write("0\r\n\r\n"); }

void originConnection::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(state_.origin.mu);
  // The wait releases mu, so other threads go on meanwhile. The predicate returns at once when the
  // origin is already stopping, so a notify sent before the wait began is not missed.
  state_.origin.wake.wait_for(lock, d, [&] { return state_.origin.stopping; });
}

void originConnection::close() {
  if (state_.closed) return;
  // Set first, so that later writes in the same handler do nothing. The descriptor stays
  // registered until serve() leaves its loop.
  state_.closed = true;
  state_.wrote = true;
  platform::abortSocket(state_.fd);
}

bool originConnection::ok() const { return state_.usable(); }

std::string gzipBytes(std::string_view data) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // Room for the worst case, so the single deflate() call with Z_FINISH can complete; the resize
  // below cuts the string to what was written.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Comes before the check of rc, so the zlib state is freed when that throws too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

void waitOutTimeWait(unsigned short port) {
  if (port == 0) return;
  asio::io_context io;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(65);
  for (;;) {
    boost::system::error_code ec;
    {
      // Tries the same open, option and bind as the constructor. The inner scope closes the probe
      // before anything else happens, so it never holds the port itself.
      tcp::acceptor probe(io);
      probe.open(at.protocol(), ec);
      if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) probe.bind(at, ec);
    }
    // Success and every error but "address in use" end the wait; the caller's own bind then meets
    // and reports any real error.
    if (ec != asio::error::address_in_use || std::chrono::steady_clock::now() > giveUp) return;
    tcp::socket listener(io);
    // A connection that succeeds means a live listener, which waiting would not remove. A refused
    // one means only old connections hold the port, so try again in 200 ms.
    listener.connect(at, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

testOrigin::testOrigin(originHandler handler, unsigned short port) : impl_(std::make_unique<impl>()) {
  impl_->handler = std::move(handler);
  boost::system::error_code ec;
  std::string dir = testCaDir;
  impl_->tls.use_certificate_chain_file(dir + "/server.pem", ec);
  if (!ec) impl_->tls.use_private_key_file(dir + "/server-key.pem", asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("test origin: cannot load the server certificate from " + dir + ": " + ec.message());

  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  waitOutTimeWait(port);
  impl_->acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
  // message below.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  // A large backlog: parallel clients must never see a dropped connection attempt.
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A fixed port is the one the program was built to fetch from; only the build can move it.
  if (ec)
    throw std::runtime_error("test origin: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message() +
                             (port != 0 ? " (another program holds the port the program was built for: scripts/test.sh "
                                          "builds for another with VORIX_TEST_ORIGIN_PORT=PORT)"
                                        : ""));
  // With port 0 the system picked the number, so it is read back for port() and url().
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last: nothing after it can throw, and an exception with the thread running would
  // destroy a joinable std::thread, which ends the program.
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

testOrigin::~testOrigin() { stop(); }

unsigned short testOrigin::port() const { return impl_->port; }

#ifdef _WIN32
// Schannel matches a certificate to a DNS name only, never to an IP address.
std::string testOrigin::url() const { return "https://localhost:" + std::to_string(impl_->port); }
#else
std::string testOrigin::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
#endif

// Paths count as they arrived, still percent-encoded: "/a%20b.json?x=1" counts under
// "/a%20b.json". An unknown path gives 0 and adds no entry.
int testOrigin::requests(std::string_view path) const {
  std::lock_guard guard(impl_->mu);
  auto it = impl_->perPath.find(path);
  return it == impl_->perPath.end() ? 0 : it->second;
}

int testOrigin::requests() const { return impl_->total.load(); }

int testOrigin::connections() const { return impl_->connections.load(); }

int testOrigin::resumedConnections() const { return impl_->resumed.load(); }

// Must not be called from a handler, since it would join the thread it runs on. A second call
// finds stopping set and no threads left to join.
void testOrigin::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(impl_->mu);
    if (!impl_->stopping) {
      impl_->stopping = true;
      // A blocked accept() wakes only from shutdown() of the listening socket, not from close().
      platform::abortSocket(impl_->acceptor.native_handle());
      for (std::intptr_t fd : impl_->fds) {
        // Linger 0: drop queued data instead of trickling it out to a slow client.
        platform::setLingerZero(fd);
        platform::abortSocket(fd);
      }
    }
    impl_->wake.notify_all();
  }
#ifdef _WIN32
  // There the abort wakes only an accept already waiting; one about to begin waits for a
  // connection, so one comes (an accept woken already leaves it in the backlog).
  {
    tcp::socket poke(impl_->io);
    boost::system::error_code ec;
    poke.connect({asio::ip::make_address("127.0.0.1"), impl_->port}, ec);
  }
#endif
  // The accept thread goes first: once it has ended, no connection thread can be added to the list
  // taken below.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard guard(impl_->mu);
    threads.swap(impl_->threads);
  }
  // Joined without mu, because each connection thread needs it to remove its fd before it ends.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void testOrigin::impl::acceptLoop() {
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    // Held to the end of the round, so a new connection is either registered before stop() walks
    // fds, and aborted there, or sees stopping here and is dropped.
    std::lock_guard guard(mu);
    if (stopping) return;
    if (ec) continue;
    int number = ++connections;
    // Replies go out in several small writes; Nagle would hold each behind a delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    // Registered before its thread starts, so serve() cannot erase the fd before it is in the set.
    fds.insert(static_cast<std::intptr_t>(socket.native_handle()));
    threads.emplace_back([this, number, s = std::move(socket)]() mutable { serve(number, std::move(s)); });
  }
}

void testOrigin::impl::serve(int number, tcp::socket socket) {
  // Taken now, because the socket is moved into the stream below.
  auto fd = static_cast<std::intptr_t>(socket.native_handle());
  {
    tlsStream stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec && SSL_session_reused(stream.native_handle())) ++resumed;
    // Lives as long as the connection: a read may take in the start of the next request, which
    // must be kept for the next round.
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) break;
      originRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      // Without a "?" find gives npos and the whole target is the path.
      r.path = r.target.substr(0, r.target.find('?'));
      r.connection = number;
      for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      {
        std::lock_guard guard(mu);
        // Counted before the handler runs, so a test that has the reply already sees the request
        // in the counts.
        ++perPath[r.path];
      }
      ++total;

      originConnectionState state{*this, stream, fd};
      originConnection conn(state);
      try {
        handler(r, conn);
      } catch (...) {
        // An exception leaving the thread would end the program. Marking the connection closed
        // turns the 500 below into a no-op, so a handler that throws gives the client a dropped
        // connection.
        state.closed = true;
      }
      if (!state.wrote) conn.respond(500, "The test handler sent no response\n");
      if (state.closed || state.failed || state.closeAfter || !req.keep_alive() || !state.usable()) break;
    }
    // Leave the registry before the fd number is released by the stream's destructor.
    std::lock_guard guard(mu);
    fds.erase(fd);
  }
}

}  // namespace vorix::testing
