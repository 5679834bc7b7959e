/*
 * Exercises the fetch functions against live servers on the loopback interface and checks status,
 * headers, body bytes and the exact error words. Most tests share a fixture: a test registers
 * handlers by request path, fetches through one client and one context, then compares what arrived
 * with the origin's own counts of requests and connections. Handlers run beside the test, so the
 * route table is locked and values they hand back are atomic or guarded. A second group puts nginx
 * in front, for compression, ranges and HTTP/2, and reads its access log to learn which connection
 * carried which request. Timing checks use wide upper bounds and slightly reduced lower ones, so a
 * loaded machine does not upset them.
 */
#include "transfer/remote.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/nginx_site.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_origin.h"

namespace vorix {
namespace {

using namespace std::chrono_literals;
using testing::originConnection;
using testing::originRequest;
using clock = std::chrono::steady_clock;

// The words every reach failure starts with. Tests compare just this much when the cause behind it
// comes from the transport library or the system and may be worded differently.
constexpr std::string_view reachPrefix = "Cannot reach Sollaran Vorix. Saved files remain available: ";

// Wine's ntdll names its version; Windows' has no such entry.
bool underWine() {
#ifdef _WIN32
  // GetProcAddress gives null for a name the module does not export, so the lookup itself is the
  // answer and nothing is called.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Whole milliseconds, rounded down. The steady clock keeps a wall clock adjustment during a test
// from spoiling the measurement.
long long msSince(clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
}

// Reads until readBody reports 0 bytes, which marks the end of the body. On an error the bytes
// gathered so far are dropped and only the error comes back, so a test that wants a partial body
// must call readBody itself. The piece size bounds a single read, and the body is left for the
// caller to close.
result<std::string> readAll(response& r, std::size_t piece = 65536) {
  std::string out, buf(piece, '\0');
  for (;;) {
    auto n = readBody(r, buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Bytes that do not compress to nothing and show any misplaced piece.
std::string pattern(std::size_t size) {
  // A fixed seed gives the same text on each call, and the unsigned arithmetic wraps at 32 bits by
  // design. The letter comes from the upper 16 bits: the first step makes x 3554416254, whose
  // upper half is 54236, and 54236 % 26 = 0 gives 'a'.
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// An origin with a route per raw request path, a client that trusts the test CA, and a fresh
// context per test.
class remoteTest : public ::testing::Test {
 protected:
  using handlerPtr = std::shared_ptr<const testing::originHandler>;

  // The origin is given one handler that looks the route up again for each request, so a test may
  // add or replace routes while the origin is running. The shared pointer returned by handlerFor
  // lives until the call ends, which keeps a handler alive even if its route is replaced
  // meanwhile.
  remoteTest()
      : origin_([this](const originRequest& r, originConnection& c) { (*handlerFor(r.path))(r, c); }),
        client_(newHttpClient({testing::testCaFile()})),
        ctx_(newContext()) {}

  // Replaces the handler of a path that already has one; several tests rely on this to serve a
  // different answer from the same path in each turn of a loop.
  void route(std::string path, testing::originHandler h) {
    std::lock_guard guard(mu_);
    routes_[std::move(path)] = std::make_shared<const testing::originHandler>(std::move(h));
  }
  // Returns a shared pointer rather than running the handler here, so the lock is released first.
  // A handler that sleeps for seconds would otherwise block the lookup of every other request. An
  // unregistered path answers 404.
  handlerPtr handlerFor(const std::string& path) {
    std::lock_guard guard(mu_);
    auto it = routes_.find(path);
    if (it != routes_.end()) return it->second;
    return std::make_shared<const testing::originHandler>(
        [](const originRequest&, originConnection& c) { c.respond(404, "not here\n"); });
  }
  // The body sits behind a shared pointer so that copying the handler copies a pointer and not the
  // text, which matters for the documents of 64 MiB.
  void serve(std::string path, std::string body, std::string type) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    route(std::move(path), [shared, type = std::move(type)](const originRequest&, originConnection& c) {
      c.respond(200, {{"Content-Type", type}}, *shared);
    });
  }

  std::string source() const { return origin_.url(); }
  // Uses the fixture's context, which stays cancelled once a test cancels it. Anything fetched
  // after that needs a context of its own.
  result<response> get(std::string_view sitePath) { return remote(*client_, source(), *ctx_, sitePath); }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // origin goes before the route table and the mutex that its handler uses, and the client goes
  // before the origin.
  std::mutex mu_;
  std::map<std::string, handlerPtr> routes_;
  testing::testOrigin origin_;
  std::shared_ptr<httpClient> client_;
  contextPtr ctx_;
};

// Checks the policy alone, without a server. The count is of requests already sent, so the first
// redirect is judged with 1 and the fourth with 4; the fifth arrives with 5 and is refused.
TEST(redirectPolicy, allowsOnlyFourHopsOverHttpsOnTheSameHostAsWritten) {
  struct row {
    std::string_view source, target;
    int sent;
    bool allowed;
  };
  // Each row but the first few changes one thing from an allowed pair. The host that merely begins
  // with the source's host catches a prefix comparison, and the rows with ports show that a
  // missing port and a written 443 are not treated as equal.
  const row rows[] = {
      {"https://content.example", "https://content.example/a", 1, true},
      {"https://content.example", "https://content.example/a?x=1", 4, true},
      {"https://content.example", "https://content.example/a", 5, false},  // the fifth redirect
      {"https://content.example", "http://content.example/a", 1, false},
      {"https://content.example", "https://other.example/a", 1, false},
      {"https://content.example", "https://content.example:443/a", 1, false},  // port written
      {"https://content.example", "https://Content.example/a", 1, false},      // letter case counts
      {"https://content.example", "HTTPS://content.example/a", 1, true},       // in the host only
      {"https://content.example", "https://content.example.evil/a", 1, false},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/a", 1, true},
      {"https://127.0.0.1:8443", "https://127.0.0.1/a", 1, false},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8444/a", 1, false},
      {"https://content.example", "not a url", 1, false},
  };
  for (const auto& r : rows) {
    auto got = redirectPolicy(r.source, r.target, r.sent);
    EXPECT_EQ(got.has_value(), r.allowed) << r.source << " -> " << r.target << " sent " << r.sent;
    // Keyed on the actual result, not the expected one, so a refusal that should not have happened
    // has its message checked as well.
    if (!got) {
      EXPECT_EQ(message(got.error()), "Unexpected download redirect; saved files were kept");
    }
  }
}

TEST_F(remoteTest, followsFourRedirectsOnTheSourceHostAndRefusesTheFifth) {
  // /hop1 -> /hop2 -> ... ; /hopN for N > limit answers the file.
  auto chain = [this](int redirects) {
    // A chain of N redirects needs N + 1 routes: /data/hop1 to /data/hopN point one further, and
    // the one after them delivers the file.
    for (int i = 1; i <= redirects; ++i)
      route("/data/hop" + std::to_string(i), [i](const originRequest&, originConnection& c) {
        c.respond(302, {{"Location", "/data/hop" + std::to_string(i + 1)}}, "");
      });
    route("/data/hop" + std::to_string(redirects + 1), [](const originRequest& r, originConnection& c) {
      // Echoes the user agent of the request that reached the end of the chain, so the test can
      // read it from the response.
      c.respond(200, {{"Content-Type", "text/plain"}, {"X-Agent", r.header("User-Agent")}}, "arrived");
    });
  };

  chain(4);
  auto r = get("/data/hop1");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(headerValue(*r, "X-Agent"), "SollaranVorix-Desktop/1");  // the user agent on every hop
  EXPECT_EQ(readAll(*r).value(), "arrived");
  // Four redirects make five requests, the first one and one for each hop.
  EXPECT_EQ(origin_.requests(), 5);

  // The longer chain reuses the paths: /data/hop5 delivered the file a moment ago and now
  // redirects to /data/hop6.
  chain(5);
  auto refused = get("/data/hop1");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(isCancelled(refused.error()));
  // The quoted address is the target as the Location header wrote it, here a bare path, while the
  // policy judges the resolved address.
  EXPECT_EQ(message(refused.error()),
            std::string(reachPrefix) + "Get \"/data/hop6\": Unexpected download redirect; saved files were kept");
  EXPECT_EQ(origin_.requests("/data/hop6"), 0);
  // Five requests from the first chain and five for /data/hop1 to /data/hop5 of the second. The
  // refused hop adds none.
  EXPECT_EQ(origin_.requests(), 10);
}

TEST_F(remoteTest, refusesRedirectsLeavingHttpsOrTheHost) {
  std::string port = std::to_string(origin_.port());
  // The origin's own name and another name of the same server.
#ifdef _WIN32
  const std::string host = "localhost", other = "127.0.0.1";
#else
  const std::string host = "127.0.0.1", other = "localhost";
#endif
  const std::string locations[] = {
      "http://" + host + ":" + port + "/data/x",
      "https://" + other + ":" + port + "/data/x",  // same server, another host name
      "//" + other + ":" + port + "/data/x",        // scheme-relative, resolved before the check
      "https://" + host + "/data/x",                // the port is part of the host
  };
  // The start route is replaced for each location, and 301 stands in for the 302 of the chain
  // test, so both codes go through the policy.
  for (const auto& location : locations) {
    route("/data/start", [location](const originRequest&, originConnection& c) {
      c.respond(301, {{"Location", location}}, "moved");
    });
    auto r = get("/data/start");
    ASSERT_FALSE(r) << location;
    EXPECT_EQ(message(r.error()),
              std::string(reachPrefix) + "Get \"" + location + "\": Unexpected download redirect; saved files were kept");
  }
  // Some of these targets lead back to this very origin, so a redirect that was followed would
  // show up in its count. Zero means the refusal came before anything was sent to the target.
  EXPECT_EQ(origin_.requests("/data/x"), 0);
}

TEST_F(remoteTest, acceptsOnlyA200WhoseTypeFitsThePath) {
  struct row {
    std::string path;
    int status;
    std::string type;   // "" = no Content-Type header
    std::string error;  // "" = success
  };
  // Status is judged for every path, the type only for one ending in ".json". The 206 is refused
  // because get asks for no range; the JSON error with status 404 shows that a fitting type does
  // not make up for the status.
  const row rows[] = {
      {"/data/a.json", 200, "application/json; charset=utf-8", ""},
      {"/data/b.json", 200, "text/html", "Expected JSON for /data/b.json; saved files were kept"},
      {"/data/c.js", 200, "text/html", ""},
      {"/data/D.JSON", 200, "text/html", ""},  // the test is case-sensitive, so is the exemption
      {"/data/e.json", 200, "APPLICATION/JSON", "Expected JSON for /data/e.json; saved files were kept"},
      {"/data/f.json", 200, "", "Expected JSON for /data/f.json; saved files were kept"},
      {"/data/k.json", 200, "text/plain, application/json", ""},  // the whole first header value counts
      {"/data/g.json", 404, "application/json", "Cannot download /data/g.json (404); saved files were kept"},
      {"/data/h.bin", 206, "application/octet-stream", "Cannot download /data/h.bin (206); saved files were kept"},
      {"/data/i.bin", 304, "", "Cannot download /data/i.bin (304); saved files were kept"},
      {"/data/j.bin", 500, "text/plain", "Cannot download /data/j.bin (500); saved files were kept"},
  };
  for (const auto& row : rows) {
    route(row.path, [row](const originRequest&, originConnection& c) {
      testing::headerList h;
      if (!row.type.empty()) h.push_back({"Content-Type", row.type});
      // A 304 carries no body in HTTP, so the route sends none for it; stray bytes would upset the
      // framing of the connection that the following rows may reuse.
      c.respond(row.status, h, row.status == 304 ? "" : "{\"x\":1}");
    });
    auto r = get(row.path);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << row.path << ": " << message(r.error());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(readAll(*r).value(), "{\"x\":1}") << row.path;
    } else {
      ASSERT_FALSE(r) << row.path;
      EXPECT_EQ(message(r.error()), row.error);
    }
  }
}

TEST_F(remoteTest, requestsAPathWithASpaceEncodedAndNamesItPlain) {
  // The route is registered under the encoded form because the origin matches raw request paths.
  // The error message, meant for a reader, names the path as the caller gave it.
  route("/data/a%20b.json", [](const originRequest&, originConnection& c) { c.respond(404, "no\n"); });
  auto r = get("/data/a b.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(origin_.requests("/data/a%20b.json"), 1);
  EXPECT_EQ(message(r.error()), "Cannot download /data/a b.json (404); saved files were kept");
}

TEST_F(remoteTest, refusesAnUnsafePathWithoutSending) {
  // One path steps to the parent directory, one has a name beginning with a dot, and one lacks the
  // leading slash. The count after the loop shows that all three fail before a request goes out.
  for (std::string_view path : {"/data/../x", "/data/.hidden", "relative"}) {
    auto r = get(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(message(r.error()), "Invalid file path");
  }
  EXPECT_EQ(origin_.requests(), 0);
}

TEST_F(remoteTest, sendsOnlyHostUserAgentAndTheGzipOffer) {
  std::mutex mu;
  testing::headerList seen;
  route("/data/h.txt", [&](const originRequest& r, originConnection& c) {
    {
      // The lock covers only the copy and is released before the answer is sent. The headers are
      // stored before respond, so they are complete by the time get returns.
      std::lock_guard guard(mu);
      seen = r.headers;
    }
    c.respond(200, "ok");
  });
  auto r = get("/data/h.txt");
  ASSERT_TRUE(r) << message(r.error());
  std::map<std::string, std::string> byName;
  std::lock_guard guard(mu);
  for (auto& [n, v] : seen) byName[n] = v;
  // Comparing the whole map makes an additional header, such as a default Accept, fail the test.
  // The expected Host is the source without its scheme and so includes the port.
  EXPECT_EQ(byName, (std::map<std::string, std::string>{{"Host", source().substr(std::string_view("https://").size())},
                                                        {"User-Agent", "SollaranVorix-Desktop/1"},
                                                        {"Accept-Encoding", "gzip"}}));
}

TEST_F(remoteTest, decodesGzipAndOffersNoCodingOnARangedRequest) {
  // Half varied text and half one repeated letter, so both the literal and the repeating parts of
  // the decoder are used, and the result is far longer than one read of 65536 bytes.
  const std::string body = pattern(300000) + std::string(300000, 'z');
  const std::string packed = testing::gzipBytes(body);
  // Compresses whenever gzip is offered; a ranged request must not offer it.
  route("/data/big.css", [body, packed](const originRequest& r, originConnection& c) {
    if (r.header("Accept-Encoding").find("gzip") != std::string::npos)
      c.respond(200, {{"Content-Type", "text/css"}, {"Content-Encoding", "gzip"}}, packed);
    else c.respond(200, {{"Content-Type", "text/css"}, {"X-Plain", "1"}}, body);
  });
  auto r = get("/data/big.css");
  ASSERT_TRUE(r) << message(r.error());
  // The header still tells how the body travelled, although the bytes handed to the caller are
  // already decoded.
  EXPECT_EQ(headerValue(*r, "Content-Encoding"), "gzip");
  auto got = readAll(*r);
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_TRUE(*got == body);

  // Starts as true so that the check below also fails if the handler never ran to store its
  // finding.
  std::atomic<bool> offered{true};
  route("/data/map.pmtiles", [&offered, packed](const originRequest& r, originConnection& c) {
    offered = r.hasHeader("Accept-Encoding");
    // A server that compresses anyway: the bytes must arrive as sent, not decoded.
    c.respond(206, {{"Content-Range", "bytes 0-9/100"}, {"Content-Encoding", "gzip"}}, packed);
  });
  // Calls send directly, since remote can only ask for an open-ended range. The request therefore
  // has to bring its own user agent, and no status or type is judged on the way.
  fetchRequest req{source() + "/data/map.pmtiles", {{"Range", "bytes=0-9"}, {"User-Agent", userAgent}}, nullptr};
  auto ranged = send(*client_, *ctx_, req);
  ASSERT_TRUE(ranged) << message(ranged.error());
  EXPECT_FALSE(offered);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(headerValue(*ranged, "Content-Range"), "bytes 0-9/100");
  auto raw = readAll(*ranged);
  ASSERT_TRUE(raw);
  // The packed bytes are longer than the ten that Content-Range claims and still arrive whole: the
  // transport does not compare the two.
  EXPECT_TRUE(*raw == packed);
}

TEST_F(remoteTest, reportsTheFinalResponsesHeaders) {
  route("/data/early.txt", [](const originRequest&, originConnection& c) {
    // An interim response comes ahead of the real one on the same connection. Its Link header must
    // be gone from the result, which is what the empty lookup of "link" checks.
    c.sendRaw("HTTP/1.1 103 Early Hints\r\nLink: </x.css>; rel=preload\r\n\r\n");
    c.respond(200,
              {{"Content-Type", "text/plain"}, {"Cache-Control", " no-cache , no-store "}, {"X-Two", "a"}, {"x-two", "b"}},
              "body");
  });
  auto r = get("/data/early.txt");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(headerValue(*r, "link"), "");
  // Blanks around the value are removed while those inside it stay. The lookups also show that
  // names match without regard to letter case and that the first of two equal names wins.
  EXPECT_EQ(headerValue(*r, "cache-control"), "no-cache , no-store");
  EXPECT_EQ(headerValue(*r, "X-TWO"), "a");
  EXPECT_EQ(headerValue(*r, "Absent"), "");
  ASSERT_GE(r->headers.size(), 4u);
  EXPECT_EQ(r->headers[0].name, "Content-Type");
}

TEST_F(remoteTest, givesUpOnMissingHeadersAndAStalledBodyButNotOnASlowOne) {
  route("/data/late.txt", [](const originRequest&, originConnection& c) {
    c.sleep(2s);
    c.respond(200, "too late");
  });
  // This client waits 300 ms for response headers and lets a body stay silent for 500 ms. The
  // three parts of the test break the first limit, neither of them, and then the second.
  client_ = newHttpClient({testing::testCaFile(), 300ms, 500ms});
  auto started = clock::now();
  auto late = get("/data/late.txt");
  ASSERT_FALSE(late);
  EXPECT_FALSE(isCancelled(late.error()));
  EXPECT_EQ(message(late.error()).substr(0, reachPrefix.size()), reachPrefix);
  EXPECT_NE(message(late.error()).find("No response headers arrived within 300 ms"), std::string::npos)
      << message(late.error());
  // Ten milliseconds below the deadline, to allow for timer and clock rounding. The origin would
  // answer only after 2 s.
  EXPECT_GE(msSince(started), 290);

  // Headers at once, then a body over about a second: three times the header deadline.
  const std::string body = pattern(10000);
  route("/data/slow.txt", [body](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}});
    // Ten pieces of 1000 bytes, 100 ms apart, take about a second. Each gap is well below the 500
    // ms stall limit, so neither limit may end the transfer although it outlasts both.
    c.sendSlowly(body, 1000, 100ms);
  });
  started = clock::now();
  auto slow = get("/data/slow.txt");
  ASSERT_TRUE(slow) << message(slow.error());
  auto got = readAll(*slow);
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_TRUE(*got == body);
  EXPECT_GE(msSince(started), 850);

  // Headers and a first part, then nothing: the read fails at the stall limit as a body that
  // broke off, not as a cancellation.
  route("/data/stalled.txt", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", "100000"}});
    c.sendRaw("first part");
    c.sleep(5s);
  });
  auto stalled = get("/data/stalled.txt");
  ASSERT_TRUE(stalled) << message(stalled.error());
  // The clock starts again once the headers are in, so only the silent body is measured. The limit
  // is 500 ms and the origin sleeps for 5 s; a result below 3 s shows that the client ended the
  // wait and not the origin.
  started = clock::now();
  auto broken = readAll(*stalled);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(isCancelled(broken.error()));
  EXPECT_NE(message(broken.error()).find("no data arrived for 500 ms"), std::string::npos) << message(broken.error());
  EXPECT_GE(msSince(started), 450);
  EXPECT_LT(msSince(started), 3000);
}

TEST_F(remoteTest, cancellationEndsTheHeaderWaitAndBodyReadsPromptly) {
  route("/data/hang.txt", [](const originRequest&, originConnection& c) {
    c.sleep(10s);
    c.respond(200, "never");
  });
  route("/data/stall.txt", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", "1000000"}});
    c.sendRaw("first part");
    c.sleep(10s);
  });
  // Starts a thread that cancels the context after 200 ms, when the caller is already blocked. The
  // time is noted just before the cancellation, and both references must outlive the thread. The
  // caller reads the time only after joining, which makes the access free of a race.
  auto cancelLater = [](context& ctx, clock::time_point& at) {
    return std::thread([&ctx, &at] {
      std::this_thread::sleep_for(200ms);
      at = clock::now();
      cancel(ctx);
    });
  };

  clock::time_point cancelledAt;
  std::thread t = cancelLater(*ctx_, cancelledAt);
  auto waiting = get("/data/hang.txt");
  // Taken before the join, so that the measured delay is that of the fetch and not of the thread.
  auto returnedAt = clock::now();
  t.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(isCancelled(waiting.error()));
  EXPECT_EQ(message(waiting.error()).substr(0, reachPrefix.size()), reachPrefix);
  // Far below the origin's 10 s stall, with room for a loaded sanitizer build.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt).count(), 2000);

  // The fixture's context is cancelled for good by now, so the body part of the test needs a new
  // one.
  auto ctx = newContext();
  auto r = remote(*client_, source(), *ctx, "/data/stall.txt");
  ASSERT_TRUE(r) << message(r.error());
  char buf[64];
  // The buffer holds 64 bytes but only 10 have been sent. The read returns what is there instead
  // of waiting to fill the buffer; the next read is the one that blocks.
  auto first = readBody(*r, buf, sizeof buf);
  ASSERT_TRUE(first) << message(first.error());
  EXPECT_EQ(std::string(buf, *first), "first part");
  t = cancelLater(*ctx, cancelledAt);
  auto stopped = readBody(*r, buf, sizeof buf);
  returnedAt = clock::now();
  t.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
  EXPECT_EQ(message(stopped.error()).substr(0, reachPrefix.size()), reachPrefix);
  // Far below the origin's 10 s stall, with room for a loaded sanitizer build.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - cancelledAt).count(), 2000);
  auto again = readBody(*r, buf, sizeof buf);  // and every later read
  ASSERT_FALSE(again);
  EXPECT_TRUE(isCancelled(again.error()));
  closeBody(*r);
  // Closing a second time must be harmless, also for a body that ended in a cancellation.
  closeBody(*r);

  // An already cancelled context sends nothing that could succeed.
  auto late = remote(*client_, source(), *ctx, "/data/stall.txt");
  ASSERT_FALSE(late);
  EXPECT_TRUE(isCancelled(late.error()));
}

TEST_F(remoteTest, reportsABodyThatBreaksOff) {
  // Two ways for a body to end early: 500 of 1000 declared bytes, and a chunked body without its
  // closing chunk. The second has no length to compare with, so the missing end marker alone must
  // be noticed.
  route("/data/cut.bin", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Length", "1000"}});
    c.sendRaw(std::string(500, 'x'));
    c.close();
  });
  route("/data/cut-chunked.bin", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Transfer-Encoding", "chunked"}});
    c.sendChunk(std::string(500, 'x'));
    c.close();
  });
  route("/data/chunked.bin", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Transfer-Encoding", "chunked"}});
    c.sendChunk("abc");
    c.sendChunk(std::string(70000, 'd'));
    c.endChunks();
  });
  for (std::string_view path : {"/data/cut.bin", "/data/cut-chunked.bin"}) {
    auto r = get(path);
    // The headers are complete and valid, so the fetch itself succeeds. The break appears only
    // when the body is read.
    ASSERT_TRUE(r) << message(r.error());
    auto got = readAll(*r);
    ASSERT_FALSE(got) << path;
    EXPECT_FALSE(isCancelled(got.error()));
    EXPECT_EQ(message(got.error()).substr(0, reachPrefix.size()), reachPrefix);
    // The text must be longer than the prefix, which means that a cause follows it.
    EXPECT_GT(message(got.error()).size(), reachPrefix.size());
  }
  auto whole = get("/data/chunked.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(readAll(*whole).value(), "abc" + std::string(70000, 'd'));
}

