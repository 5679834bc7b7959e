// Fetch-through caching: missing site files fetched from the content origin, stored and served.
#include <thread>

#include "tests/origin_e2e.h"

namespace vorix::testing {
namespace {

// Plays the content origin that the program under test fetches from. handle picks an answer by
// path, the tests ask the program on port_, and they then judge three things: the reply, how many
// requests reached origin_, and which files exist under root_. A path without a branch of its own
// gets a body naming it, so a test can tell whose bytes came back.
class FetchThrough : public originTest {
 protected:
  // The first matching branch answers. The two checks at the top turn a wrong user agent or method
  // into an error status, so every test expecting a 200 also proves that the program asked with
  // GET and the right agent.
  void handle(const originRequest& r, originConnection& c) override {
    if (r.header("User-Agent") != "SollaranVorix-Desktop/1") return c.respond(400, "wrong user agent");
    if (r.method != "GET") return c.respond(405, "GET only");
    const std::string& p = r.path;
    // The path is compared first, so the counter moves only for this file. Call 1 hangs; call 2
    // makes the counter 2, skips the branch and gets the general answer at the end.
    if (p == "/assets/hang.js" && ++hangCalls_ == 1) {
      c.sleep(std::chrono::seconds(4));  // the first asker gives up long before this
      return c.respond(200, "late", "text/javascript");
    }
    if (p == "/data/slow.txt") {
      c.sleep(std::chrono::milliseconds(300));
      return c.respond(200, "slow body");
    }
    // The capital in "Private" requires the directive to be matched regardless of case, and the
    // odd type shows whether the origin's own type is passed on.
    if (p == "/data/private.txt")
      return c.respond(200, {{"Cache-Control", "Private"}, {"Content-Type", "text/x-private"}},
                       "p" + std::to_string(r.connection));
    if (p == "/data/nostore.txt") return c.respond(200, {{"Cache-Control", "public, no-store"}}, "n");
    if (p == "/data/broken.txt") {
      // Promises 1000 bytes, sends 9 and closes, so the body ends short of its declared length.
      c.sendHead(200, {{"Content-Length", "1000"}});
      c.sendRaw("only part");
      return c.close();
    }
    // Matches the byte both escaped and raw, so the 404 does not depend on which form r.path
    // holds.
    if (p == "/data/missing.txt" || p.find("%C0") != std::string::npos || p.find('\xc0') != std::string::npos)
      return c.respond(404, "no");
    if (p.starts_with("/data/race/")) {
      // Long enough that a clear often lands while the file is being saved.
      c.sleep(std::chrono::milliseconds(2));
      return c.respond(200, raceBody(p), "text/plain");
    }
    if (p == "/data/doc.json") return c.respond(200, "{\"v\":" + std::to_string(version_.load()) + "}", "application/json");
    c.respond(200, "body of " + p, p.ends_with(".json") ? "application/json" : "application/octet-stream");
  }

  // 48 KiB of filler with the path at the end: a truncated body or another file's bytes cannot
  // compare equal.
  static std::string raceBody(const std::string& p) { return std::string(48 * 1024, 'r') + p; }

