// The running program against hostile clients over raw sockets: oversized headers, range
// floods, descriptor exhaustion, bodies that never arrive, many distinct paths and request
// smuggling shapes. Each must leave the process serving.
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sys/resource.h>

#include "tests/e2e.h"

namespace vorix::testing {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Each test launches its own instance of the program on a port the system picks, sends it requests
// built as raw text, and checks statuses, closed connections or memory use. The fixture's start()
// writes a storage directory with a ten-byte and a 1 MiB file, launches the program on it and
// keeps the port, which the request helpers use. After the hostile traffic expectServing() asks
// for the page once more. DescriptorExhaustion differs in starting the program with a descriptor
// limit.
const std::string indexPage = "<!doctype html><html><head><title>x</title></head><body></body></html>";
constexpr std::size_t mebibyte = 1 << 20;

long long millisSince(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// The status codes of every response in raw bytes read from one connection.
std::vector<int> statuses(const std::string& bytes) {
  // The search runs over all bytes, bodies included, and needs the space after the code, so
  // "HTTP/1.1 200 OK" gives 200. An interim 100 counts as a response too.
  static const std::regex line(R"(HTTP/1\.[01] (\d{3}) )");
  std::vector<int> out;
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), line), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

std::string repeated(const std::string& piece, int times, const std::string& separator) {
  std::string out;
  // The separator goes between pieces only: "0-0" three times with "," gives "0-0,0-0,0-0", and
  // zero times gives an empty string.
  for (int i = 0; i < times; ++i) out += (i ? separator : "") + piece;
  return out;
}

// Lets this test process hold thousands of connections.
bool raiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < wanted) return false;
  // A process may raise its soft limit up to the hard one without privileges, so the whole hard
  // limit is taken, not only the number wanted.
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::optional<rlim_t> descriptorLimit = std::nullopt) {
    root_ = dir_.path() / "lib";
    installFrontend(root_, indexPage);
    writeFile(root_ / "frontend/ten.txt", "0123456789");
    writeFile(root_ / "frontend/mib.bin", std::string(mebibyte, 'm'));
    // Port 0 lets the system choose a free port, so the real one has to be read back from the
    // program after it is ready.
    std::vector<std::string> args{"--storage", root_.string(), "--listen", "127.0.0.1:0", "--no-open"};
    prog_ = std::make_unique<program>(executable, args, dir_.path(), descriptorLimit);
    ASSERT_TRUE(prog_->waitReady()) << prog_->err();
    port_ = prog_->port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // extra must hold whole lines, each ended by CRLF, because the blank line that ends the header
  // follows it directly. Host is already present, so a Host line in extra is a second one.
  std::string head(const std::string& method, const std::string& target, const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }
  std::string token() const {
    auto r = get(port_, "/");
    const std::string marker = "window.__VORIX_DESKTOP__={\"token\":\"";
    auto at = r.res.body().find(marker);
    // A page without the marker gives an empty string, so callers must check for 64 characters
    // before using the result.
    return at == std::string::npos ? "" : r.res.body().substr(at + marker.size(), 64);
  }
  // The process is still there and a new connection is served.
  void expectServing() {
    EXPECT_FALSE(prog_->exited()) << prog_->err();
    auto r = get(port_, "/");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.result_int(), 200);
  }

  tempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<program> prog_;
  int port_ = 0;
};