TEST_F(remoteTest, deliversNoMoreThanTheDeclaredLength) {
  route("/data/long.bin", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Length", "10"}});
    // Eleven bytes against a declared ten; the "X" must not reach the caller.
    c.sendRaw("0123456789X");
  });
  auto r = get("/data/long.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(*r).value(), "0123456789");
}

// Bytes beyond Content-Length, sent with the body or a moment later, would be read as the next
// response on a reused connection ("Received HTTP/0.9 when not allowed").
TEST_F(remoteTest, neverReusesAConnectionThatSentMoreThanItsLength) {
  struct row {
    std::string name;
    std::chrono::milliseconds gap;  // before the excess bytes
  };
  const row rows[] = {{"excess with the body", 0ms}, {"excess after the body", 200ms}};
  serve("/data/good.txt", "good", "text/plain");
  for (const auto& r : rows) {
    route("/data/lie.txt", [&r](const originRequest&, originConnection& c) {
      c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", "10"}});
      c.sendRaw("0123456789");
      c.sleep(r.gap);
      c.sendRaw("HTTP-ish junk beyond the length\r\n\r\n");
    });
    auto lie = get("/data/lie.txt");
    ASSERT_TRUE(lie) << r.name << ": " << message(lie.error());
    EXPECT_EQ(readAll(*lie).value(), "0123456789") << r.name;
    closeBody(*lie);
    std::this_thread::sleep_for(r.gap + 200ms);  // the excess has arrived before the next request
    // Two requests, because the connection the first one leaves behind is a candidate for the
    // second and has to be fit for use too.
    for (int i = 0; i < 2; ++i) {
      auto next = get("/data/good.txt");
      ASSERT_TRUE(next) << r.name << ": " << message(next.error());
      auto body = readAll(*next);
      ASSERT_TRUE(body) << r.name << ": " << message(body.error());
      EXPECT_EQ(*body, "good") << r.name;
      closeBody(*next);
    }
  }
}

