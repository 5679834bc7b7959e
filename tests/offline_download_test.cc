// Offline downloads against the real program: a job killed with SIGKILL at several points and
// resumed after a restart, a store that runs out of space, and the control path's refusals.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "publisher/publish.h"
#include "store/json.h"
#include "store/layout.h"
#include "tests/origin_e2e.h"
#include "transfer/test_site.h"

namespace vorix::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(unsigned short port) { return {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}}; }

// Forwards every TCP connection made to 127.0.0.1:port to 127.0.0.1:target byte for byte (TLS
// passes through untouched), so the site fixture's origin answers on the content source's port.
// While offline, new connections are closed at once: the content site is unreachable.
class tcpRelay {
 public:
  tcpRelay(unsigned short port, unsigned short target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 128) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~tcpRelay() { stop(); }
  tcpRelay(const tcpRelay&) = delete;
  tcpRelay& operator=(const tcpRelay&) = delete;

  bool listening() const { return listener_ >= 0; }
  void offline(bool on) { offline_ = on; }

  // Closes the listener and every forwarded connection; idempotent.
  void stop() {
    if (listener_ < 0 || stopped_.exchange(true)) return;
    // Never read: the byte keeps the pipe readable, so every poll below wakes up and ends.
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    accepter_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard guard(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void acceptLoop() {
    while (true) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = offline_ ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in b = loopback(target_);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        if (out >= 0) ::close(out);
        ::close(in);
        continue;
      }
      std::lock_guard guard(mu_);
      pumps_.emplace_back([this, in, out] { pump(in, out); });
    }
  }
  // Copies both ways until either side ends its connection or the relay stops.
  void pump(int a, int b) {
    std::vector<char> buf(64 * 1024);
    for (bool done = false; !done;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
      if (p[2].revents) break;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!p[i].revents) continue;
        auto n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
        done = n <= 0 || !sendAll(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
      }
    }
    ::close(a);
    ::close(b);
  }
  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      auto n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  unsigned short target_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> offline_{false}, stopped_{false};
  std::thread accepter_;
  std::mutex mu_;  // guards pumps_
  std::vector<std::thread> pumps_;
};

std::string tokenFrom(const std::string& page) {
  std::smatch m;
  static const std::regex token("\"token\":\"([0-9a-f]{64})\"");
  return std::regex_search(page, m, token) ? m[1].str() : "";
}

const std::string resumeMessage = "An earlier download can be resumed. Files already saved are kept.";

// The site served through the relay on the content source's port, the real program on a storage
// root, and holds: a site path whose next request stops part-way until release().
class OfflineDownload : public siteFixture {
 protected:
  void SetUp() override {
    VORIX_REQUIRE_LOCAL_SOURCE();
    relay_ = std::make_unique<tcpRelay>(contentSourcePort(), origin_.port());
    ASSERT_TRUE(relay_->listening()) << "cannot listen on the content source's port " << contentSourcePort();
  }
  void TearDown() override {
    prog_.reset();
    release();
    if (relay_) relay_->stop();
  }

