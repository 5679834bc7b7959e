// The request gate and local serving, over real HTTP against the running executable.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/e2e.h"

namespace vorix::testing {
namespace {

// The second <head> inside the body is deliberate: the token script must go in after the first one
// only.
const std::string indexPage = "<!doctype html><html><head><title>x</title></head><body><head></body></html>";

// One program serves the whole suite, so its state is static and the tests must leave the storage
// root as they found it. A test that changed a file or stopped the program would affect the ones
// after it.
class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tempDir;
    root_ = dir_->path() / "lib";
    installFrontend(root_, indexPage);
    writeFile(root_ / "frontend/app-sw.js", "self.addEventListener('fetch', () => {});");
    writeFile(root_ / "frontend/styles.css", "body{}");
    writeFile(root_ / "frontend/other/a.json", "{}");
    writeFile(root_ / "frontend/sub/index.html", "<p>sub</p>");
    writeFile(root_ / "frontend/v1.2/README", "plain words");
    writeFile(root_ / "frontend/ten.txt", "0123456789");
    // 64 << 20 is 67,108,864 bytes, enough that a reply is still under way when a client leaves
    // after reading 1024 of them.
    writeFile(root_ / "frontend/big.bin", std::string(64 << 20, 'b'));
    storeCopy(root_, "/data/x.json", "{\"a\":1}");
    // Differs from the copy above in case alone. Both must be served, and ContentTypesAndCaching
    // expects a different Cache-Control for each.
    storeCopy(root_, "/data/X.JSON", "{\"a\":2}");
    // release() hands the process to the static pointer, so it lives until TearDownTestSuite
    // deletes it.
    prog_ = startOn(root_, dir_->path()).release();
    port_ = prog_->port();
  }
  static void TearDownTestSuite() {
    // The program goes before its folder, so that nothing is still serving from the files when the
    // folder is removed.
    delete prog_;
    delete dir_;
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }
  // Cuts the token out of the index page: the searched text is 10 characters long and the 64 after
  // it are the token. Without a match the result is empty, which the caller's size check catches.
  static std::string token() {
    auto r = get(port_, "/");
    auto at = r.res.body().find("{\"token\":\"");
    return at == std::string::npos ? "" : r.res.body().substr(at + 10, 64);
  }

  static inline tempDir* dir_ = nullptr;
  static inline std::filesystem::path root_;
  static inline program* prog_ = nullptr;
  static inline int port_ = 0;
};

// No page of another origin may frame the application, whatever the reply.
void expectFramingRefused(const httpResult& r) {
  EXPECT_EQ(r.res["X-Frame-Options"], "DENY");
  EXPECT_EQ(r.res["Content-Security-Policy"], "frame-ancestors 'none'");
}

// The ASSERT ends only this helper when the request itself failed; the calling test goes on to its
// next case. The body is compared with its trailing newline, so text is passed without one.
void expectRefusal(const httpResult& r, unsigned status, const std::string& text) {
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.res.result_int(), status);
  EXPECT_EQ(r.res.body(), text + "\n");
  EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r.res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r.res[http::field::cache_control], "no-cache");
  expectFramingRefused(r);
}

TEST_F(Serving, RefusesEveryOtherHost) {
  // The name instead of the address, a wrong port, no port and an empty host: the header has to
  // match address and port exactly.
  for (const std::string& h : std::vector<std::string>{"localhost:" + std::to_string(port_),
                                                       "127.0.0.1:" + std::to_string(port_ + 1), "127.0.0.1", ""})
    expectRefusal(request(port_, "GET", "/", h), 403, "Invalid host");
  // An absolute-form target names the host itself.
  auto r = request(port_, "GET", "http://" + host() + "/styles.css", "elsewhere");
  EXPECT_EQ(r.res.result_int(), 200);
  // The reverse case: a correct Host header does not rescue a target that names another host.
  expectRefusal(request(port_, "GET", "http://localhost:" + std::to_string(port_) + "/", host()), 403, "Invalid host");
}