TEST_F(remoteTest, holdsBackABodyUntilItIsRead) {
  // Far more than the socket buffers can take: the origin finishes writing only if the client
  // keeps reading ahead of the caller.
  auto body = std::make_shared<const std::string>(pattern(48 << 20));
  std::atomic<bool> written{false};
  route("/data/large.bin", [body, &written](const originRequest&, originConnection& c) {
    c.respond(200, {{"Content-Type", "application/octet-stream"}}, *body);
    // Set only after respond has returned, that is when the whole body has been handed to the
    // socket. While the client reads nothing, the origin stays blocked in the line above.
    written = c.ok();
  });
  auto r = get("/data/large.bin");
  ASSERT_TRUE(r);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(written.load());
  // Small reads of 4096 bytes, 12288 of them if each is full, make the transfer pause and resume
  // many times; a lost or repeated piece would show in the comparison.
  auto got = readAll(*r, 4096);
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_TRUE(*got == *body);
  origin_.stop();  // the handler has returned before written is read again
  EXPECT_TRUE(written.load());
}

TEST_F(remoteTest, decodesAJsonDocumentOfExactlyTheLimitAndNotOneByteMore) {
  // Builds a document of exactly the given size. The opening {"fill":" takes 9 bytes and the
  // closing "} takes 2, so the value has size - 11 letters, the number the test expects back for
  // the largest document.
  auto document = [](std::size_t size) {
    std::string doc = "{\"fill\":\"";
    doc += std::string(size - doc.size() - 2, 'x');
    doc += "\"}";
    return doc;
  };
  serve("/data/exact.json", document(jsonLimit), "application/json");
  // One byte over the limit: the cut removes the final brace, and the parser sees an unfinished
  // object.
  serve("/data/over.json", document(jsonLimit + 1), "application/json");
  // Text after the first value is not looked at, even when it is no JSON.
  serve("/data/first.json", "{\"a\":1} [not json", "application/json");
  serve("/data/page.json", "<html>", "text/html");

  auto exact = json(*client_, source(), *ctx_, "/data/exact.json");
  ASSERT_TRUE(exact) << message(exact.error());
  EXPECT_EQ((*exact)["fill"].get_ref<const std::string&>().size(), jsonLimit - 11);

  auto over = json(*client_, source(), *ctx_, "/data/over.json");
  ASSERT_FALSE(over);
  EXPECT_FALSE(isCancelled(over.error()));
  EXPECT_EQ(message(over.error()).find("Cannot reach"), std::string::npos);  // the parser's own words

  auto first = json(*client_, source(), *ctx_, "/data/first.json");
  ASSERT_TRUE(first) << message(first.error());
  EXPECT_EQ((*first)["a"], 1);

  // Runs of blanks are cut only outside strings.
  serve("/data/blanks.json", "  \n\n {\"a\" :\t\t\"x   y\\\"  z\"  ,\r\n  \"b\":[ 1 ,  2 ]}", "application/json");
  auto blanks = json(*client_, source(), *ctx_, "/data/blanks.json");
  ASSERT_TRUE(blanks) << message(blanks.error());
  EXPECT_EQ((*blanks)["a"], "x   y\"  z");
  EXPECT_EQ((*blanks)["b"], jsonValue::parse("[1,2]"));

  auto page = json(*client_, source(), *ctx_, "/data/page.json");
  ASSERT_FALSE(page);
  EXPECT_EQ(message(page.error()), "Expected JSON for /data/page.json; saved files were kept");
}

