// The gate in-process against the programmable origin: the per-path and per-block locks with many
// requests at once (this binary also runs under TSan).
#include "web/gate.h"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "store/paths.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_origin.h"
#include "transfer/remote.h"
#include "web/server.h"

namespace vorix::web {
namespace {

using namespace vorix::testing;

// Runs the real server on a loopback port with ServeHTTP behind it and a scripted origin upstream.
// Tests send requests through sockets and then ask the origin how often a path was fetched, which
// shows whether the locks merged simultaneous requests.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<testOrigin>([this](const originRequest& r, originConnection& c) { handle(r, c); });
    d_.root = dir_.path();
    d_.source = origin_->url();
    d_.token = std::string(64, 'a');
    d_.client = newHttpClient(clientSettings{testCaFile()});
    auto bound = bindServer("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    srv_ = *bound;
    // Port 0 lets the system choose, so the host can be set only after binding. It must equal the
    // Host header clients send, or ServeHTTP answers 403.
    d_.host = "127.0.0.1:" + std::to_string(boundPort(*srv_));
    done_ = std::async(std::launch::async,
                       [this] { return serve(srv_, [this](const incoming& req, reply& out) { ServeHTTP(d_, req, out); }); });
    map_ = std::string(2 * 262144, '\0');
    // The i / 1000 term makes the two blocks differ. With i * 7 alone the bytes repeat every 256
    // positions, and 262144 is a multiple of 256, so a reply with the wrong block would go
    // unnoticed.
    for (std::size_t i = 0; i < map_.size(); ++i) map_[i] = static_cast<char>(i * 7 + i / 1000);
  }
  void TearDown() override {
    // Closing comes first, since get waits for serve to return.
    closeServer(*srv_);
    done_.get();
  }

  void handle(const originRequest& r, originConnection& c) {
    c.sleep(std::chrono::milliseconds(100));  // long enough for every client to be waiting
    if (r.path == "/data/map/m.pmtiles") {
      std::string range = r.header("Range");
      long start = 0, end = 0;
      std::sscanf(range.c_str(), "bytes=%ld-%ld", &start, &end);
      // Turns "bytes=0-9" into "bytes 0-9/524288" by replacing the first 6 characters and adding
      // the size. The end is inclusive, hence the + 1 in the length.
      return c.respond(206, {{"Content-Range", range.replace(0, 6, "bytes ") + "/" + std::to_string(map_.size())}},
                       map_.substr(start, end - start + 1));
    }
    if (r.path == "/data/private.txt") return c.respond(200, {{"Cache-Control", "private"}}, "private body");
    // The exchange lets only the first request for this path stall; the path is compared first, so
    // other requests don't use the flag up.
    if (r.path == "/data/stalls-once.txt" && stalls_.exchange(false)) {
      // Promises 100000 bytes but sends 10 and goes quiet, so the reader can't take the body as
      // complete.
      c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", "100000"}});
      c.sendRaw("first part");
      return c.sleep(std::chrono::seconds(10));
    }
    c.respond(200, "body of " + r.path);
  }

  // Sends the same request from n clients at once.
  std::vector<httpResult> burst(int n, const std::string& path, const std::string& extra = "") {
    // The clients start before the first result is awaited, so they overlap. The captured
    // references stay valid because each future is collected before returning.
    std::vector<std::future<httpResult>> all;
    for (int i = 0; i < n; ++i)
      all.push_back(std::async(std::launch::async, [&] { return get(boundPort(*srv_), path, extra); }));
    std::vector<httpResult> out;
    for (auto& f : all) out.push_back(f.get());
    return out;
  }

