// Offline downloads against the real program: a job killed with SIGKILL at several points and
// resumed after a restart, a store that runs out of space, and the control path's refusals.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/json.h"
#include "publisher/publish.h"
#include "store/layout.h"
#include "tests/support/offline_program.h"

namespace vorix::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(OfflineDownload, AJobKilledAtAnyPointResumesWithNothingLost) {
  installApp(root(), "v1");
  siteFile("/data/a.txt", "alpha");
  siteFile("/data/b.txt", "beta");
  ASSERT_TRUE(publish::writeNoise(site() / "data/big.bin", 6 * 1024 * 1024 + 123, 7));
  siteFile("/data/c.txt", "gamma");
  siteFile("/data/d.txt", "delta");
  start(root());

  // The app-shell update: killed right after its last file (the page) was served, a little
  // later, and (under strace, which holds each rename) between the switch's two renames. Every
  // try has a new version to install.
  const path page = root() / names::frontend / "index.html";
  struct attempt {
    bool traced;
    std::function<void()> moment;
  };
  const attempt tries[] = {
      {false, [] {}},
      {false, [] { std::this_thread::sleep_for(1ms); }},
      {true,
       [page] {
         for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
           if (::access(page.c_str(), F_OK) != 0) return;  // the installed frontend was moved aside
         ADD_FAILURE() << "the installed frontend was never moved aside";
       }},
  };
  std::string installed = "v1", latest;
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    latest = "v" + std::to_string(i + 2);
    publishApp(latest);
    bool traced = tries[i].traced && (prog_.reset(), startTraced(root()));
    if (tries[i].traced && !traced) {
      std::cout << "strace cannot trace here: the kill between the switch's renames was not tried\n";
      start(root());
    }
    holdNext("/index.html", siteBytes("/index.html").size());
    status(i == 0 ? "full" : "resume");
    killWhenHeld(root(), tries[i].moment);
    const std::string before = installed;
    installed = expectIntact(root(), {installed, latest});
    if (traced) {
      // Killed with no frontend in place: start-up brought the previous one back.
      EXPECT_EQ(installed, before);
      EXPECT_FALSE(std::filesystem::exists(root() / names::previousFrontend));
    }
  }

  // A shard half-way through its body.
  const std::string shard = siteIndex()["shards"][1]["url"];
  holdNext(shard, siteBytes(shard).size() / 2);
  status("resume");
  killWhenHeld(root());
  expectIntact(root(), {installed, latest});

  // The large file past its first block: the first 4 MiB verified and written, the rest not yet.
  holdNext("/data/big.bin", 4 * 1024 * 1024 + 512 * 1024);
  status("resume");
  killWhenHeld(root());
  expectIntact(root(), {latest});
  EXPECT_TRUE(saved_.contains("/data/b.txt"));
  EXPECT_FALSE(saved_.contains("/data/big.bin"));

  // Between two files: the next one asked for, not yet answered.
  holdNext("/data/d.txt", std::nullopt);
  status("resume");
  killWhenHeld(root());
  expectIntact(root(), {latest});
  EXPECT_TRUE(saved_.contains("/data/big.bin"));
  EXPECT_TRUE(saved_.contains("/data/c.txt"));

  auto s = status("resume");
  s = waitIdle();
  EXPECT_EQ(s["phase"], "ready") << s.dump();
  EXPECT_EQ(s["canResume"], false);
  EXPECT_EQ(s["fullReady"], true);
  for (const auto& p : inventoryPaths()) EXPECT_EQ(sha256Hex(readFileText(local(root(), p))), sha256Hex(siteBytes(p))) << p;
  const std::string version = siteIndex()["version"];
  EXPECT_EQ(readFileText(root() / names::fullEdition), "{\"version\":\"" + version + "\"}");
  EXPECT_FALSE(std::filesystem::exists(root() / names::transferRecord));
}

TEST_F(OfflineDownload, AFullDiskEndsTheJobInErrorAndKeepsServing) {
  const path small = temp() / "small";
  std::filesystem::create_directories(small);
  // Room for the job to start: it refuses one that would leave less than 64 MiB.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=80m") != 0)
    GTEST_SKIP() << "cannot mount an 80 MiB tmpfs at " << small << " (" << std::strerror(errno)
                 << "); a full disk needs root with the right to mount";
  mountGuard guard{small, prog_};
  const path lib = small / "lib";
  installApp(lib, "v1");
  publishApp("v1");
  siteFile("/data/a.txt", "alpha");
  siteFile("/data/b.txt", "beta");
  ASSERT_TRUE(publish::writeNoise(site() / "data/zz-big.bin", 6 * 1024 * 1024, 3));
  publishInventory(2);
  start(lib);

  // The disk fills behind the job's back once it has started on the large file.
  holdNext("/data/zz-big.bin", 0);
  status("full");
  ASSERT_TRUE(waitHeld());
  fillDisk(small, 1024 * 1024);
  release();
  auto s = waitIdle();
  EXPECT_EQ(s["phase"], "error");
  EXPECT_NE(s["error"].get<std::string>().find("No space left on device"), std::string::npos) << s.dump();
  EXPECT_EQ(s["errorKind"], "diskFull") << s.dump();
  EXPECT_EQ(s["message"], "Saving /data/zz-big.bin");
  EXPECT_EQ(storedValid(lib), (std::set<std::string>{"/data/a.txt", "/data/b.txt"}));
  for (const auto& name : filesUnder(lib)) EXPECT_FALSE(path(name).filename().string().starts_with(".")) << name;
  EXPECT_TRUE(vorix::exists(lib / names::transferRecord));

  EXPECT_EQ(get(port_, "/_vorix/identity").res.result_int(), 200);
  auto page = get(port_, "/");
  EXPECT_EQ(page.res.result_int(), 200);
  EXPECT_NE(page.res.body().find("shell v1"), std::string::npos);
  EXPECT_EQ(get(port_, "/data/a.txt").res.body(), "alpha");
}