TEST_F(remoteTest, reusesTheConnectionForSequentialFetches) {
  serve("/data/one.txt", "one", "text/plain");
  serve("/data/two.txt", "two", "text/plain");
  for (auto path : {"/data/one.txt", "/data/two.txt", "/data/one.txt"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << message(r.error());
    // The body is read to its end before it is closed. An HTTP/1.1 connection can carry the next
    // request only once the previous response is off the wire.
    ASSERT_TRUE(readAll(*r));
    closeBody(*r);
  }
  EXPECT_EQ(origin_.connections(), 1);
  EXPECT_EQ(origin_.requests(), 3);
}

TEST_F(remoteTest, fetchesConcurrentlyWhileOthersAreCancelled) {
  const std::string body = pattern(1 << 20);
  serve("/data/shared.bin", body, "application/octet-stream");
  route("/data/slow.bin", [body](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Length", std::to_string(body.size())}});
    // 1 MiB in pieces of 16384 bytes makes 64 pieces, about 3.2 s at 50 ms each, so the
    // cancellation after 300 ms meets these bodies while they are still arriving.
    c.sendSlowly(body, 16384, 50ms);
  });
  constexpr int fetchers = 8;
  std::vector<contextPtr> contexts;
  // All contexts exist before the first thread starts, so the vector does not grow while threads
  // read from it.
  for (int i = 0; i < fetchers; ++i) contexts.push_back(newContext());
  std::atomic<int> whole{0}, stopped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < fetchers; ++i) {
    threads.emplace_back([&, i] {
      bool slow = i % 2 == 1;
      auto r = remote(*client_, source(), *contexts[i], slow ? "/data/slow.bin" : "/data/shared.bin");
      if (!r) {
        // A cancellation may strike during the header wait or during the body, and both count as
        // stopped. Any other failure counts nowhere and makes the totals fall short.
        if (isCancelled(r.error())) ++stopped;
        return;
      }
      auto got = readAll(*r);
      if (got && *got == body) ++whole;
      else if (!got && isCancelled(got.error())) ++stopped;
    });
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 1; i < fetchers; i += 2) cancel(*contexts[i]);
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), fetchers / 2);
  EXPECT_EQ(stopped.load(), fetchers / 2);
}

