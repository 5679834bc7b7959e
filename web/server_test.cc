#include "web/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/support/raw_http.h"

namespace vorix::web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The future comes from std::async, so destroying it blocks until serve returns. A test must
// therefore call closeServer before this object goes out of scope, or it hangs.
struct running {
  std::shared_ptr<server> srv;
  std::future<result<void>> done;
  int port() const { return boundPort(*srv); }
};

running start(handler h, std::chrono::milliseconds headerTimeout = readHeaderTimeout,
              std::chrono::milliseconds writeStall = writeStallTimeout) {
  auto bound = bindServer("127.0.0.1", 0);
  EXPECT_TRUE(bound);
  limitWriteStall(**bound, writeStall);
  running r{*bound, {}};
  r.done = std::async(std::launch::async, [srv = r.srv, h, headerTimeout] { return serve(srv, h, headerTimeout); });
  return r;
}

// Echoes the decoded path, which lets a test tell which request a reply belongs to.
void hello(const incoming& req, reply& out) {
  out.fields.set(http::field::content_type, "text/plain");
  setBody(out, "hello " + req.sitePath);
}

// Reads until the peer closes; returns what arrived and how long it took.
std::pair<std::string, std::chrono::milliseconds> readToClose(tcp::socket& s) {
  auto began = std::chrono::steady_clock::now();
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  // A clean end of stream and a reset both set ec and end the loop, so callers can't tell them
  // apart here.
  while (!ec) {
    std::size_t n = s.read_some(net::buffer(buf), ec);
    got.append(buf, n);
  }
  return {got, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)};
}

TEST(Server, ManyKeepAliveClientsAtOnce) {
  auto r = start(hello);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      testing::rawClient client(r.port());
      for (int i = 0; i < 50; ++i) {
        // Every request has a distinct path, such as /c3/17, so a reply delivered to the wrong
        // connection or out of order isn't counted.
        std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        auto res = client.exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (res.ok && res.res.body() == "hello " + path) ++ok;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 16 * 50);
  closeServer(*r.srv);
  EXPECT_TRUE(r.done.get());
}

// Each burst ends with its connections gone, which has the free memory given back a second
// later, between the bursts; serving goes on as before.
TEST(Server, BurstsOfConnectionsComeAndGoWhileItKeepsServing) {
  auto r = start(hello);
  std::atomic<int> ok{0};
  constexpr int bursts = 3, width = 48;
  for (int b = 0; b < bursts; ++b) {
    std::vector<std::thread> clients;
    std::latch allAnswered(width);  // every connection of the burst is open at once
    for (int c = 0; c < width; ++c)
      clients.emplace_back([&, c] {
        testing::rawClient client(r.port());
        std::string path = "/b" + std::to_string(c);
        auto res = client.exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (res.ok && res.res.body() == "hello " + path) ++ok;
        allAnswered.arrive_and_wait();
      });
    for (auto& t : clients) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  EXPECT_EQ(ok, bursts * width);
  closeServer(*r.srv);
  EXPECT_TRUE(r.done.get());
}

TEST(Server, DecodesThePathAndTakesTheHostFromAnAbsoluteTarget) {
  std::promise<std::pair<std::string, std::string>> seen;
  auto r = start([&](const incoming& req, reply& out) {
    // A promise can be set only once, so the handler may run for the first request alone; the
    // malformed /%zz has to be answered with 400 before reaching it.
    seen.set_value({req.sitePath, req.hostName});
    setBody(out, "");
  });
  testing::request(r.port(), "GET", "http://127.0.0.1:9/a%20b/%C3%A9?q=%41", "ignored");
  auto [path, host] = seen.get_future().get();
  // %20 becomes a space and %C3%A9 the two bytes C3 A9, while everything from the question mark on
  // is dropped.
  EXPECT_EQ(path, "/a b/\xC3\xA9");
  EXPECT_EQ(host, "127.0.0.1:9");
  auto bad = testing::get(r.port(), "/%zz");
  EXPECT_EQ(bad.res.result_int(), 400);
  closeServer(*r.srv);
  r.done.get();
}

TEST(Server, AHeaderMustArriveInTimeButAKeptAliveConnectionMayWait) {
  auto r = start(hello, std::chrono::milliseconds(300));
  net::io_context io;
  tcp::socket silent(io), half(io);
  silent.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())});
  half.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())});
  net::write(half, net::buffer(std::string("GET / HTTP/1.1\r\nHost")));
  auto began = std::chrono::steady_clock::now();
  // Neither socket completes a header: one sends nothing, the other stops inside a field name.
  // Both must be closed without any reply bytes. The lower bound is 200 ms rather than 300 because
  // the clock starts after the connections were made.
  for (tcp::socket* s : {&silent, &half}) {
    EXPECT_EQ(readToClose(*s).first, "");
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  // Between requests on a kept-alive connection the wait has no limit.
  testing::rawClient kept(r.port());
  EXPECT_TRUE(kept.exchange("GET /one HTTP/1.1\r\nHost: x\r\n\r\n").ok);
  // Twice the 300 ms header limit, so a limit wrongly applied between requests would have closed
  // the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto late = kept.exchange("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(late.ok) << late.error;
  EXPECT_EQ(late.res.body(), "hello /late");
  closeServer(*r.srv);
  r.done.get();
}