// The reply of curl (as a process) to one request: status code and body; nullopt without curl.
std::optional<std::pair<int, std::string>> curlControl(int port, const std::string& method,
                                                       const std::vector<std::string>& headers, const path& scratch) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) return std::nullopt;
  const path out = scratch / "curl-body";
  std::string cmd = "curl -s -o '" + out.string() + "' -w '%{http_code}'";
  cmd += method == "HEAD" ? " --head" : " -X " + method;
  if (method == "POST") cmd += " --data-binary '{\"action\":\"pause\"}'";
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + "/_vorix/desktop";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  char code[16] = {};
  std::size_t n = std::fread(code, 1, sizeof code - 1, pipe.get());
  code[n] = 0;
  return std::pair{std::atoi(code), method == "HEAD" ? std::string() : readFileText(out)};
}

TEST_F(OfflineDownload, TheControlPathAnswersOnlyThePageOfThisProgram) {
  installApp(root(), "v1");
  start(root());
  const std::string token = "X-Vorix-Token: " + token_;
  std::string wrong = token_;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct row {
    std::string name, method;
    std::vector<std::string> headers;
    int status;
  };
  const row rows[] = {
      {"no token", "GET", {}, 403},
      {"no token on a POST", "POST", {}, 403},
      {"a wrong token", "GET", {"X-Vorix-Token: " + wrong}, 403},
      {"a token one character short", "GET", {token.substr(0, token.size() - 1)}, 403},
      {"the token with one more character", "GET", {token + "0"}, 403},
      {"Origin null", "GET", {token, "Origin: null"}, 403},
      {"Origin naming the host by name", "GET", {token, "Origin: http://localhost:" + std::to_string(port_)}, 403},
      {"Origin with another port", "GET", {token, "Origin: http://127.0.0.1:" + std::to_string(port_ + 1)}, 403},
      {"HEAD with the token", "HEAD", {token}, 405},
      {"the token and no Origin", "GET", {token}, 200},
      {"the token and the program's own Origin", "GET", {token, "Origin: http://" + host()}, 200},
  };
  bool curlRan = false;
  for (const auto& r : rows) {
    std::string lines;
    for (const auto& h : r.headers) lines += h + "\r\n";
    auto got = control(r.method, lines, r.method == "POST" ? "{\"action\":\"pause\"}" : "");
    ASSERT_TRUE(got.ok) << r.name << ": " << got.error;
    EXPECT_EQ(got.res.result_int(), r.status) << r.name;
    if (r.status == 403) {
      EXPECT_EQ(got.res.body(), "Forbidden\n") << r.name;
      EXPECT_EQ(got.res[http::field::content_type], "text/plain; charset=utf-8") << r.name;
      EXPECT_EQ(got.res["X-Content-Type-Options"], "nosniff") << r.name;
    }
    const std::string& body = got.res.body();
    if (r.status == 200) {
      EXPECT_TRUE(body.starts_with("{\"installed\":true,") && body.ends_with("}\n")) << r.name;
    }

    auto viaCurl = curlControl(port_, r.method, r.headers, temp());
    if (!viaCurl) continue;
    curlRan = true;
    EXPECT_EQ(viaCurl->first, r.status) << "curl: " << r.name;
    if (r.status == 403) {
      EXPECT_EQ(viaCurl->second, "Forbidden\n") << "curl: " << r.name;
    }
  }
  auto s = status();
  EXPECT_EQ(s["phase"], "idle") << "a refused POST was carried out";
  if (!curlRan) std::cout << "curl is not installed: the refusals were tested over raw sockets only\n";
}

TEST_F(OfflineDownload, TwoFullRequestsStartOneJobPrepareGivesTheTotalsAndQuitEnds) {
  installApp(root(), "v1");
  publishApp("v1");
  siteFile("/data/a.txt", "alpha");
  siteFile("/data/b.txt", "beta");
  publishInventory(2);
  start(root());
  const std::string indexPath(inventoryIndexPath);

  auto prepared = status("prepare");
  EXPECT_EQ(prepared["phase"], "confirm");
  EXPECT_EQ(prepared["busy"], false);
  EXPECT_EQ(prepared["totalBytes"], siteIndex()["bytes"]);
  EXPECT_EQ(prepared["totalFiles"], siteIndex()["files"]);
  EXPECT_EQ(requests(indexPath), 1);

  // The job is held at its first request, so both requests meet it running.
  holdNext("/app-shell.json", std::nullopt);
  jsonValue replies[2];
  {
    std::jthread first([&] { replies[0] = status("full"); }), second([&] { replies[1] = status("full"); });
  }
  for (const auto& r : replies) EXPECT_EQ(r["busy"], true) << r.dump();
  ASSERT_TRUE(waitHeld());
  release();
  auto s = waitIdle();
  EXPECT_EQ(s["phase"], "ready") << s.dump();
  EXPECT_EQ(requests("/app-shell.json"), 1);
  EXPECT_EQ(requests(indexPath), 2);  // the prepare's and the one job's

  auto quit = control("POST", auth(), "{\"action\":\"quit\"}");
  EXPECT_EQ(quit.res.result_int(), 200);
  EXPECT_EQ(prog_->wait(1500ms), 0) << prog_->err();
}

}  // namespace
}  // namespace vorix::testing