// Over HTTP/1.1 a request that runs beside others opens its own connection; it resumes the TLS
// session the first one left, and requests after them reuse the idle connections.
TEST_F(remoteTest, requestsAtOnceReuseIdleConnectionsAndResumeTheTlsSession) {
  // Each answer waits until all requests of the round have arrived, so they overlap for sure.
  std::atomic<int> arrived{0}, expected{0};
  route("/data/wait.txt", [&](const originRequest&, originConnection& c) {
    ++arrived;
    // At most 500 waits of 10 ms, so a request that never arrives delays the round by about 5 s
    // and cannot hang it.
    for (int i = 0; i < 500 && arrived.load() < expected.load(); ++i) c.sleep(10ms);
    c.respond(200, {{"Content-Type", "text/plain"}}, "waited");
  });
  auto atOnce = [&](int n) {
    // Both counters are set before the threads start, since the handler compares them as soon as
    // the first request comes in.
    arrived = 0;
    expected = n;
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&] {
        auto r = get("/data/wait.txt");
        if (r && readAll(*r).value_or("") == "waited") ++whole;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(whole.load(), n);
  };
  atOnce(1);
  EXPECT_EQ(origin_.connections(), 1);
  // The rounds build on each other: one connection after the first, one more for the second
  // request here, two more for the round of four, and none for the last. The requests add up to 1
  // + 2 + 4 + 4 = 11.
  atOnce(2);
  EXPECT_EQ(origin_.connections(), 2);
  // Read after the second round, when exactly one connection has been opened beside the first;
  // that one is expected to have resumed its session.
  int resumed = origin_.resumedConnections();
  atOnce(4);
  EXPECT_EQ(origin_.connections(), 4);
  atOnce(4);
  EXPECT_EQ(origin_.connections(), 4);
  EXPECT_EQ(origin_.requests(), 11);
  // libcurl gives every connection the one Schannel credential; resuming on it is Schannel's.
  if (underWine()) GTEST_SKIP() << "Wine's Schannel resumes no TLS session; the resumption needs Windows";
  EXPECT_EQ(resumed, 1);
}