TEST_F(Serving, AnswersTheIdentityToEveryMethod) {
  // The identity is the SHA-256 of the storage root's path in hex, hence the Content-Length of 64
  // for HEAD below.
  const std::string id = sha256Hex(root_.string());
  for (std::string m : {"GET", "POST", "PUT", "DELETE"}) {
    auto r = request(port_, m, "/_vorix/identity", host());
    EXPECT_EQ(r.res.result_int(), 200) << m;
    EXPECT_EQ(r.res.body(), id) << m;
    EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8");
  }
  auto head = request(port_, "HEAD", "/_vorix/identity", host());
  EXPECT_EQ(head.res.result_int(), 200);
  EXPECT_EQ(head.res[http::field::content_length], "64");
  // The route matches exactly; with a trailing slash it falls under the ordinary path rules and is
  // refused.
  expectRefusal(get(port_, "/_vorix/identity/"), 400, "Invalid path");
}

TEST_F(Serving, AdmitsOnlyGetAndHead) {
  // Methods are case-sensitive in HTTP, so lower-case "get" is refused like any other unknown
  // method.
  for (std::string m : {"get", "POST", "PUT", "OPTIONS"})
    expectRefusal(request(port_, m, "/styles.css", host()), 405, "Method not allowed");
  auto r = request(port_, "HEAD", "/styles.css", host());
  EXPECT_EQ(r.res.result_int(), 200);
  // The length of "body{}", sent although a HEAD reply has no body.
  EXPECT_EQ(r.res[http::field::content_length], "6");
}

TEST_F(Serving, PageRoutesGetTheIndexPageWithTheToken) {
  std::string t = token();
  ASSERT_EQ(t.size(), 64u);
  const std::string expected = "<!doctype html><html><head><script>window.__VORIX_DESKTOP__={\"token\":\"" + t +
                               "\"};</script><title>x</title></head><body><head></body></html>";
  for (std::string path :
       {"/", "/index.html", "/research-development", "/research-development/", "/research-development/abc-9/"}) {
    // On an ordinary file these headers could give a 206 or a 304. The page carries the token, so
    // it must come back whole with 200 each time.
    auto r = get(port_, path, "Range: bytes=0-3\r\nIf-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT\r\n");
    EXPECT_EQ(r.res.result_int(), 200) << path;
    EXPECT_EQ(r.res.body(), expected) << path;
    EXPECT_EQ(r.res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r.res[http::field::cache_control], "no-cache");
    expectFramingRefused(r);
    // Without a Last-Modified date a browser has no date to send back in a conditional request for
    // the page.
    EXPECT_EQ(r.res.find(http::field::last_modified), r.res.end());
  }
  // Not page routes: ordinary site paths, missing and not fetchable.
  for (std::string path : {"/research-development/Abc", "/research-development/a/b", "/research-developments"})
    expectRefusal(get(port_, path), 404, "404 page not found");
  // An empty path segment makes the path itself invalid, so this is a 400 where the well-formed
  // paths above get a 404.
  expectRefusal(get(port_, "/research-development//"), 400, "Invalid path");
}

TEST_F(Serving, PathRules) {
  // The last two are checked after decoding: %2e%2e is ".." and %5c is a backslash.
  for (std::string path : {"/assets/", "//x", "/a/../styles.css", "/.hidden", "/%2e%2e/x", "/a%5cb"})
    expectRefusal(get(port_, path), 400, "Invalid path");
  // SetUpTestSuite wrote this file, so the 404 shows that the name is withheld and not that the
  // file is absent.
  expectRefusal(get(port_, "/app-sw.js"), 404, "404 page not found");
}

TEST_F(Serving, ContentTypesAndCaching) {
  struct row {
    std::string path, type, cache;
  };
  // Only the stored copy /data/x.json may be cached for a second; the others must be revalidated.
  // README has no extension, and the dot in its folder's name must not be taken for one.
  for (const auto& r : std::vector<row>{{"/styles.css", "text/css; charset=utf-8", "no-cache"},
                                        {"/data/x.json", "application/json", "public, max-age=1"},
                                        {"/data/X.JSON", "application/json", "no-cache"},
                                        {"/other/a.json", "application/json", "no-cache"},
                                        {"/v1.2/README", "text/plain; charset=utf-8", "no-cache"}}) {
    auto res = get(port_, r.path);
    EXPECT_EQ(res.res.result_int(), 200) << r.path;
    EXPECT_EQ(res.res[http::field::content_type], r.type) << r.path;
    EXPECT_EQ(res.res[http::field::cache_control], r.cache) << r.path;
    EXPECT_EQ(res.res["X-Content-Type-Options"], "nosniff");
    expectFramingRefused(res);
    EXPECT_EQ(res.res[http::field::accept_ranges], "bytes");
    EXPECT_NE(res.res[http::field::last_modified], "");
  }
}