  tempDir dir_;
  desktop d_;
  std::unique_ptr<testOrigin> origin_;
  std::shared_ptr<server> srv_;
  std::future<result<void>> done_;
  std::string map_;
  std::atomic<bool> stalls_{true};
};

// Run from a temporary folder (a zip opened in Explorer), the page is told so beside the token;
// otherwise the token is all it gets.
TEST_F(Gate, TheIndexPageCarriesTheTemporaryFolderWordOnlyWhenItApplies) {
  writeFile(dir_.path() / "frontend/index.html", "<head>x");
  const std::string token = "\"token\":\"" + d_.token + "\"";
  EXPECT_EQ(get(boundPort(*srv_), "/").res.body(), "<head><script>window.__VORIX_DESKTOP__={" + token + "};</script>x");
  d_.inTemporaryFolder = true;  // before the request's connection thread starts
  EXPECT_EQ(get(boundPort(*srv_), "/").res.body(),
            "<head><script>window.__VORIX_DESKTOP__={" + token + ",\"inTemporaryFolder\":true};</script>x");
}

// The origin's 100 ms delay keeps the other seven waiting while the first fetches; they must then
// be served from its stored file.
TEST_F(Gate, ABurstForOneMissingFileFetchesItOnce) {
  for (const auto& r : burst(8, "/data/one.txt")) {
    EXPECT_EQ(r.res.result_int(), 200);
    EXPECT_EQ(r.res.body(), "body of /data/one.txt");
  }
  EXPECT_EQ(origin_->requests("/data/one.txt"), 1);
}

// A private reply may not be stored, so a waiting request finds nothing on disk and has to fetch
// for itself: four requests, four fetches.
TEST_F(Gate, UncacheableRepliesAreFetchedForEveryRequest) {
  for (const auto& r : burst(4, "/data/private.txt")) EXPECT_EQ(r.res.body(), "private body");
  EXPECT_EQ(origin_->requests("/data/private.txt"), 4);
}

TEST_F(Gate, AStalledUpstreamBodyEndsAtItsLimitAndFreesThePathForTheNextRequest) {
  // The 700 ms limit is the one under test: the stall lasts 10 s, and 45 s would be too long to
  // end it within the 5 s allowed below.
  d_.client = newHttpClient(clientSettings{testCaFile(), std::chrono::seconds(45), std::chrono::milliseconds(700)});
  auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return get(boundPort(*srv_), "/data/stalls-once.txt"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first holds the path's lock
  auto second = get(boundPort(*srv_), "/data/stalls-once.txt");
  auto broken = first.get();
  auto took = std::chrono::steady_clock::now() - started;
  // An error status can still be sent, so no part of the broken body has reached the client by
  // then.
  EXPECT_EQ(broken.res.result_int(), 507);
  EXPECT_NE(broken.res.body().find("no data arrived"), std::string::npos) << broken.res.body();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(second.res.result_int(), 200);
  EXPECT_EQ(second.res.body(), "body of /data/stalls-once.txt");
  // Both the failed and the successful request must have given up their path key.
  EXPECT_EQ(keysInUse(d_.files), 0u);
}

TEST_F(Gate, ABurstForOneMapBlockFetchesItOnce) {
  // The release lists a hash for each block, computed from the same bytes the origin serves. Its
  // 524288 bytes are two blocks of 262144.
  std::string release =
      "{\"blockBytes\":262144,\"archives\":[{\"url\":\"/data/map/m.pmtiles\",\"bytes\":524288,\"blocks\":[\"" +
      sha256Hex(map_.substr(0, 262144)) + "\",\"" + sha256Hex(map_.substr(262144)) + "\"]}]}";
  // Stored in advance because the origin would answer this path with its plain default text, not
  // with a release.
  auto releaseFile = dir_.path() / contentAddress("/data/map/atlas-release.json");
  std::filesystem::create_directories(releaseFile.parent_path());
  std::ofstream(releaseFile) << release;
  // The range covers exactly the second block, 524287 - 262144 + 1 = 262144 bytes, so one upstream
  // request is enough for all eight clients.
  for (const auto& r : burst(8, "/data/map/m.pmtiles", "Range: bytes=262144-524287\r\n")) {
    EXPECT_EQ(r.res.result_int(), 206);
    EXPECT_EQ(r.res.body(), map_.substr(262144));
  }
  EXPECT_EQ(origin_->requests("/data/map/m.pmtiles"), 1);
}

}  // namespace
}  // namespace vorix::web