// Over HTTP/1.1 a connection cannot wait in the pool without a request: the warm-up's closes
// after its handshake, having asked for nothing, and the first request opens its own.
TEST_F(remoteTest, aWarmUpSendsNoRequest) {
  serve("/data/w.txt", "warm", "text/plain");
  warmUp(*client_, source());
  EXPECT_EQ(origin_.connections(), 1);
  EXPECT_EQ(origin_.requests(), 0);
  warmUp(*client_, source());  // once per client
  EXPECT_EQ(origin_.connections(), 1);
  auto r = get("/data/w.txt");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(readAll(*r).value_or(""), "warm");
  EXPECT_EQ(origin_.connections(), 2);
  EXPECT_EQ(origin_.requests(), 1);
}

// A site that cannot be reached: the warm-up returns, and requests report their own failure.
TEST(remoteWarmUp, toASiteThatCannotBeReachedChangesNothing) {
  auto client = newHttpClient({testing::testCaFile()});
  auto ctx = newContext();
  // A loopback port on which nothing is expected to listen. The same client is used for the
  // warm-up and the request, so a failed warm-up that left it unusable or changed its error would
  // show.
  const std::string closed = "https://127.0.0.1:1";
  warmUp(*client, closed);
  auto r = remote(*client, closed, *ctx, "/data/x.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(message(r.error()).starts_with("Cannot reach Sollaran Vorix. Saved files remain available: "))
      << message(r.error());
}

TEST_F(remoteTest, trustsTheExtraCaBesideTheSystemStoreAndOnlyWithIt) {
  serve("/data/t.txt", "trusted", "text/plain");
  auto trusted = get("/data/t.txt");
  ASSERT_TRUE(trusted) << message(trusted.error());
#ifdef _WIN32
  GTEST_SKIP() << "Wine's Schannel trusts an unknown CA when no bundle is given; the refusal needs Windows";
#endif

  // A client without the test CA must refuse the origin's certificate. The handshake fails before
  // any request, which is why the origin's count stays at the one request of the trusted client.
  auto plain = newHttpClient({});
  auto refused = remote(*plain, source(), *ctx_, "/data/t.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()).substr(0, reachPrefix.size()), reachPrefix);
  EXPECT_NE(message(refused.error()).find("certificate"), std::string::npos) << message(refused.error());
  EXPECT_EQ(origin_.requests(), 1);

  // An unreadable bundle does not fail when the client is created; the error comes with the first
  // fetch and names the file.
  auto broken = newHttpClient({"/nonexistent/ca.pem"});
  auto unread = remote(*broken, source(), *ctx_, "/data/t.txt");
  ASSERT_FALSE(unread);
  EXPECT_NE(message(unread.error()).find("Cannot read the CA bundle /nonexistent/ca.pem"), std::string::npos);
}

#ifdef _WIN32
TEST_F(remoteTest, goesThroughTheProxyNamedByTheEnvironment) {
  GTEST_SKIP() << "the CONNECT proxy fixture is written with POSIX sockets and setenv";
}
#else
// A plain-TCP CONNECT proxy: enough to see that the environment's proxy is used.
class connectProxy {
 public:
  // Binding to port 0 lets the system choose a free port, and getsockname then reports which one.
  // The thread starts last, because it uses the listening socket at once. A failed setup ends the
  // program, as there would be nothing to test against.
  connectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // On Linux the shutdown wakes the thread whether it waits in accept or in poll. The descriptor
  // is closed only after the join; closed earlier, its number could be given to another socket
  // while the thread still uses it.
  ~connectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  // Locked because the proxy's thread writes the line while the test may be asking for it.
  std::string firstLine() {
    std::lock_guard guard(mu_);
    return firstLine_;
  }

 private:
  // Serves a single client and then ends: reads the request head, connects to the port it names,
  // confirms, and passes bytes both ways without looking at them, since they are TLS.
  void run() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    // The head is read one byte at a time so that nothing after its blank line is taken; those
    // bytes would belong to the tunnel and be lost to the origin.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    {
      std::lock_guard guard(mu_);
      firstLine_ = head.substr(0, head.find("\r\n"));
    }
    auto hostStart = head.find(' ') + 1;
    std::string authority = head.substr(hostStart, head.find(' ', hostStart) - hostStart);
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(std::stoi(authority.substr(authority.rfind(':') + 1))));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string ok = "HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\n";
      (void)!::write(client, ok.data(), ok.size());
      // The listening socket is watched as well: its shutdown in the destructor makes poll report
      // it, which ends the relay even while both ends of the tunnel are idle.
      pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {fd_, POLLIN, 0}};
      char buf[16384];
      for (;;) {
        if (::poll(fds, 3, 5000) <= 0 || fds[2].revents) break;
        // When both sides are ready the client goes first, and the other side is picked up in a
        // later round. The end of either side, an error or a short write ends the tunnel as a
        // whole.
        int from = fds[0].revents ? client : upstream, to = from == client ? upstream : client;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    ::close(upstream);
    ::close(client);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string firstLine_;
};

