#pragma once
// A plain HTTP/1.1 client for tests: sends exactly the bytes given, so tests can send odd
// methods, Host headers and absolute-form targets, and reads one response.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vorix::testing {

namespace http = boost::beast::http;

// The few socket calls plainConnection makes, on either system.
#ifdef _WIN32
using socketHandle = SOCKET;
inline constexpr socketHandle noSocket = INVALID_SOCKET;
inline socketHandle newSocket() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
inline void closeSocket(socketHandle s) { ::closesocket(s); }
inline int pollOne(socketHandle s, short events, int timeoutMs, short& revents) {
  WSAPOLLFD p{s, events, 0};
  int n = ::WSAPoll(&p, 1, timeoutMs);
  revents = p.revents;
  return n;
}
inline constexpr short pollIn = POLLRDNORM, askHangUp = 0, hangUp = POLLHUP | POLLERR;
inline constexpr int noSignal = 0;
#else
using socketHandle = int;
inline constexpr socketHandle noSocket = -1;
inline socketHandle newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void closeSocket(socketHandle s) { ::close(s); }
inline int pollOne(socketHandle s, short events, int timeoutMs, short& revents) {
  pollfd p{s, events, 0};
  int n = ::poll(&p, 1, timeoutMs);
  revents = p.revents;
  return n;
}
inline constexpr short pollIn = POLLIN, askHangUp = POLLRDHUP, hangUp = POLLRDHUP | POLLHUP | POLLERR;
inline constexpr int noSignal = MSG_NOSIGNAL;
#endif

struct httpResult {
  bool ok = false;
  http::response<http::string_body> res;
  std::string error;
};

class rawClient {
 public:
  explicit rawClient(int port) : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  // Sends the request text and reads one response (no body expected when head is true).
  httpResult exchange(const std::string& request, bool head = false) {
    httpResult r;
    boost::system::error_code ec;
    boost::asio::write(sock_, boost::asio::buffer(request), ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 32);
    parser.skip(head);
    http::read(sock_, buffer_, parser, ec);
    if (ec) {
      r.error = ec.message();
      return r;
    }
    r.res = parser.release();
    r.ok = true;
    return r;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// One request on a new connection: method, target, Host, extra header lines ("Name: v\r\n").
inline httpResult request(int port, const std::string& method, const std::string& target, const std::string& host,
                          const std::string& extra = "") {
  rawClient c(port);
  if (!c.connected()) return {false, {}, "connect failed"};
  return c.exchange(method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n", method == "HEAD");
}

inline httpResult get(int port, const std::string& target, const std::string& extra = "") {
  return request(port, "GET", target, "127.0.0.1:" + std::to_string(port), extra);
}

// A connection on a bare descriptor, cheap enough to hold thousands of at once: sends bytes as
// given and reads with time limits.
class plainConnection {
 public:
  using clock = std::chrono::steady_clock;

  // A receiveBuffer other than 0 sets the socket's receive buffer (bytes) before it connects.
  explicit plainConnection(int port, int receiveBuffer = 0) : fd_(newSocket()) {
    if (fd_ == noSocket) return;
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeSocket(fd_);
      fd_ = noSocket;
    }
  }
  ~plainConnection() {
    if (fd_ != noSocket) closeSocket(fd_);
  }
  plainConnection(plainConnection&& o) noexcept : fd_(std::exchange(o.fd_, noSocket)), pending_(std::move(o.pending_)) {}
  plainConnection(const plainConnection&) = delete;
  plainConnection& operator=(const plainConnection&) = delete;

  bool connected() const { return fd_ != noSocket; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), noSignal);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything that arrives until the peer closes (or resets) the connection or the time runs
  // out; closed tells which.
  struct received {
    std::string bytes;
    bool closed = false;
  };
  received readUntilClosed(std::chrono::milliseconds limit) {
    received r{std::exchange(pending_, {}), false};
    auto end = clock::now() + limit;
    while (!r.closed && readSome(r.bytes, end, r.closed)) {
    }
    return r;
  }

  // Bytes up to and including the first occurrence of text; what follows is kept for later
  // reads. Empty when it did not arrive in time.
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit) {
    auto end = clock::now() + limit;
    bool closed = false;
    while (pending_.find(text) == std::string::npos)
      if (closed || !readSome(pending_, end, closed)) return {};
    auto cut = pending_.find(text) + text.size();
    std::string head = pending_.substr(0, cut);
    pending_.erase(0, cut);
    return head;
  }

  // One whole response; ok is false when none arrived within the limit.
  httpResult readResponse(std::chrono::milliseconds limit, bool head = false) {
    httpResult r;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 32);
    parser.skip(head);
    auto end = clock::now() + limit;
    bool closed = false;
    while (true) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        auto used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) {
          r.error = ec.message();
          return r;
        }
        if (parser.is_done()) break;
        if (used > 0 && !pending_.empty()) continue;
      }
      if (closed) {
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) {
          r.error = "closed before a whole response";
          return r;
        }
        break;
      }
      if (!readSome(pending_, end, closed)) {
        r.error = "no response in time";
        return r;
      }
    }
    r.res = parser.release();
    r.ok = true;
    return r;
  }

  // Reads and drops up to size bytes, waiting at most limit; how many arrived, 0 once closed.
  std::size_t drain(std::size_t size, std::chrono::milliseconds limit) {
    std::string got = std::exchange(pending_, {});
    bool closed = false;
    auto end = clock::now() + limit;
    while (got.size() < size && !closed && readSome(got, end, closed)) {
    }
    if (got.size() > size) pending_ = got.substr(size);
    return std::min(got.size(), size);
  }

  // True when the peer has closed or reset the connection; looks without waiting or consuming.
  bool peerClosed() {
    short revents = 0;
    if (pollOne(fd_, pollIn | askHangUp, 0, revents) <= 0) return false;
    if (revents & hangUp) return true;
    // Readable: the peek cannot block.
    char c;
    auto n = ::recv(fd_, &c, 1, MSG_PEEK);
    return n <= 0;
  }

 private:
  // Appends what one read gives; false when nothing came before end. EOF and a reset set closed.
  bool readSome(std::string& into, clock::time_point end, bool& closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0) return false;
    short revents = 0;
    if (pollOne(fd_, pollIn, static_cast<int>(left), revents) <= 0) return false;
    char buf[64 * 1024];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return true;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  socketHandle fd_ = noSocket;
  std::string pending_;
};

}  // namespace vorix::testing