TEST_F(HostileClients, HeaderFieldsTooLargeGet431AndTheConnectionCloses) {
  // Cookies for 127.0.0.1 are shared by every local port, so a browser may send many of them.
  const std::string crumb = "c=" + std::string(3900, 'k');
  struct row {
    std::string name, fields;
    unsigned status;
  };
  for (const auto& r : std::vector<row>{
           {"a value of 65,534 bytes", "X-A: " + std::string(65534, 'a') + "\r\n", 431},
           {"a value of almost 1 MiB", "X-A: " + std::string(mebibyte - 4096, 'a') + "\r\n", 431},
           {"a name of 65,534 bytes", std::string(65534, 'n') + ": v\r\n", 431},
           {"one Cookie of 70 KB", "Cookie: " + repeated(crumb, 18, "; ") + "\r\n", 431},
           {"a block over 1 MiB of Cookie lines", repeated("Cookie: " + crumb + "\r\n", 300, ""), 431},
           // Each field fits and the block is well within its limit: served.
           {"18 Cookie lines of 3.9 KB", repeated("Cookie: " + crumb + "\r\n", 18, ""), 200},
           {"a value of 65,000 bytes", "X-A: " + std::string(65000, 'a') + "\r\n", 200},
           // The exact limit, which the README states: 65,533 bytes for a name and for a value.
           {"a value of 65,533 bytes", "X-A: " + std::string(65533, 'a') + "\r\n", 200},
           {"a long name with a value of 65,533 bytes", std::string(1000, 'n') + ": " + std::string(65533, 'a') + "\r\n",
            200},
           {"a name and a value of 65,533 bytes each", std::string(65533, 'n') + ": " + std::string(65533, 'a') + "\r\n",
            200},
           {"a long name with a value of 65,534 bytes", std::string(1000, 'n') + ": " + std::string(65534, 'a') + "\r\n",
            431},
       }) {
    SCOPED_TRACE(r.name);
    plainConnection c(port_);
    ASSERT_TRUE(c.connected());
    c.send(head("GET", "/ten.txt", r.fields));
    auto res = c.readResponse(5s);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.res.result_int(), r.status);
    if (r.status == 431) {
      EXPECT_EQ(res.res.body(), "Request Header Fields Too Large\n");
      // Refused before the gate ran, and still not to be framed.
      EXPECT_EQ(res.res["X-Frame-Options"], "DENY");
      EXPECT_EQ(res.res["Content-Security-Policy"], "frame-ancestors 'none'");
      EXPECT_TRUE(c.readUntilClosed(5s).closed);
    } else {
      EXPECT_EQ(res.res.body(), "0123456789");
    }
    expectServing();
  }
}

TEST_F(HostileClients, MoreThanAHundredRangesGetTheWholeFile) {
  // spread(3) gives "0-0,2-2,4-4": the one-byte gaps keep neighbours from touching, so they cannot
  // be joined into fewer ranges.
  auto spread = [](int n) {  // n disjoint one-byte ranges
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return out;
  };
  struct row {
    std::string name, ranges;
    unsigned status;
  };
  // 100 and 101 lie on either side of the limit; above it the file is sent whole with 200. The
  // 10,000-range value is 40,005 bytes with its prefix, below a field size that the header test
  // expects to be accepted, so the range count decides here and not the header limit.
  for (const auto& r : std::vector<row>{{"10,000 ranges", repeated("0-0", 10000, ","), 200},
                                        {"101 ranges", spread(101), 200},
                                        {"100 ranges", spread(100), 206},
                                        {"2 ranges", spread(2), 206}}) {
    SCOPED_TRACE(r.name);
    auto res = get(port_, "/mib.bin", "Range: bytes=" + r.ranges + "\r\n");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.res.result_int(), r.status);
    if (r.status == 200) {
      EXPECT_EQ(res.res.body().size(), mebibyte);
    } else {
      EXPECT_TRUE(res.res[http::field::content_type].starts_with("multipart/byteranges; boundary="));
      EXPECT_LT(res.res.body().size(), 64u * 1024);
    }
  }
  expectServing();
}

// The limit must stay below the number of idle connections the test opens, or the program never
// has to close one.
class DescriptorExhaustion : public HostileClients {
 protected:
  void SetUp() override { start(limit); }
  static constexpr rlim_t limit = 2048;
};

