// Content sites that lie: endless bodies, wrong lengths, gzip bombs, peers that stall, shards
// that never end, huge app-shell manifests. Each ends with its error text, holds bounded memory
// and leaves nothing partial in the store. The peak memory and the bytes left are printed.
#include <chrono>
#include <fstream>
#include <functional>

#include "base/sha256.h"
#include "tests/support/test_site.h"
#include "transfer/appshell.h"
#include "transfer/scoped.h"
#include "transfer/verify.h"

namespace vorix {
namespace {

using namespace std::chrono_literals;
using testing::originConnection;
using testing::originRequest;

constexpr std::size_t mib = 1024 * 1024;

// The process's peak resident memory since the last resetPeak, in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak is the program's own only without AddressSanitizer, whose quarantine keeps freed
// blocks resident and whose shadow memory grows with every allocation: under it the figure is
// printed but not held to the limit, and everything else of each case still runs.
#ifdef __SANITIZE_ADDRESS__
constexpr bool peakMeasurable = false;
#else
constexpr bool peakMeasurable = true;
#endif
void expectPeakBelow(long peak, long limitKiB, const std::string& name) {
  if (peakMeasurable) {
    EXPECT_LT(peak, limitKiB) << name;
  }
}

// Writes piece after piece until the client goes away (or the origin stops).
void endless(originConnection& c, const std::string& piece) {
  while (c.ok()) c.sendRaw(piece);
}

class LyingUpstream : public testing::siteFixture {
 protected:
  LyingUpstream() {
    d_.client = newHttpClient({testing::testCaFile(), 1s, 1s});
    d_.status.busy = true;
  }
  std::uint64_t bytesUnder(const std::filesystem::path& folder) {
    std::uint64_t n = 0;
    for (const auto& name : testing::filesUnder(folder)) n += std::filesystem::file_size(folder / name);
    return n;
  }
  // Runs op with the peak memory reset, checks its error text and that the store is as before.
  void expectRefused(const std::string& name, const std::function<std::string()>& op, const std::string& text,
                     long peakLimitMiB) {
    auto before = testing::filesUnder(root());
    resetPeak();
    long base = peakKiB();
    auto started = std::chrono::steady_clock::now();
    std::string got = op();
    long peak = peakKiB() - base;
    EXPECT_NE(got.find(text), std::string::npos) << name << ": " << got;
    expectPeakBelow(peak, peakLimitMiB * 1024, name);
    EXPECT_EQ(testing::filesUnder(root()), before) << name << ": something partial or temporary was kept";
    std::cout << name << ": \"" << got.substr(0, 100) << "\"; peak memory +" << peak / 1024 << " MiB; " << bytesUnder(root())
              << " bytes in the store; "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
  }
  std::string save(const std::string& sitePath, const std::string& good) {
    auto r = saveVerified(d_, *ctx_, sitePath, static_cast<std::int64_t>(good.size()), blockHashes(good));
    return r ? "saved" : message(r.error());
  }
  static std::vector<std::string> blockHashes(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at == 0 || at < s.size(); at += 4 * mib) out.push_back(sha256Hex(s.substr(at, 4 * mib)));
    return out;
  }
};

TEST_F(LyingUpstream, FileBodiesThatLieEndWithTheirTextAndLeaveNothing) {
  const std::string good(1 * mib, 'g');
  const std::string piece(256 * 1024, 'x');
  struct row {
    std::string name;
    testing::originHandler answer;
    std::string text;
  };
  const row rows[] = {
      {"endless body after the right bytes",
       [&](const originRequest&, originConnection& c) {
         c.sendHead(200, {{"Content-Type", "text/plain"}});
         c.sendRaw(good);
         endless(c, piece);
       },
       "File size changed; the previous copy was kept"},
      {"endless chunked body of wrong bytes",
       [&](const originRequest&, originConnection& c) {
         c.sendHead(200, {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}});
         while (c.ok()) c.sendChunk(piece);
       },
       "File verification failed; the previous copy was kept"},
      {"Content-Length longer than the body",
       [&](const originRequest&, originConnection& c) {
         c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(2 * good.size())}});
         c.sendRaw(good.substr(0, good.size() / 2));
         c.close();
       },
       "Incomplete download: "},
      {"Content-Length shorter than the file",
       [&](const originRequest&, originConnection& c) {
         c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(good.size() / 2)}});
         c.sendRaw(good);
         c.close();  // what is beyond the length must not meet the next request on this connection
       },
       "Incomplete download: "},
      {"gzip body that expands a thousandfold",
       [bomb = testing::gzipBytes(std::string(1024 * mib / 4, 'g'))](const originRequest&, originConnection& c) {
         c.respond(200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, bomb);
       },
       "File size changed; the previous copy was kept"},
      {"TLS peer that stalls after the handshake", [](const originRequest&, originConnection& c) { c.sleep(5s); },
       "No response headers arrived within 1 second"},
      {"body that stalls after its first bytes",
       [&](const originRequest&, originConnection& c) {
         c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(good.size())}});
         c.sendRaw(good.substr(0, 1000));
         c.sleep(5s);
       },
       "Incomplete download: "},
  };
  for (const auto& r : rows) {
    route("/data/f.txt", r.answer);
    d_.client = newHttpClient({testing::testCaFile(), 1s, 1s});  // no connection kept from the row before
    expectRefused(
        r.name, [&] { return save("/data/f.txt", good); }, r.text, 48);
  }
}