TEST_F(remoteTest, goesThroughTheProxyNamedByTheEnvironment) {
  serve("/data/p.json", "{\"via\":\"proxy\"}", "application/json");
  connectProxy proxy;
  // The variables are set before the client is created and the proxy variable is removed straight
  // after the fetch, so later tests connect directly. Both spellings of no_proxy are cleared
  // because they could exempt the loopback address.
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("https_proxy", proxyUrl.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = json(*newHttpClient({testing::testCaFile()}), source(), *ctx_, "/data/p.json");
  ::unsetenv("https_proxy");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ((*r)["via"], "proxy");
  // The tunnel is requested for the origin's address with its port; together with the decoded
  // value this shows that the document came through the proxy.
  EXPECT_EQ(proxy.firstLine(), "CONNECT 127.0.0.1:" + std::to_string(origin_.port()) + " HTTP/1.1");
}
#endif

// nginx as the content site: gzip on the wire, ranges without it, HTTP/1.1 and HTTP/2.
TEST(remoteNginx, decodesGzipAndServesRangesAsSent) {
  VORIX_SKIP_WITHOUT_NGINX();
  testing::tempDir root;
  std::filesystem::create_directories(root.path() / "data");
  std::string doc = "[";
  for (int i = 0; i < 50000; ++i) doc += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + "}";
  doc += "]";
  std::ofstream(root.path() / "data" / "list.json", std::ios::binary) << doc;
  const std::string bin = pattern(5 << 20);
  std::ofstream(root.path() / "data" / "m.pmtiles", std::ios::binary) << bin;

  // Each turn starts its own site, client and context, so nothing is reused from the other
  // protocol and the log starts empty.
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    testing::nginxSite site({root.path(), {{"/data/", "public, max-age=1"}}, 0, http2, {}});
    auto client = newHttpClient({testing::testCaFile()});
    auto ctx = newContext();

    auto list = json(*client, site.url(), *ctx, "/data/list.json");
    ASSERT_TRUE(list) << message(list.error());
    EXPECT_EQ(list->size(), 50000u);
    auto r = remote(*client, site.url(), *ctx, "/data/list.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(headerValue(*r, "Content-Encoding"), "gzip");
    EXPECT_EQ(headerValue(*r, "Cache-Control"), "public, max-age=1");
    EXPECT_TRUE(readAll(*r).value() == doc);

    // Both ends of a range are inclusive: 262144 to 524287 is 262144 bytes, the second block of
    // that size, and matches the substring compared below.
    fetchRequest ranged{
        site.url() + "/data/m.pmtiles", {{"Range", "bytes=262144-524287"}, {"User-Agent", userAgent}}, nullptr};
    auto part = send(*client, *ctx, ranged);
    ASSERT_TRUE(part) << message(part.error());
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(headerValue(*part, "Content-Range"), "bytes 262144-524287/" + std::to_string(bin.size()));
    EXPECT_TRUE(readAll(*part).value() == bin.substr(262144, 262144));

    auto whole = remote(*client, site.url(), *ctx, "/data/m.pmtiles");
    ASSERT_TRUE(whole);
    std::this_thread::sleep_for(100ms);  // into the pause before reading
    // Reads of 1000 bytes do not divide the 5242880 bytes evenly, so the last read is a short one.
    EXPECT_TRUE(readAll(*whole, 1000).value() == bin);

    // The JSON went over the wire compressed, in the protocol asked for.
    std::istringstream log(site.accessLog());
    std::string method, uri, protocol;
    int status = 0;
    std::size_t sent = 0;
    ASSERT_TRUE(log >> method >> uri >> protocol >> status >> sent) << site.accessLog();
    EXPECT_EQ(uri, "/data/list.json");
    EXPECT_EQ(protocol, http2 ? "HTTP/2.0" : "HTTP/1.1");
    // The logged count is of bytes sent. Staying below a quarter of the document's size shows that
    // it travelled compressed.
    EXPECT_LT(sent, doc.size() / 4);
  }
}

// The fields of an access log line that tell how requests were spread over connections. Requests
// with the same connection number shared one connection.
struct accessLine {
  std::string protocol;
  int status = 0;
  long connection = 0;
  std::string tlsResumed;  // "r" when the connection's handshake resumed a session, else "."
};

// Parses nginx's log in the order it was written. A line counts only if every field up to the last
// one can be read, so a line still incomplete is left out; callers that need a certain number must
// ask again or check the size.
std::vector<accessLine> accessLines(const testing::nginxSite& site) {
  std::vector<accessLine> lines;
  std::istringstream log(site.accessLog());
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream in(line);
    std::string method, uri;
    accessLine a;
    std::size_t sent = 0;
    // A uri of "-": nginxSite's own probe whether the port accepts, no request.
    if (in >> method >> uri >> a.protocol >> a.status >> sent >> a.connection >> a.tlsResumed && uri != "-")
      lines.push_back(a);
  }
  return lines;
}

// Block requests sent at once by a fresh client wait for its first connection to the site and
// go out as streams of it, rather than each opening (and handshaking) its own.
TEST(remoteNginx, requestsSentAtOnceBecomeStreamsOfOneHttp2Connection) {
  VORIX_SKIP_WITHOUT_NGINX();
  testing::tempDir root;
  std::filesystem::create_directories(root.path() / "data");
  const std::string bin = pattern(4 * 262144);
  std::ofstream(root.path() / "data" / "m.pmtiles", std::ios::binary) << bin;
  testing::nginxSite site({root.path(), {}, 0, true, {}});
  auto client = newHttpClient({testing::testCaFile()});
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto ctx = newContext();
      // The ranges adjoin without overlapping: i = 1 asks for bytes 262144 to 524287. Each thread
      // compares its own part, so answers swapped between streams would be noticed.
      std::string range = "bytes=" + std::to_string(i * 262144) + "-" + std::to_string(i * 262144 + 262143);
      auto r = send(*client, *ctx, {site.url() + "/data/m.pmtiles", {{"Range", range}, {"User-Agent", userAgent}}, nullptr});
      if (r && r->status == 206 && readAll(*r).value_or("") == bin.substr(i * 262144, 262144)) ++whole;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), 4);
  auto lines = accessLines(site);
  ASSERT_EQ(lines.size(), 4u) << site.accessLog();
  for (const auto& l : lines) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    // The first line's number is the reference. A thread that had opened its own connection would
    // stand out with a different one.
    EXPECT_EQ(l.connection, lines[0].connection) << site.accessLog();
  }
}