TEST(Server, AcceptsLongHeadersAndSurvivesAPeerThatLeavesMidReply) {
  auto r = start([](const incoming& req, reply& out) {
    // 64 MiB is far more than socket buffers normally hold, so the server is still writing when
    // the client leaves.
    if (req.sitePath == "/big") return setBody(out, std::string(64 << 20, 'b'));
    hello(req, out);
  });
  auto cookie = testing::get(r.port(), "/c", "Cookie: " + std::string(9000, 'k') + "\r\n");
  EXPECT_EQ(cookie.res.result_int(), 200);
  {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())});
    net::write(s, net::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    char buf[1024];
    net::read(s, net::buffer(buf));
    // With a linger time of zero, closing the socket sends a reset instead of an orderly end, so
    // the server's pending write fails.
    s.set_option(net::socket_base::linger(true, 0));
  }  // closed with a reset while the server is still writing
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testing::get(r.port(), "/after").res.body(), "hello /after");
  closeServer(*r.srv);
  r.done.get();
}

TEST(Server, AReplyNobodyReadsEndsAtTheStallLimitAndLetsGoOfWhatItHolds) {
  using namespace std::chrono_literals;
  // Stands for a lock-table entry a reply keeps until it is sent. A flag under a mutex rather
  // than a timed mutex: ThreadSanitizer does not see the lock that try_lock_for takes and reports
  // its unlock.
  std::mutex mu;
  std::condition_variable released;
  bool held = false;
  auto r = start(
      [&](const incoming& req, reply& out) {
        if (req.sitePath == "/held") {
          std::lock_guard guard(mu);
          held = true;
          out.hold = std::shared_ptr<void>(nullptr, [&](void*) {
            std::lock_guard guard(mu);
            held = false;
            released.notify_all();
          });
          setBody(out, std::string(16 << 20, 'x'));
          return;
        }
        std::unique_lock lock(mu);
        setBody(out, released.wait_for(lock, 10s, [&] { return !held; }) ? "free" : "still held");
      },
      readHeaderTimeout, 500ms);
  testing::plainConnection stalled(r.port(), 64 * 1024);
  stalled.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(stalled.readUntil("\r\n\r\n", 5s).empty());
  auto asked = std::chrono::steady_clock::now();
  testing::rawClient next(r.port());
  auto got = next.exchange("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.res.body(), "free");
  EXPECT_LT(waited, 5s);
  // Closed with the rest of the reply unsent.
  auto rest = stalled.readUntilClosed(5s);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(rest.bytes.size(), std::size_t{16} << 20);
  closeServer(*r.srv);
}

TEST(Server, CloseEndsTheListenerAndEveryConnectionAtOnce) {
  std::promise<void> entered;
  auto r = start([&](const incoming& req, reply& out) {
    if (req.sitePath == "/stream") {
      entered.set_value();
      // A body that never ends: only closing the connection stops it.
      out.stream = [](char* buf, std::size_t size) -> result<std::size_t> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::fill_n(buf, std::min<std::size_t>(size, 1024), 'x');
        return std::min<std::size_t>(size, 1024);
      };
      return;
    }
    hello(req, out);
  });
  net::io_context io;
  tcp::socket idle(io), streaming(io);
  idle.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())});
  streaming.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())});
  net::write(streaming, net::buffer(std::string("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Waits until the handler has run, so the close hits a request in progress rather than one not
  // yet read.
  entered.get_future().wait();
  auto began = std::chrono::steady_clock::now();
  closeServer(*r.srv);
  EXPECT_TRUE(r.done.get());
  // These reads return only when the server drops the connection. The two-second bound is well
  // under the default ten-second header time-out, so the idle socket's end must come from
  // closeServer and not from that timer.
  readToClose(idle);
  readToClose(streaming);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())}, ec);
  EXPECT_TRUE(ec);
}