TEST_F(Serving, RangesAndConditionalRequests) {
  auto whole = get(port_, "/ten.txt");
  ASSERT_EQ(whole.res.result_int(), 200);
  // Kept to be sent back below, where an equal date has to count as not modified.
  std::string modified(whole.res[http::field::last_modified]);

  // Both ends of a range are inclusive, so 2-4 is three bytes.
  auto part = get(port_, "/ten.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(part.res.result_int(), 206);
  EXPECT_EQ(part.res.body(), "234");
  EXPECT_EQ(part.res[http::field::content_range], "bytes 2-4/10");

  // Two ranges, the first byte and everything from offset 8, need a multipart reply.
  auto multi = get(port_, "/ten.txt", "Range: bytes=0-0,8-\r\n");
  EXPECT_EQ(multi.res.result_int(), 206);
  EXPECT_TRUE(multi.res[http::field::content_type].starts_with("multipart/byteranges; boundary="));

  // Starts beyond the 10 bytes, so nothing can be sent; the reply names the real length in place
  // of a range.
  auto none = get(port_, "/ten.txt", "Range: bytes=50-60\r\n");
  EXPECT_EQ(none.res.result_int(), 416);
  EXPECT_EQ(none.res[http::field::content_range], "bytes */10");

  auto notModified = get(port_, "/ten.txt", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(notModified.res.result_int(), 304);
  EXPECT_EQ(notModified.res.body(), "");
  // The file was written long after 1970, so the precondition fails.
  auto failed = get(port_, "/ten.txt", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
  EXPECT_EQ(failed.res.result_int(), 412);
  // If-Range with an outdated date cancels the Range header: the client gets the whole file, since
  // its partial copy may belong to other content.
  auto stale = get(port_, "/ten.txt", "Range: bytes=0-0\r\nIf-Range: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
  EXPECT_EQ(stale.res.result_int(), 200);
  EXPECT_EQ(stale.res.body(), "0123456789");

  auto sub = get(port_, "/sub/index.html");
  EXPECT_EQ(sub.res.result_int(), 301);
  // Relative to /sub/index.html, "./" leads to /sub/, so a folder's page has one address.
  EXPECT_EQ(sub.res[http::field::location], "./");
}

TEST_F(Serving, KeepsConnectionsAliveAcrossRequests) {
  // All three exchanges use this one client, so a server that closed after a reply would fail the
  // second round.
  rawClient c(port_);
  for (int i = 0; i < 3; ++i) {
    auto r = c.exchange("GET /ten.txt HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.body(), "0123456789");
  }
}

TEST_F(Serving, OutlivesABrowserThatLeavesMidReply) {
  for (int i = 0; i < 3; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    boost::asio::write(s, boost::asio::buffer("GET /big.bin HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    char buf[1024];
    // Returns once buf is full, so the reply has certainly begun before the socket is dropped.
    boost::asio::read(s, boost::asio::buffer(buf));
    // With a linger time of zero, closing resets the connection instead of ending it in order. The
    // close happens when s goes out of scope at the end of the round, so the server's next write
    // meets an error.
    s.set_option(boost::asio::socket_base::linger(true, 0));
  }
  // Leaves the server time to run into the resets before it is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(prog_->exited());
  EXPECT_EQ(get(port_, "/ten.txt").res.body(), "0123456789");
}

TEST(ServingWithoutIndex, TheRootIsNotFoundAndThePreviousFrontendIsNotAsked) {
  tempDir dir;
  auto root = dir.path() / "lib";
  writeFile(root / "frontend/index.html", "x");
  auto p = startOn(root, dir.path());
  // The index is there for the start and taken away only while the program runs; the previous
  // frontend gets its files after that.
  std::filesystem::remove(root / "frontend/index.html");
  writeFile(root / "frontend.previous/index.html", "<head>old</head>");
  writeFile(root / "frontend.previous/old.css", "old{}");
  auto r = get(p->port(), "/");
  EXPECT_EQ(r.res.result_int(), 404);
  EXPECT_EQ(r.res.body(), "404 page not found\n");
  // Other paths do fall back to frontend.previous, so the 404 for "/" is a rule for the index page
  // and not a missing fallback.
  EXPECT_EQ(get(p->port(), "/old.css").res.body(), "old{}");
}

}  // namespace
}  // namespace vorix::testing