// Where the site speaks HTTP/2 the warm-up's connection waits in the pool, and the first
// request goes out on it: no connection of its own, no handshake.
TEST(remoteNginx, theFirstRequestAfterAWarmUpTakesItsHttp2Connection) {
  VORIX_SKIP_WITHOUT_NGINX();
  testing::tempDir root;
  std::filesystem::create_directories(root.path() / "data");
  std::ofstream(root.path() / "data" / "a.txt", std::ios::binary) << "first";
  testing::nginxSite site({root.path(), {}, 0, true, {}});
  auto client = newHttpClient({testing::testCaFile()});
  warmUp(*client, site.url());
  auto ctx = newContext();
  auto r = remote(*client, site.url(), *ctx, "/data/a.txt");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(readAll(*r).value_or(""), "first");
  closeBody(*r);
  // A connection of another client comes next: its number says how many the first one opened.
  auto other = newHttpClient({testing::testCaFile()});
  auto second = remote(*other, site.url(), *ctx, "/data/a.txt");
  ASSERT_TRUE(second) << message(second.error());
  EXPECT_EQ(readAll(*second).value_or(""), "first");
  closeBody(*second);
  // nginx writes a request's line once it has finished it, which may come after the reply.
  auto lines = accessLines(site);
  // Up to 200 waits of 10 ms, about 2 s, and then the size check below fails with the log as its
  // message.
  for (int i = 0; i < 200 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    lines = accessLines(site);
  }
  ASSERT_EQ(lines.size(), 2u) << site.accessLog();
  EXPECT_EQ(lines[0].protocol, "HTTP/2.0");
  // A new connection of the first client would have resumed the warm-up's session.
  EXPECT_EQ(lines[0].tlsResumed, ".") << site.accessLog();
  // The two checks belong together: the "." rules out a connection that resumed the warm-up's
  // session, and a step of exactly one shows that nothing was opened between the connections of
  // the two requests.
  EXPECT_EQ(lines[1].connection, lines[0].connection + 1) << site.accessLog();
}

// nginx speaking HTTP/2 in front of the programmable origin, so that each stream's pace and
// faults come from a handler: what goes wrong in one stream must stay in that stream.
class remoteHttp2Test : public remoteTest {
 protected:
  // Runs after the base fixture is built, so the origin's address is known and can be given to
  // nginx as its upstream. Where nginx is unavailable the skip leaves front_ null and the test
  // body does not run.
  void SetUp() override {
    VORIX_SKIP_WITHOUT_NGINX();
    front_ = std::make_unique<testing::nginxSite>(testing::nginxConfig{empty_.path(), {}, 0, true, source()});
  }
  // Goes to nginx rather than to the origin, but with the fixture's client; handlers are still
  // registered with route.
  result<response> via(context& ctx, std::string_view sitePath) { return remote(*client_, front_->url(), ctx, sitePath); }

  // Declared before front_ so that it is destroyed after it: nginx ends before its root directory
  // is removed. Both go before the origin, which belongs to the base class.
  testing::tempDir empty_;
  std::unique_ptr<testing::nginxSite> front_;
};

TEST_F(remoteHttp2Test, aCancelledStalledOrLyingStreamEndsAloneAndTheConnectionCarriesOn) {
  const std::string octets = "application/octet-stream";  // not compressed by nginx on the way
  const std::string steady = pattern(240000);
  // Ten pieces at 60 ms take about 600 ms, long enough to be under way when the neighbouring
  // stream is cancelled after 150 ms or stalls for 500 ms. The gaps stay far below the stall
  // limit.
  route("/data/steady.bin", [&](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", octets}, {"Content-Length", std::to_string(steady.size())}});
    c.sendSlowly(steady, 24000, 60ms);
  });
  route("/data/stall.bin", [&](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", octets}, {"Content-Length", "100000"}});
    c.sendRaw("first part");
    c.sleep(5s);
  });
  route("/data/short.bin", [&](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", octets}, {"Content-Length", "1000"}});
    c.sendRaw(std::string(500, 'x'));
    c.close();
  });
  route("/data/long.bin", [&](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", octets}, {"Content-Length", "10"}});
    c.sendRaw("0123456789HTTP/1.1 200 OK\r\n\r\njunk beyond the length");
  });
  // A new client, so that its first request opens the one connection the final check expects. The
  // header wait is a generous 5 s, while a silent body ends after 500 ms.
  client_ = newHttpClient({testing::testCaFile(), 5s, 500ms});

  // How reading the body is expected to end. The fetch itself must succeed in each case, because
  // the faults begin after the headers.
  enum class outcome { cancelled, stalled, broken, whole };
  struct row {
    std::string name, path;
    outcome expected;
  };
  const row rows[] = {{"cancelled by its reader", "/data/stall.bin", outcome::cancelled},
                      {"stalled", "/data/stall.bin", outcome::stalled},
                      {"shorter than its length", "/data/short.bin", outcome::broken},
                      {"longer than its length", "/data/long.bin", outcome::whole}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::atomic<bool> steadyWhole{false};
    // jthreads: an assertion that returns early still joins them, so it reports instead of aborting.
    std::jthread beside([&] {
      auto ctx = newContext();
      auto got = via(*ctx, "/data/steady.bin");
      if (got) steadyWhole = readAll(*got).value_or("") == steady;
    });
    auto ctx = newContext();
    // Declared after the context it cancels, so it is joined before the context is destroyed, also
    // on an early return. It is started only once the headers are in, which places the
    // cancellation in the body read.
    std::jthread canceller;
    auto started = clock::now();
    auto got = via(*ctx, r.path);
    ASSERT_TRUE(got) << message(got.error());
    if (r.expected == outcome::cancelled)
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(150ms);
        cancel(*ctx);
      });
    auto body = readAll(*got);
    auto took = msSince(started);
    if (canceller.joinable()) canceller.join();
    switch (r.expected) {
      case outcome::cancelled:
        ASSERT_FALSE(body);
        EXPECT_TRUE(isCancelled(body.error()));
        EXPECT_LT(took, 2000);
        break;
      case outcome::stalled:
        ASSERT_FALSE(body);
        // The same path as in the first row, told apart by the error alone: here nobody cancels,
        // so the silence must be reported as a stall.
        EXPECT_FALSE(isCancelled(body.error()));
        EXPECT_NE(message(body.error()).find("no data arrived for 500 ms"), std::string::npos) << message(body.error());
        EXPECT_LT(took, 3000);
        break;
      case outcome::broken:
        ASSERT_FALSE(body);
        EXPECT_FALSE(isCancelled(body.error()));
        break;
      case outcome::whole:
        ASSERT_TRUE(body) << message(body.error());
        EXPECT_EQ(*body, "0123456789");
        break;
    }
    closeBody(*got);
    // The steady stream must be finished before its result is read, and the request that follows
    // then runs on a connection with no other stream from this test.
    beside.join();
    EXPECT_TRUE(steadyWhole.load());
    // The next request on the same connection is answered whole.
    auto next = via(*ctx_, "/data/steady.bin");
    ASSERT_TRUE(next) << message(next.error());
    EXPECT_TRUE(readAll(*next).value_or("") == steady);
  }
  auto lines = accessLines(*front_);
  // Each of the four rows makes three requests: the steady one beside, the faulty one and the one
  // after. A single connection number for all twelve shows that no fault made the client
  // reconnect.
  ASSERT_EQ(lines.size(), 12u) << front_->accessLog();
  for (const auto& l : lines) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    EXPECT_EQ(l.connection, lines[0].connection) << front_->accessLog();
  }
}

}  // namespace
}  // namespace vorix