// Windows fails accept with WSAECONNRESET for a client that connects and resets before it is
// accepted; that and every other error about one connection, or a shortage that passes, must
// leave the server serving. (Asio's codes are the system's: WSA codes on Windows.)
TEST(Server, AnAcceptErrorAboutOneConnectionKeepsServing) {
  auto r = start(hello);
  const int passing[] = {
      net::error::connection_reset,
      net::error::connection_aborted,
      net::error::no_descriptors,
      net::error::no_buffer_space,
      net::error::interrupted,
      net::error::would_block,
#ifndef _WIN32
      EPROTO,
      ENFILE,
      ENETDOWN,
#endif
  };
  for (int code : passing) {
    failNextAccept(*r.srv, code);
    // The first request may be the one whose accept comes before the injected failure; by the
    // second the failure has been met.
    for (const char* path : {"/a", "/b"}) {
      auto res = testing::get(r.port(), path);
      ASSERT_TRUE(res.ok) << code << ": " << res.error;
      EXPECT_EQ(res.res.body(), std::string("hello ") + path);
    }
    EXPECT_EQ(r.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << code;
  }
  closeServer(*r.srv);
  EXPECT_TRUE(r.done.get());
}

TEST(Server, AFailureOfTheListenerEndsServingWithTheError) {
  for (int code : {static_cast<int>(net::error::bad_descriptor), static_cast<int>(net::error::not_socket)}) {
    auto r = start(hello);
    failNextAccept(*r.srv, code);
    // A connection gets the loop round when the failure was set while it waited in accept.
    if (r.done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      testing::plainConnection nudge(r.port());
      ASSERT_EQ(r.done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << code;
    }
    auto ended = r.done.get();
    ASSERT_FALSE(ended) << code;
    EXPECT_EQ(message(ended.error()), boost::system::error_code(code, net::error::get_system_category()).message());
    closeServer(*r.srv);
  }
}

// At the system's limit of threads a connection's thread cannot start: that one connection is
// closed unanswered and the server goes on serving, the next connection included.
TEST(Server, AConnectionWhoseThreadCannotStartIsClosedAndServingGoesOn) {
  auto r = start(hello);
  ASSERT_TRUE(testing::get(r.port(), "/before").ok);
  failNextThreadStart(*r.srv);
  net::io_context io;
  tcp::socket refused(io);
  refused.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(r.port())});
  boost::system::error_code ec;
  net::write(refused, net::buffer(std::string("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
  EXPECT_EQ(readToClose(refused).first, "");
  for (const char* path : {"/a", "/b"}) {
    auto res = testing::get(r.port(), path);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.res.body(), std::string("hello ") + path);
  }
  EXPECT_EQ(r.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  closeServer(*r.srv);
  EXPECT_TRUE(r.done.get());
}

// A close that comes before the loop's next accept has begun (here: before serving at all, as when
// a quit meets the loop while it starts a connection's thread) still ends serving at once: no
// accept after the close waits for a connection.
TEST(Server, AnAcceptBegunAfterTheCloseReturnsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    auto bound = bindServer("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    std::shared_ptr<server> srv = *bound;
    if (round % 2) {
      // A connection waiting to be accepted as well.
      testing::plainConnection waiting(boundPort(*srv));
      closeServer(*srv);
    } else {
      closeServer(*srv);
    }
    auto done = std::async(std::launch::async, [srv] { return serve(srv, hello); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(done.get());
  }
}

}  // namespace
}  // namespace vorix::web