TEST_F(DescriptorExhaustion, IdleConnectionsGiveWayOldestFirstAndANewRequestIsServed) {
  constexpr int idle = 3000;
  if (!raiseOwnDescriptorLimit(idle + 512)) GTEST_SKIP() << "this process may not hold " << idle << " connections";
  const auto before = figuresOf(prog_->pid());

  // Each connection makes one keep-alive request and then stays idle.
  std::vector<plainConnection> conns;
  conns.reserve(idle);
  long long slowest = 0;
  int unanswered = 0, firstUnanswered = -1;
  const auto flood = clock_type::now();
  for (int i = 0; i < idle && unanswered < 5 && millisSince(flood) < 60'000; ++i) {
    conns.emplace_back(port_);
    auto sent = clock_type::now();
    auto r = conns.back().send(head("GET", "/ten.txt")) ? conns.back().readResponse(2s) : httpResult{};
    slowest = std::max(slowest, millisSince(sent));
    if (!r.ok || r.res.body() != "0123456789") {
      if (unanswered++ == 0) firstUnanswered = i;
    }
  }
  ASSERT_EQ(unanswered, 0) << "not answered within 2 s from connection #" << firstUnanswered << " on; "
                           << figuresOf(prog_->pid());
  ASSERT_EQ(conns.size(), static_cast<std::size_t>(idle)) << "the flood ran out of time";
  const auto during = figuresOf(prog_->pid());

  auto asked = clock_type::now();
  plainConnection fresh(port_);
  ASSERT_TRUE(fresh.connected());
  fresh.send(head("GET", "/ten.txt"));
  auto r = fresh.readResponse(2s);
  const long long answeredIn = millisSince(asked);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.res.body(), "0123456789");
  EXPECT_LT(answeredIn, 2000);

  // Oldest first: the connections found closed are the earliest ones, with none still open among them.
  std::this_thread::sleep_for(200ms);
  int closed = 0, firstOpen = -1, closedAfterOpen = 0;
  for (int i = 0; i < idle; ++i) {
    if (conns[i].peerClosed()) {
      ++closed;
      if (firstOpen >= 0) ++closedAfterOpen;
    } else if (firstOpen < 0) {
      firstOpen = i;
    }
  }
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(conns.front().peerClosed());
  EXPECT_FALSE(conns.back().peerClosed());
  EXPECT_EQ(closedAfterOpen, 0) << "first open connection: " << firstOpen;

  conns.push_back(std::move(fresh));
  conns.clear();
  std::this_thread::sleep_for(2s);
  const auto after = figuresOf(prog_->pid());
  expectServing();
  std::cout << "descriptor limit " << limit << ", " << idle << " idle connections\n"
            << "  before: " << before << "\n  during: " << during << "\n  after:  " << after << "\n"
            << "  slowest answer during the flood " << slowest << " ms; new request answered in " << answeredIn << " ms\n"
            << "  closed by the program: " << closed << " (first still open: #" << firstOpen << ")\n";
}

// The program with its write stall limit shortened through its hidden setting for tests.
class StalledReaders : public HostileClients {
 protected:
  static constexpr auto stallLimit = 2s;
  static constexpr std::size_t bigSize = 16 * mebibyte;
  void SetUp() override {
    ::setenv("VORIX_TEST_WRITE_STALL_MS", std::to_string(std::chrono::milliseconds(stallLimit).count()).c_str(), 1);
    start();
    ::unsetenv("VORIX_TEST_WRITE_STALL_MS");
    // Far more than the socket buffers of both ends hold, so a client that reads nothing stalls.
    writeFile(root_ / "frontend/big.bin", std::string(bigSize, 'b'));
  }
  // A small receive buffer keeps what the kernel holds for a client that does not read small.
  static constexpr int smallBuffer = 64 * 1024;
};

