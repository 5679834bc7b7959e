#pragma once
// A plain HTTP/1.1 client for tests: sends exactly the bytes given, so tests can send odd
// methods, Host headers and absolute-form targets, and reads one response.
#include <string>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vorix::testing {

namespace http = boost::beast::http;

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

}  // namespace vorix::testing
