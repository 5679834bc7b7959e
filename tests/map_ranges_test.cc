// The map range server: verified 256 KiB blocks of map archives, fetched once and cached.
#include <thread>

#include "base/json.h"
#include "tests/origin_e2e.h"
#include "tests/support/nginx_site.h"

namespace vorix::testing {
namespace {

// Checks that the program hands out a map archive only in whole blocks whose SHA-256 is listed in
// the release file on its own disk. Most tests store a release, ask the program for a byte range
// and compare the reply, while a scripted origin plays the upstream, can be told to misbehave and
// counts the requests that reach it. That count tells a refusal or a cache hit from a fetch. The
// last test puts nginx in the origin's place and reads its access log to see how parallel fetches
// travelled.
constexpr std::int64_t block = 262144;
const std::string archivePath = "/data/map/world.pmtiles";

// Two full blocks and a 100-byte tail, 524388 bytes in all, so the last block is a short one. The
// seed is fixed and every call gives the same bytes, which lets tests compute the expected
// fingerprints and bodies themselves.
std::string archiveBytes() {
  std::string bytes(2 * block + 100, '\0');
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of 256, which divides the block size, so all blocks would be alike and a
    // mix-up would go unnoticed.
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

class MapRanges : public originTest {
 protected:
  // `blockBytes` goes into the JSON as raw text, so a test can write a malformed number, and an
  // empty string drops the field. `listed` below 3 leaves the later blocks without a fingerprint.
  std::string release(const std::string& blockBytes = "262144", int listed = 3) {
    std::string blocks;
    for (int i = 0; i < listed; ++i) {
      // substr stops at the end of the data, so the third fingerprint covers 100 bytes.
      std::string part = bytes_.substr(i * block, block);
      blocks += (i ? ",\"" : "\"") + sha256Hex(part) + "\"";
    }
    // Another archive is listed first, so the entry has to be found by its URL and not by its
    // position.
    return "{" + (blockBytes.empty() ? "" : "\"blockBytes\":" + blockBytes + ",") +
           "\"archives\":[{\"url\":\"/data/map/other.pmtiles\",\"bytes\":1,\"blocks\":[]},{\"url\":\"" + archivePath +
           "\",\"bytes\":" + std::to_string(bytes_.size()) + ",\"blocks\":[" + blocks + "]}]}";
  }
  void putRelease(const std::string& text) { storeCopy(root_, "/data/map/atlas-release.json", text); }

  // The upstream's side of a fetch. `mode_` picks one fault; with 0 no case matches and the answer
  // is correct.
  void handle(const originRequest& r, originConnection& c) override {
    if (r.hasHeader("Accept-Encoding") && r.header("Accept-Encoding").find("gzip") != std::string::npos)
      return c.respond(400, "gzip offered on a ranged request");
    std::string range = r.header("Range");
    std::int64_t start = 0, end = 0;
    // Without a readable range the whole archive goes out with 200. The end is inclusive, hence
    // the + 1 below.
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &start, &end) != 2) return c.respond(200, bytes_);
    std::string part = bytes_.substr(start, end - start + 1);
    std::string total = std::to_string(bytes_.size());
    switch (mode_.load()) {
      case 1:  // ignores the range
        return c.respond(200, bytes_, "application/octet-stream");
      case 2:  // reports another total size
        total = "999";
        break;
      case 3:  // one byte too many
        part += "x";
        break;
      case 4:  // wrong bytes
        // Flipping one bit keeps length and headers right, so only the fingerprint can reveal it.
        part[0] ^= 1;
        break;
      case 5: c.sleep(std::chrono::milliseconds(300)); break;
    }
    c.respond(206, {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + total}}, part);
  }

  httpResult getRange(const std::string& range, const std::string& path = archivePath) {
    return get(port_, path, range.empty() ? "" : "Range: " + range + "\r\n");
  }

  const std::string bytes_ = archiveBytes();
  std::atomic<int> mode_{0};
};