TEST_F(StalledReaders, AClientThatStopsReadingIsClosedAtTheLimitAndGivesBackItsThread) {
  const auto before = figuresOf(prog_->pid());
  constexpr int count = 16;
  std::vector<plainConnection> conns;
  for (int i = 0; i < count; ++i) {
    conns.emplace_back(port_, smallBuffer);
    ASSERT_TRUE(conns.back().send(head("GET", "/big.bin")));
  }
  const auto sent = clock_type::now();
  // Every reply has begun (so every connection has its thread) before anything is counted.
  for (auto& c : conns) ASSERT_TRUE(c.readUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 200 OK\r\n"));
  const auto during = figuresOf(prog_->pid());
  // Each is closed once nothing has left for the limit; waiting for the first shows when.
  long long closedAfter = -1;
  while (millisSince(sent) < 20'000) {
    if (std::all_of(conns.begin(), conns.end(), [](plainConnection& c) { return c.peerClosed(); })) {
      closedAfter = millisSince(sent);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(closedAfter, 0) << "stalled readers still open after 20 s; " << figuresOf(prog_->pid());
  EXPECT_GE(closedAfter, std::chrono::milliseconds(stallLimit).count());
  EXPECT_LE(closedAfter, std::chrono::milliseconds(stallLimit + 4s).count());
  // The threads end and release their descriptors right after the close; a loaded machine may
  // take a moment to run them.
  auto after = figuresOf(prog_->pid());
  for (int i = 0; i < 100 && (after.threads > before.threads + 1 || after.descriptors > before.descriptors + 1); ++i) {
    std::this_thread::sleep_for(50ms);
    after = figuresOf(prog_->pid());
  }
  EXPECT_GE(during.threads, before.threads + count);
  EXPECT_LE(after.threads, before.threads + 1) << "before: " << before << "; after: " << after;
  EXPECT_LE(after.descriptors, before.descriptors + 1) << "before: " << before << "; after: " << after;
  std::cout << count << " readers that stopped reading, limit " << std::chrono::milliseconds(stallLimit).count()
            << " ms: all closed " << closedAfter << " ms after their requests\n  before: " << before
            << "\n  during: " << during << "\n  after:  " << after << "\n";
  expectServing();
}

TEST_F(StalledReaders, ASlowReaderThatKeepsReadingIsNeverCutOff) {
  plainConnection c(port_, smallBuffer);
  ASSERT_TRUE(c.send(head("GET", "/big.bin")));
  auto header = c.readUntil("\r\n\r\n", 5s);
  ASSERT_TRUE(header.starts_with("HTTP/1.1 200 OK\r\n")) << header;
  const auto began = clock_type::now();
  std::size_t got = 0;
  // About 2.6 MB/s: the whole body takes several times the limit, no pause comes near it.
  while (got < bigSize) {
    std::size_t n = c.drain(std::min<std::size_t>(bigSize - got, 64 * 1024), 5s);
    if (n == 0) break;
    got += n;
    std::this_thread::sleep_for(25ms);
  }
  const long long took = millisSince(began);
  EXPECT_EQ(got, bigSize) << "cut off after " << took << " ms";
  EXPECT_GT(took, 2 * std::chrono::milliseconds(stallLimit).count());
  EXPECT_FALSE(c.peerClosed());
  std::cout << "slow reader: " << got << " bytes in " << took << " ms with a stall limit of "
            << std::chrono::milliseconds(stallLimit).count() << " ms\n";
  expectServing();
}

TEST_F(HostileClients, BodiesThatNeverArriveAreNotWaitedFor) {
  struct shape {
    std::string name, request;
    int status;
  };
  // Each request promises more body than it sends: 3 of 100,000 bytes, 3 of a 16-byte chunk
  // (hexadecimal 10), or none of 10. The expected status depends on the method alone, so the
  // program can answer without the body.
  const std::vector<shape> shapes{
      {"GET with a short Content-Length body", head("GET", "/ten.txt", "Content-Length: 100000\r\n") + "abc", 200},
      {"POST with a short Content-Length body", head("POST", "/ten.txt", "Content-Length: 100000\r\n") + "abc", 405},
      {"GET with a chunked body cut short", head("GET", "/ten.txt", "Transfer-Encoding: chunked\r\n") + "10\r\nabc", 200},
      {"POST with a chunked body cut short", head("POST", "/ten.txt", "Transfer-Encoding: chunked\r\n") + "10\r\nabc", 405},
      {"GET expecting 100-continue", head("GET", "/ten.txt", "Expect: 100-continue\r\nContent-Length: 10\r\n"), 200},
  };
  constexpr int count = 200;
  std::vector<plainConnection> conns;
  for (int i = 0; i < count; ++i) {
    conns.emplace_back(port_);
    conns.back().send(shapes[i % shapes.size()].request);
  }
  // All at once: a program that waits for the bodies holds every one of them.
  const auto deadline = clock_type::now() + 5s;
  std::map<std::string, int> failures;
  for (int i = 0; i < count; ++i) {
    const auto& s = shapes[i % shapes.size()];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    // All connections share one deadline. If it passed 300 ms ago, left is -300 and becomes 1 ms,
    // so a reply that has already arrived can still be read.
    auto got = conns[i].readUntilClosed(std::max(left, 1ms));
    auto seen = statuses(got.bytes);
    bool replied = std::find(seen.begin(), seen.end(), s.status) != seen.end();
    if (!replied || !got.closed) failures[s.name + (replied ? ": not closed" : ": no reply")]++;
  }
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  std::cout << count << " connections with bodies that never arrive; program after them: " << figuresOf(prog_->pid()) << "\n";
  expectServing();
}

TEST_F(HostileClients, TheControlPathContinuesAndGivesUpOnAMissingBody) {
  const std::string t = token();
  ASSERT_EQ(t.size(), 64u);
  const std::string control = "X-Vorix-Token: " + t + "\r\nContent-Type: application/json\r\n";

  // A body that comes after "100 Continue" is read at once (an invalid one, so nothing starts).
  plainConnection prompt(port_);
  prompt.send(head("POST", "/_vorix/desktop", control + "Expect: 100-continue\r\nContent-Length: 1\r\n"));
  EXPECT_TRUE(prompt.readUntil("\r\n\r\n", 3s).starts_with("HTTP/1.1 100 Continue\r\n"));
  prompt.send("x");
  // The byte "x" is not valid JSON and gets the same 400 as a body that never comes. The 5 s limit
  // here, below the 9 s minimum further down, tells the two cases apart.
  auto quick = prompt.readResponse(5s);
  ASSERT_TRUE(quick.ok) << quick.error;
  EXPECT_EQ(quick.res.result_int(), 400);
  EXPECT_EQ(quick.res.body(), "Invalid action\n");

  // Bodies that never come, with and without the Expect, wait side by side.
  plainConnection expecting(port_), plain(port_);
  const auto sent = clock_type::now();
  expecting.send(head("POST", "/_vorix/desktop", control + "Expect: 100-continue\r\nContent-Length: 20\r\n"));
  plain.send(head("POST", "/_vorix/desktop", control + "Content-Length: 20\r\n") + "{\"a");
  EXPECT_TRUE(expecting.readUntil("\r\n\r\n", 3s).starts_with("HTTP/1.1 100 Continue\r\n"));
  // Both requests went out at about the same time and must each be answered 9 to 15 s later.
  // Handled one after the other, the second would take at least 18 s and fail. The 20 s read limit
  // is above the upper bound, so an answer that is somewhat late is reported as late, not as
  // missing.
  for (auto* c : {&expecting, &plain}) {
    auto r = c->readResponse(20s);
    const long long waited = millisSince(sent);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.result_int(), 400);
    EXPECT_EQ(r.res.body(), "Invalid action\n");
    EXPECT_GE(waited, 9000);
    EXPECT_LE(waited, 15000);
    std::cout << "control body that never came answered after " << waited << " ms\n";
  }
  expectServing();
}

TEST_F(HostileClients, DistinctPathsLeaveMemoryFlat) {
  // Long enough that a table keeping every path would grow by well over the bound.
  const std::string stem = "/data/x/" + std::string(48 * 1024, 'p') + "-";
  // 900 paths follow the warm-up figure. Kept in memory, each would take over 48 KiB, together
  // more than 43,200 KiB against a bound of 20,480 KiB.
  constexpr int total = 1000, warm = 100;
  processFigures afterWarm;
  const auto begin = clock_type::now();
  int answered = 0;
  for (int i = 0; i < total && millisSince(begin) < 120'000; ++i) {
    if (get(port_, stem + std::to_string(i) + ".json").ok) ++answered;
    if (i + 1 == warm) afterWarm = figuresOf(prog_->pid());
  }
  const auto after = figuresOf(prog_->pid());
  EXPECT_EQ(answered, total);
  EXPECT_LT(after.rssKiB - afterWarm.rssKiB, 20 * 1024);
  // The longest index has three digits and ".json" five characters, hence 8 more bytes.
  std::cout << total << " distinct paths of " << stem.size() + 8 << " bytes in " << millisSince(begin) << " ms\n"
            << "  after " << warm << ": " << afterWarm << "\n  after " << total << ": " << after << "\n";
  expectServing();
}

TEST_F(HostileClients, SmugglingShapes) {
  struct row {
    std::string name, fields, body;
    int status;
    bool onlyOne;  // the connection closes after this reply, so the pipelined request is not read
  };
  const std::string next = head("GET", "/ten.txt", "Connection: close\r\n");
  const std::string other = "Host: 127.0.0.1:1\r\n";
  for (const auto& r : std::vector<row>{
           {"two equal Host headers", "Host: " + host() + "\r\n", "", 400, false},
           {"a second, different Host header", other, "", 400, false},
           {"Transfer-Encoding: gzip", "Transfer-Encoding: gzip\r\n", "", 501, true},
           {"Transfer-Encoding: chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n", 501, true},
           {"Transfer-Encoding: gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", 501, true},
           {"a whole chunked body on GET", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", 200, false},
       }) {
    SCOPED_TRACE(r.name);
    plainConnection c(port_);
    c.send(head("GET", "/ten.txt", r.fields) + r.body + next);
    auto got = c.readUntilClosed(5s);
    auto seen = statuses(got.bytes);
    ASSERT_FALSE(seen.empty()) << got.bytes;
    EXPECT_EQ(seen.front(), r.status);
    if (r.onlyOne) {
      EXPECT_EQ(seen.size(), 1u) << got.bytes;
      EXPECT_TRUE(got.closed);
    }
    if (r.status == 200) {
      EXPECT_EQ(seen, std::vector<int>(seen.size(), 200)) << "body bytes were read as a request";
    }
  }
  // A different Host first: still two Host headers.
  auto first = request(port_, "GET", "/ten.txt", "127.0.0.1:1", "Host: " + host() + "\r\n");
  EXPECT_EQ(first.res.result_int(), 400);
  expectServing();
}

}  // namespace
}  // namespace vorix::testing