  // Atomic because a test changes it while the origin is serving.
  std::atomic<int> version_{1};
  std::atomic<int> hangCalls_{0};
};

TEST_F(FetchThrough, OnlyListedPrefixesAreFetched) {
  // Near misses: a .txt where the list below has a .json, prefixes without their slash, and a
  // longer name that merely begins like /data.
  for (std::string path : {"/research-development-data/a.txt", "/data", "/fonts", "/other/x.js", "/datax/y"})
    EXPECT_EQ(get(port_, path).res.result_int(), 404) << path;
  // Zero requests shows the 404s were decided without asking the origin.
  EXPECT_EQ(origin_->requests(), 0);
  for (std::string path : {"/research-development-data/a.json", "/svg/a.svg", "/_deps_/x.js", "/bible3d/m", "/_libs_/l.js",
                           "/fonts/f.woff2", "/images/i.png", "/assets/a.js", "/data/a b.txt"}) {
    // The origin answers with the path as it was requested, so the space arrives as "%20".
    std::string wire = path == "/data/a b.txt" ? "/data/a%20b.txt" : path;
    auto r = get(port_, wire);
    EXPECT_EQ(r.res.result_int(), 200) << path;
    EXPECT_EQ(r.res.body(), "body of " + wire) << path;
    // The copy is filed under the decoded path, with a real space, although the request carried
    // "%20".
    EXPECT_TRUE(std::filesystem::exists(root_ / contentAddress(path))) << path;
  }
}

TEST_F(FetchThrough, StoresOnceAndServesOfflineAfterwards) {
  auto first = get(port_, "/data/doc.json");
  EXPECT_EQ(first.res.result_int(), 200);
  EXPECT_EQ(first.res.body(), "{\"v\":1}");
  EXPECT_EQ(first.res[http::field::cache_control], "public, max-age=1");
  EXPECT_EQ(first.res[http::field::content_type], "application/json");
  // From here a second fetch would show either version 2 or a failure, so version 1 can only come
  // from the stored copy.
  version_ = 2;
  origin_->stop();
  auto again = get(port_, "/data/doc.json");
  EXPECT_EQ(again.res.body(), "{\"v\":1}");
}

TEST_F(FetchThrough, SimultaneousRequestsCauseOneUpstreamFetch) {
  std::vector<std::thread> clients;
  // Sized before the threads start, because each one writes through a reference to its own
  // element.
  std::vector<httpResult> results(6);
  for (auto& r : results) clients.emplace_back([&r, this] { r = get(port_, "/data/slow.txt"); });
  for (auto& t : clients) t.join();
  for (auto& r : results) {
    EXPECT_EQ(r.res.result_int(), 200);
    EXPECT_EQ(r.res.body(), "slow body");
  }
  EXPECT_EQ(origin_->requests("/data/slow.txt"), 1);
}

TEST_F(FetchThrough, ABrowserThatGoesAwayEndsItsFetchAndFreesThePath) {
  {
    // Sends the request without waiting for the answer, then hangs up.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket leaving(io);
    leaving.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    std::string req = "GET /assets/hang.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    boost::asio::write(leaving, boost::asio::buffer(req));
    // Gives the program time to reach the origin, so the abandoned request uses up the hanging
    // first call. The socket then closes at the end of the scope.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto began = std::chrono::steady_clock::now();
  auto r = get(port_, "/assets/hang.js");
  EXPECT_EQ(r.res.result_int(), 200);
  EXPECT_EQ(r.res.body(), "body of /assets/hang.js");
  // Without the hang-up ending the first fetch, this request would wait for its lock.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST_F(FetchThrough, HeadFetchesAndStoresTheWholeFile) {
  auto r = request(port_, "HEAD", "/images/h.png", "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(r.res.result_int(), 200);
  // The length is that of the full body, 21 bytes, although a HEAD reply carries none.
  EXPECT_EQ(r.res[http::field::content_length], std::to_string(std::string("body of /images/h.png").size()));
  // The origin sent application/octet-stream, so this type does not come from its reply.
  EXPECT_EQ(r.res[http::field::content_type], "image/png");
  EXPECT_EQ(readFileText(root_ / contentAddress("/images/h.png")), "body of /images/h.png");
}

TEST_F(FetchThrough, UncacheableRepliesArePassedThroughAndNotStored) {
  auto a = get(port_, "/data/private.txt");
  EXPECT_EQ(a.res.result_int(), 200);
  EXPECT_EQ(a.res[http::field::content_type], "text/x-private");
  EXPECT_EQ(a.res[http::field::cache_control], "no-cache");
  // Only the first letter is fixed; the rest is the origin's connection number.
  EXPECT_EQ(a.res.body().substr(0, 1), "p");
  get(port_, "/data/private.txt");
  EXPECT_EQ(origin_->requests("/data/private.txt"), 2);
  EXPECT_FALSE(std::filesystem::exists(root_ / contentAddress("/data/private.txt")));

  auto n = get(port_, "/data/nostore.txt");
  EXPECT_EQ(n.res.result_int(), 200);
  EXPECT_EQ(n.res.body(), "n");
  // Indexing an absent field also yields an empty string, so presence is checked first.
  ASSERT_NE(n.res.find(http::field::content_type), n.res.end());
  EXPECT_EQ(n.res[http::field::content_type], "");
  EXPECT_FALSE(std::filesystem::exists(root_ / contentAddress("/data/nostore.txt")));
}

TEST_F(FetchThrough, UpstreamFailuresAreReportedAndNothingIsStored) {
  auto missing = get(port_, "/data/missing.txt");
  EXPECT_EQ(missing.res.result_int(), 502);
  EXPECT_EQ(missing.res.body(), "Cannot download /data/missing.txt (404); saved files were kept\n");
  get(port_, "/data/missing.txt");
  // The second request reaches the origin again: a failure is not remembered.
  EXPECT_EQ(origin_->requests("/data/missing.txt"), 2);

  // The reply is UTF-8 text: the bytes of the path that are not UTF-8 come as escapes.
  auto notUtf8 = get(port_, "/data/%C3%A9%c0%ae.txt");
  EXPECT_EQ(notUtf8.res.result_int(), 502);
  EXPECT_EQ(notUtf8.res[http::field::content_type], "text/plain; charset=utf-8");
  // C3 A9 is valid UTF-8 and stays as it is; C0 never occurs in UTF-8, so those bytes appear as
  // uppercase escapes.
  EXPECT_EQ(notUtf8.res.body(), "Cannot download /data/\xc3\xa9%C0%AE.txt (404); saved files were kept\n");

  auto broken = get(port_, "/data/broken.txt");
  EXPECT_EQ(broken.res.result_int(), 507);
  EXPECT_FALSE(std::filesystem::exists(root_ / contentAddress("/data/broken.txt")));
  // Looks at the whole folder, since a leftover could have another name than the final file.
  auto folder = (root_ / contentAddress("/data/broken.txt")).parent_path();
  if (std::filesystem::exists(folder))
    for (auto& e : std::filesystem::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << e.path();

  origin_->stop();
  auto down = get(port_, "/data/down.txt");
  EXPECT_EQ(down.res.result_int(), 502);
  EXPECT_TRUE(down.res.body().starts_with("Cannot reach Sollaran Vorix. Saved files remain available: ")) << down.res.body();
}

// Readers fetching files nobody saved yet while clears run back to back: a clear moves the whole
// store away at any moment of a save (before its rename, or between the rename and the serving),
// yet every reader gets its file, never an error naming a temporary and never a 404.
TEST_F(FetchThrough, ReadersRacingBackToBackClearsGetTheirFiles) {
  const std::string token = controlToken(port_);
  // controlToken returns an empty string when the page has no token, and without one there would
  // be no race to test.
  ASSERT_EQ(token.size(), 64u);
  std::atomic<bool> going{true};
  std::atomic<int> clears{0};
  std::thread clearing([&] {
    while (going) {
      auto r = controlAction(port_, token, "clear");
      if (r.ok && r.res.body().find("\"phase\":\"clearing\"") != std::string::npos) ++clears;
    }
  });
  // One list per reader, so no lock is needed.
  std::vector<std::vector<std::string>> wrong(6);
  std::atomic<int> replies{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Reader 2 on round 17 asks for "/data/race/2-17.txt"; no path repeats, so no earlier
        // request has saved the file.
        std::string path = "/data/race/" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        auto r = get(port_, path);
        ++replies;
        if (!r.ok || r.res.result_int() != 200 || r.res.body() != raceBody(path))
          wrong[t].push_back(path + ": " +
                             (r.ok ? std::to_string(r.res.result_int()) + " " + r.res.body().substr(0, 200) : r.error));
      }
    });
  for (auto& r : readers) r.join();
  // Clearing stops only after the last reader has finished, so every read can meet a clear.
  going = false;
  clearing.join();
  EXPECT_EQ(replies, 360);
  // Keeps the test from passing when hardly any clear was accepted.
  EXPECT_GT(clears, 20) << "the clears did not run beside the readers";
  for (const auto& w : wrong)
    for (const auto& line : w) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace vorix::testing