TEST_F(LyingUpstream, AnAppShellGzipBombOrOversizedFileIsRefusedWithinItsCap) {
  siteFile("/index.html", "<html>new</html>");
  siteFile("/assets/a.js", "a");
  ASSERT_TRUE(publish::writeAppShell(site()));
  testing::writeFile(root() / "frontend/index.html", "<html>old</html>");
  const std::string bomb = testing::gzipBytes(std::string(256 * mib, ' '));
  route("/app-shell.json", [&](const originRequest&, originConnection& c) {
    c.respond(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, bomb);
  });
  auto update = [&] {
    auto r = updateFrontend(d_, *ctx_);
    return r ? "updated" : message(r.error());
  };
  // 64 MiB of blanks are read and then given up: no value came. The capped buffer is the figure;
  // the parser never sees more than one blank of a run.
  expectRefused("app-shell manifest gzip bomb", update, "parse error", 110);
  EXPECT_EQ(testing::readFileText(root() / "frontend/index.html"), "<html>old</html>");

  {
    std::lock_guard guard(mu_);
    routes_.erase("/app-shell.json");
  }
  route("/assets/a.js", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "text/javascript"}, {"Transfer-Encoding", "chunked"}});
    const std::string piece(mib, 'a');
    while (c.ok()) c.sendChunk(piece);
  });
  // The cap's buffer doubling to 64 MiB, plus the connection pool's thread and its heap.
  expectRefused("endless app-shell file", update, "App update verification failed; previous frontend was kept", 170);
}

TEST_F(LyingUpstream, AnAppShellOfThousandsOfFilesInstallsWithBoundedMemory) {
  constexpr int files = 3000;
  for (int i = 0; i < files; ++i) siteFile("/assets/f" + std::to_string(i) + ".js", "f" + std::to_string(i));
  siteFile("/index.html", "<html>many</html>");
  ASSERT_TRUE(publish::writeAppShell(site()));
  testing::writeFile(root() / "frontend/index.html", "<html>old</html>");
  resetPeak();
  long base = peakKiB();
  auto started = std::chrono::steady_clock::now();
  auto r = updateFrontend(d_, *ctx_);
  long peak = peakKiB() - base;
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(testing::filesUnder(root() / "frontend").size(), static_cast<std::size_t>(files + 2));
  expectPeakBelow(peak, 64 * 1024, "app-shell manifest of thousands of files");
  std::cout << "app-shell manifest of " << files << " files: installed; peak memory +" << peak / 1024 << " MiB; "
            << bytesUnder(root()) << " bytes in the store; "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
}

TEST_F(LyingUpstream, AnInventoryShardThatNeverEndsStopsAtItsCap) {
  siteFile("/data/a.txt", "alpha");
  siteFile("/data/b.txt", "beta");
  siteFile("/index.html", "<html>x</html>");
  ASSERT_TRUE(publish::writeAppShell(site()));
  publishInventory(1);
  route("/data/_core/app-offline-1.json", [](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
    c.sendChunk("[");
    const std::string piece = [] {
      std::string s;
      while (s.size() < mib) s += "[\"/data/z.txt\",1,[\"" + std::string(64, '0') + "\"]],";
      return s;
    }();
    while (c.ok()) c.sendChunk(piece);
  });
  testing::writeFile(root() / "frontend/index.html", "<html>old</html>");
  auto job = [&] {
    auto r = transferScoped(d_, *ctx_, jobMode::full, "", {});
    return r ? "done" : message(r.error());
  };
  auto before = testing::filesUnder(root());
  resetPeak();
  long base = peakKiB();
  std::string got = job();
  long peak = peakKiB() - base;
  EXPECT_EQ(got, "Download inventory verification failed");
  expectPeakBelow(peak, 160 * 1024, "inventory shard that never ends");
  // The app update before the shards and the files of the first shard may be saved; no temporary.
  for (const auto& name : testing::filesUnder(root()))
    EXPECT_EQ(std::filesystem::path(name).filename().string().find(".download-"), std::string::npos) << name;
  std::cout << "inventory shard that never ends: \"" << got << "\"; peak memory +" << peak / 1024 << " MiB; "
            << bytesUnder(root()) << " bytes in the store\n";
}

}  // namespace
}  // namespace vorix
