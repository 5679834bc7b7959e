#pragma once
// The real program against a content site in a folder: the site fixture's origin reached through
// a relay on the content source's port, the program's control path with its token, and a
// storage folder on a small file system of its own.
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
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "base/json.h"
#include "publisher/publish.h"
#include "store/layout.h"
#include "tests/origin_e2e.h"
#include "tests/support/test_site.h"

namespace vorix::testing {

using namespace std::chrono_literals;

inline sockaddr_in loopback(unsigned short port) { return {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}}; }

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

inline std::string tokenFrom(const std::string& page) {
  std::smatch m;
  static const std::regex token("\"token\":\"([0-9a-f]{64})\"");
  return std::regex_search(page, m, token) ? m[1].str() : "";
}

inline const std::string resumeMessage = "An earlier download can be resumed. Files already saved are kept.";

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
  jsonValue siteIndex() { return *parseFirst(siteBytes(std::string(inventoryIndexPath))); }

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
      if (first) c.sendRaw(std::string_view(body).substr(sent));
      else c.respond(200, type, body);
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
    const std::vector<std::string> args{"-f",
                                        "--seccomp-bpf",
                                        "-o",
                                        "/dev/null",
                                        "-e",
                                        "trace=" + renames,
                                        "-e",
                                        "inject=" + renames + ":delay_exit=200000",
                                        executable.string(),
                                        "--storage",
                                        root.string(),
                                        "--listen",
                                        "127.0.0.1:0",
                                        "--no-open"};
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
      if (r.res.result_int() == 200) {
        EXPECT_TRUE(r.res.body() == siteBytes(p)) << p << " served other bytes";
      }
    }
    relay_->offline(false);
    return version;
  }

  // Kills the program as soon as the held request arrived (after pause), lets the origin go on,
  // and starts the program again on the same root.
  void killWhenHeld(
      const path& root, const std::function<void()>& moment = [] {}) {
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

// Fills the file system that holds folder with the one file folder/filler until only about leave
// bytes are free (statvfs's f_bavail, what the program sees).
inline void fillDisk(const path& folder, std::size_t leave) {
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(folder.c_str(), &fs), 0);
  const std::size_t free = static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
  ASSERT_GT(free, leave);
  writeFile(folder / "filler", std::string(free - leave, 'f'));
}

// Gives the tmpfs mounted at folder a new size, keeping what it holds.
inline bool resizeDisk(const path& folder, const std::string& size) {
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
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

}  // namespace vorix::testing