// The ASSERT leaves only this helper; the calling test runs on after a failed request.
void expectError(const httpResult& r, unsigned status, const std::string& text) {
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.res.result_int(), status);
  EXPECT_EQ(r.res.body(), text + "\n");
  EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(MapRanges, TheReleaseMustBeOnDiskAndValid) {
  std::string host = "127.0.0.1:" + std::to_string(port_);
  expectError(getRange("bytes=0-262143"), 409, "Load the shared map release first");
  EXPECT_EQ(request(port_, "HEAD", archivePath, host).res.result_int(), 409);
  // In turn: the field missing, a wrong size, and the right value written as a fraction.
  for (std::string bb : {"", "1000", "262144.0"}) {
    putRelease(release(bb));
    expectError(getRange("bytes=0-262143"), 502, "Invalid shared map release");
  }
  putRelease("not json");
  expectError(getRange("bytes=0-262143"), 502, "Invalid shared map release");
  putRelease(release());
  expectError(getRange("bytes=0-262143", "/data/map/unlisted.pmtiles"), 404, "404 page not found");
  EXPECT_EQ(origin_->requests(), 0);
}

TEST_F(MapRanges, HeadNeedsNoRangeAndNoUpstream) {
  putRelease(release());
  auto r = request(port_, "HEAD", archivePath, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(r.res.result_int(), 200);
  EXPECT_EQ(r.res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(r.res[http::field::accept_ranges], "bytes");
  EXPECT_EQ(r.res[http::field::content_length], std::to_string(bytes_.size()));
  EXPECT_EQ(origin_->requests(), 0);
}

TEST_F(MapRanges, OnlyWholeBlocksAreServed) {
  // Only the first two blocks get a fingerprint, so even the exact range of the tail must be
  // refused.
  putRelease(release("262144", 2));
  const std::string size = std::to_string(bytes_.size());
  // Near misses, each broken in one way: 1-262144 has the right length but is not aligned, 0-1000
  // is aligned but short, and 524288-786431 runs past the last byte, 524387. The empty entry sends
  // no Range header.
  for (std::string range :
       {"", "bytes=1-262144", "bytes=0-1000", "bytes=00-262143", "bytes= 0-262143", "bytes=0-262143,262144-524287",
        "bytes=0-", "bytes=-262144", "bytes=+0-262143", "bytes=524288-786431",
        "bytes=524288-524387" /* a block the release lists no fingerprint for */}) {
    auto r = getRange(range);
    expectError(r, 416, "A bounded map range is required");
    EXPECT_EQ(r.res[http::field::content_range], "bytes */" + size) << range;
    EXPECT_EQ(r.res[http::field::accept_ranges], "bytes");
  }
  EXPECT_EQ(origin_->requests(), 0);
}

TEST_F(MapRanges, BlocksAreVerifiedCachedAndServedFromDisk) {
  putRelease(release());
  auto first = getRange("bytes=0-262143");
  ASSERT_EQ(first.res.result_int(), 206) << first.res.body();
  EXPECT_EQ(first.res[http::field::content_range], "bytes 0-262143/" + std::to_string(bytes_.size()));
  EXPECT_EQ(first.res[http::field::content_length], "262144");
  EXPECT_EQ(first.res.body(), bytes_.substr(0, block));

  auto last = getRange("bytes=524288-524387");
  ASSERT_EQ(last.res.result_int(), 206);
  EXPECT_EQ(last.res[http::field::content_length], "100");
  EXPECT_EQ(last.res.body(), bytes_.substr(2 * block));
  // The tail has to be asked for with its real end, even though its block is listed.
  expectError(getRange("bytes=524288-786431"), 416, "A bounded map range is required");

  // With the origin gone, a block can only come from disk; the middle one was never requested and
  // so has to fail.
  origin_->stop();
  auto cached = getRange("bytes=0-262143");
  EXPECT_EQ(cached.res.result_int(), 206);
  EXPECT_EQ(cached.res.body(), bytes_.substr(0, block));
  auto notSaved = getRange("bytes=262144-524287");
  expectError(notSaved, 502, "This map area has not been saved. Reconnect to load it.");
}

TEST_F(MapRanges, ConcurrentRequestsForOneBlockFetchItOnce) {
  putRelease(release());
  // The 300 ms delay keeps the first fetch open while the other clients arrive, so they have to
  // share it.
  mode_ = 5;
  std::vector<httpResult> results(5);
  std::vector<std::thread> clients;
  // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
  for (auto& r : results) clients.emplace_back([&r, this] { r = getRange("bytes=262144-524287"); });
  for (auto& t : clients) t.join();
  for (auto& r : results) {
    EXPECT_EQ(r.res.result_int(), 206);
    EXPECT_EQ(r.res.body(), bytes_.substr(block, block));
  }
  EXPECT_EQ(origin_->requests(archivePath), 1);
}

TEST_F(MapRanges, BadUpstreamAnswersAreRefusedAndNothingIsWritten) {
  putRelease(release());
  struct row {
    int mode;
    std::string text;
  };
  for (const auto& r : std::vector<row>{{1, "The map source did not return a bounded range"},
                                        {2, "The map source did not return a bounded range"},
                                        {3, "Map verification failed; saved data was kept"},
                                        {4, "Map verification failed; saved data was kept"}}) {
    mode_ = r.mode;
    expectError(getRange("bytes=0-262143"), 502, r.text);
    // All rounds ask for the same block; a bad one left on disk could also answer the next round
    // in place of the origin.
    EXPECT_FALSE(std::filesystem::exists(root_ / contentAddress(archivePath + ".part-0"))) << r.mode;
  }
}

TEST_F(MapRanges, ACorruptedCachedBlockIsFetchedAgain) {
  putRelease(release());
  // The planted file has the right length, so a size check alone would accept it.
  storeCopy(root_, archivePath + ".part-262144", std::string(block, 'z'));
  auto r = getRange("bytes=262144-524287");
  EXPECT_EQ(r.res.result_int(), 206);
  EXPECT_EQ(r.res.body(), bytes_.substr(block, block));
  EXPECT_EQ(readFileText(root_ / contentAddress(archivePath + ".part-262144")), bytes_.substr(block, block));
  EXPECT_EQ(origin_->requests(archivePath), 1);
}

// A content site that offers HTTP/2 (nginx): the blocks a map view asks for at once reach it as
// streams of one connection, even from a program that has not connected yet.
TEST(MapRangesOverHttp2, BlocksAskedForAtOnceTravelAsStreamsOfOneConnection) {
  VORIX_REQUIRE_LOCAL_SOURCE();
  VORIX_SKIP_WITHOUT_NGINX();
  tempDir dir;
  std::string bytes;
  // Block i ends in i bytes of value i, for example two bytes of 2 for block 2. Each stays exactly
  // 262144 bytes long but differs from the others, so a body delivered to the wrong request shows.
  for (int i = 0; i < 4; ++i) bytes += archiveBytes().substr(0, block - i) + std::string(i, static_cast<char>(i));
  std::filesystem::create_directories(dir.path() / "site/data/map");
  // The leading slash is dropped because joining an absolute path would discard the directory
  // before it.
  writeFile(dir.path() / "site" / archivePath.substr(1), bytes);
  std::string fingerprints;
  for (int i = 0; i < 4; ++i) fingerprints += (i ? ",\"" : "\"") + sha256Hex(bytes.substr(i * block, block)) + "\"";
  auto root = dir.path() / "lib";
  installFrontend(root);
  storeCopy(root, "/data/map/atlas-release.json",
            "{\"blockBytes\":262144,\"archives\":[{\"url\":\"" + archivePath +
                "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"blocks\":[" + fingerprints + "]}]}");
  nginxSite site({dir.path() / "site", {}, contentSourcePort(), true, {}});
  auto prog = startOn(root, dir.path());

  std::vector<httpResult> results(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      std::string range = "bytes=" + std::to_string(i * block) + "-" + std::to_string((i + 1) * block - 1);
      results[i] = get(prog->port(), archivePath, "Range: " + range + "\r\n");
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].res.result_int(), 206) << results[i].res.body();
    // Compared inside EXPECT_TRUE so that a failure does not print 256 KiB of binary data.
    EXPECT_TRUE(results[i].res.body() == bytes.substr(i * block, block)) << i;
  }
  std::istringstream log(site.accessLog());
  std::string method, uri, protocol, reused;
  int status = 0, lines = 0;
  std::size_t sent = 0;
  long connection = 0, first = 0;
  // Every field must be read to stay in step with the log, though only the URI, protocol and
  // connection are used.
  while (log >> method >> uri >> protocol >> status >> sent >> connection >> reused) {
    if (uri == "-") continue;  // nginxSite's own probe whether the port accepts
    ++lines;
    if (lines == 1) first = connection;
    EXPECT_EQ(protocol, "HTTP/2.0");
    EXPECT_EQ(connection, first) << site.accessLog();
  }
  // Also keeps the test from passing on an empty log, where the loop would check nothing.
  EXPECT_EQ(lines, 4) << site.accessLog();
}

}  // namespace
}  // namespace vorix::testing