  // App version v in folder: its page and script name v.
  void makeApp(const path& folder, const std::string& v) {
    writeFile(folder / "index.html", "<html><head><title>" + v + "</title></head><body>shell " + v + "</body></html>");
    writeFile(folder / "assets/app.js", "start('" + v + "');");
    auto w = publish::writeAppShell(folder);
    ASSERT_TRUE(w) << message(w.error());
  }
  void installApp(const path& root, const std::string& v) {
    makeApp(temp() / ("app-" + v), v);
    std::filesystem::create_directories(root);
    std::filesystem::copy(temp() / ("app-" + v), root / names::frontend, std::filesystem::copy_options::recursive);
  }
  // Puts app version v into the site and publishes the inventory of the whole site.
  void publishApp(const std::string& v) {
    makeApp(temp() / ("app-" + v), v);
    std::filesystem::copy(temp() / ("app-" + v), site(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    publishInventory(2);
  }
  std::string siteBytes(const std::string& sitePath) { return readFileText(site() / sitePath.substr(1)); }
  // Every site path of the download inventory, in its order.
  std::vector<std::string> inventoryPaths() {
    std::vector<std::string> out;
    auto files = publish::listFiles(site());
    EXPECT_TRUE(files) << message(files.error());
    for (const auto& f : files.value_or(std::vector<publish::siteFile>{}))
      if (!f.sitePath.starts_with("/data/_core/") && f.sitePath != "/app-shell.json") out.push_back(f.sitePath);
    return out;
  }
  jsonValue siteIndex() { return *parseFirst(siteBytes(std::string(publish::indexPath))); }

  // The next request for sitePath gets its head and the first bodyBytes bytes of its body (no
  // head at all when nullopt); then the origin tells waitHeld and writes the rest after release().
  void holdNext(const std::string& sitePath, std::optional<std::size_t> bodyBytes) {
    {
      std::lock_guard guard(holdMu_);
      held_ = released_ = false;
      holdPath_ = sitePath;
      holdBytes_ = bodyBytes;
    }
    route(sitePath, [this, sitePath](const originRequest&, originConnection& c) {
      const std::string body = siteBytes(sitePath);
      const headerList type{{"Content-Type", sitePath.ends_with(".json") ? "application/json" : "application/octet-stream"}};
      std::unique_lock lock(holdMu_);
      if (holdPath_ != sitePath) {
        lock.unlock();
        return c.respond(200, type, body);
      }
      holdPath_.clear();
      const std::optional<std::size_t> first = holdBytes_;
      lock.unlock();
      std::size_t sent = 0;
      if (first) {
        headerList head = type;
        head.emplace_back("Content-Length", std::to_string(body.size()));
        c.sendHead(200, head);
        sent = std::min(*first, body.size());
        c.sendRaw(std::string_view(body).substr(0, sent));
      }
      lock.lock();
      held_ = true;
      holdCv_.notify_all();
      holdCv_.wait_for(lock, 30s, [this] { return released_; });
      lock.unlock();
      if (first)
        c.sendRaw(std::string_view(body).substr(sent));
      else
        c.respond(200, type, body);
    });
  }
  bool waitHeld() {
    std::unique_lock lock(holdMu_);
    return holdCv_.wait_for(lock, 20s, [this] { return held_; });
  }
  void release() {
    std::lock_guard guard(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }

  void start(const path& root) {
    prog_ = startOn(root, temp());
    readPortAndToken();
  }
  // Starts the program under strace with every rename held 200 ms after it returns, so that a
  // kill can land between the two folder renames of the app-shell switch. False when strace is
  // missing or cannot trace here.
  bool startTraced(const path& root) {
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0) return false;
    const std::string renames = "rename,renameat,renameat2";
    const std::vector<std::string> args{"-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=" + renames, "-e",
                                        "inject=" + renames + ":delay_exit=200000", executable.string(), "--storage",
                                        root.string(), "--listen", "127.0.0.1:0", "--no-open"};
    prog_ = std::make_unique<program>(strace, args, temp());
    if (!prog_->waitReady()) return false;
    readPortAndToken();
    return true;
  }
  void readPortAndToken() {
    port_ = prog_->port();
    token_ = tokenFrom(get(port_, "/").res.body());
    ASSERT_EQ(token_.size(), 64u) << prog_->err();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string auth() const { return "X-Vorix-Token: " + token_ + "\r\n"; }
  // One request to the control path with the given header lines.
  httpResult control(const std::string& method, const std::string& headers, const std::string& body = "") {
    std::string extra = headers;
    if (method == "POST") extra += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    rawClient c(port_);
    return c.exchange(method + " /_vorix/desktop HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n" + body,
                      method == "HEAD");
  }
  // The status record after the action (or a GET when action is empty); null when none came.
  jsonValue status(const std::string& action = "") {
    auto r = action.empty() ? control("GET", auth()) : control("POST", auth(), "{\"action\":\"" + action + "\"}");
    if (!r.ok || r.res.result_int() != 200) {
      ADD_FAILURE() << action << ": " << r.error << r.res.result_int() << " " << r.res.body();
      return nullptr;
    }
    auto j = parseFirst(r.res.body());
    return j ? *j : nullptr;
  }
  // Polls the status every 50 ms until done holds or the limit passes; the last status read.
  jsonValue waitStatus(const std::function<bool(const jsonValue&)>& done, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    jsonValue s;
    while (std::chrono::steady_clock::now() < end) {
      s = status();
      if (s.is_object() && done(s)) return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the status did not arrive in time: " << s.dump();
    return s;
  }
  jsonValue waitIdle() {
    return waitStatus([](const jsonValue& s) { return !s["busy"].get<bool>() && s["phase"] != "checking"; });
  }

  // Site paths whose copy in the content store is the site's bytes; fails for any other file
  // under a real (not temporary) name there.
  std::set<std::string> storedValid(const path& root) {
    std::map<std::string, std::string> byAddress;
    for (const auto& p : inventoryPaths()) byAddress[contentAddress(p).generic_string()] = p;
    std::set<std::string> out;
    for (const auto& name : filesUnder(root / names::contentStore)) {
      std::string rel = std::string(names::contentStore) + "/" + name;
      if (path(name).filename().string().starts_with(".")) continue;  // a temporary left by the kill
      auto it = byAddress.find(rel);
      if (it == byAddress.end()) {
        ADD_FAILURE() << "unknown file in the store: " << rel;
        continue;
      }
      EXPECT_EQ(sha256Hex(readFileText(root / rel)), sha256Hex(siteBytes(it->second))) << it->second;
      out.insert(it->second);
    }
    return out;
  }

  // After a restart on root: the resume offer, nothing saved before lost, a whole frontend of one
  // of the versions allowed, and every site file served whole or not at all (with the content
  // site unreachable, so nothing is fetched). Returns the version served.
  std::string expectIntact(const path& root, const std::set<std::string>& versions) {
    auto s = status();
    EXPECT_EQ(s["phase"], "paused");
    EXPECT_EQ(s["canResume"], true);
    EXPECT_EQ(s["busy"], false);
    EXPECT_EQ(s["message"], resumeMessage);
    EXPECT_TRUE(vorix::exists(root / names::transferRecord));

    auto now = storedValid(root);
    for (const auto& p : saved_) EXPECT_TRUE(now.contains(p)) << "lost after the restart: " << p;
    saved_ = now;

    relay_->offline(true);
    auto page = get(port_, "/");
    std::smatch m;
    static const std::regex whole(
        "^<html><head><script>.*</script><title>(v[0-9]+)</title></head><body>shell (v[0-9]+)</body></html>$");
    const std::string body = page.res.body();
    std::string version;
    EXPECT_EQ(page.res.result_int(), 200);
    if (std::regex_match(body, m, whole) && m[1] == m[2]) {
      version = m[1];
      EXPECT_TRUE(versions.contains(version)) << version;
      EXPECT_EQ(get(port_, "/assets/app.js").res.body(), "start('" + version + "');") << "a mix of versions";
    } else {
      ADD_FAILURE() << "not a whole index page: " << body;
    }
    for (const auto& p : inventoryPaths()) {
      if (!p.starts_with("/data/")) continue;
      auto r = get(port_, p);
      if (r.res.result_int() == 200) { EXPECT_TRUE(r.res.body() == siteBytes(p)) << p << " served other bytes"; }
    }
    relay_->offline(false);
    return version;
  }

  // Kills the program as soon as the held request arrived (after pause), lets the origin go on,
  // and starts the program again on the same root.
  void killWhenHeld(const path& root, const std::function<void()>& moment = [] {}) {
    ASSERT_TRUE(waitHeld()) << "the job never reached the held request; " << prog_->err();
    moment();
    killProgram();
    release();
    start(root);
  }

  // SIGKILL to the program; under strace to its traced child first, waiting until it is dead.
  void killProgram() {
    const std::string self = std::to_string(prog_->pid());
    std::ifstream children("/proc/" + self + "/task/" + self + "/children");
    for (pid_t child; children >> child;) {
      ::kill(child, SIGKILL);
      for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        std::string stat = readFileText("/proc/" + std::to_string(child) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    prog_->killHard();
  }

  std::unique_ptr<tcpRelay> relay_;
  std::unique_ptr<program> prog_;
  int port_ = 0;
  std::string token_;
  std::set<std::string> saved_;  // site paths found saved and valid at the last restart

  std::mutex holdMu_;  // guards the four below
  std::condition_variable holdCv_;
  std::string holdPath_;
  std::optional<std::size_t> holdBytes_;
  bool held_ = false, released_ = false;
};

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
      {true, [page] {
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
  for (const auto& p : inventoryPaths())
    EXPECT_EQ(sha256Hex(readFileText(local(root(), p))), sha256Hex(siteBytes(p))) << p;
  const std::string version = siteIndex()["version"];
  EXPECT_EQ(readFileText(root() / names::fullEdition), "{\"version\":\"" + version + "\"}");
  EXPECT_FALSE(std::filesystem::exists(root() / names::transferRecord));
}

// Unmounts the folder when the test ends, after the program that uses it.
struct mountGuard {
  path folder;
  std::unique_ptr<program>& prog;
  ~mountGuard() {
    prog.reset();
    ::umount2(folder.c_str(), MNT_DETACH);
  }
};

TEST_F(OfflineDownload, AFullDiskEndsTheJobInErrorAndKeepsServing) {
  const path small = temp() / "small";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a 4 MiB tmpfs at " << small << " (" << std::strerror(errno)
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

  status("full");
  auto s = waitIdle();
  EXPECT_EQ(s["phase"], "error");
  EXPECT_NE(s["error"].get<std::string>().find("No space left on device"), std::string::npos) << s.dump();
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
    if (r.status == 200) { EXPECT_TRUE(body.starts_with("{\"installed\":true,") && body.ends_with("}\n")) << r.name; }

    auto viaCurl = curlControl(port_, r.method, r.headers, temp());
    if (!viaCurl) continue;
    curlRan = true;
    EXPECT_EQ(viaCurl->first, r.status) << "curl: " << r.name;
    if (r.status == 403) { EXPECT_EQ(viaCurl->second, "Forbidden\n") << "curl: " << r.name; }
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
  const std::string indexPath(publish::indexPath);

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
