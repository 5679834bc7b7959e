// A kill at every write: the program built with crash points is ended at file-system step N of
// the store, for every N until the work completes before reaching N, and started again each
// time on what the kill left. Scenarios: a full job with its app-shell update and a large entry
// (a write per block), a portal job, the first-run install of the embedded archive, and a clear.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <zip.h>

#include "base/json.h"
#include "publisher/publish.h"
#include "store/layout.h"
#include "tests/origin_e2e.h"
#include "tests/support/test_site.h"

namespace vorix::testing {
namespace {

using namespace std::chrono_literals;
using path = std::filesystem::path;

const std::string resumeMessage = "An earlier download can be resumed. Files already saved are kept.";
const std::vector<std::string> temporaryPrefixes = {".download-", ".verified-", ".frontend-update-",
                                                    ".install-",  ".partial-",  ".files-cleared-"};
// An entry of three fingerprint blocks, the last one short.
const std::string bigPath = "/data/big.bin";
constexpr std::uint64_t blockBytes = 4194304;
constexpr std::uint64_t bigBytes = 2 * blockBytes + 1000;

std::vector<path> partialsUnder(const path& root) {
  std::vector<path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".partial-")) out.push_back(it->path());
  return out;
}

// Leftover temporaries anywhere under root: files and folders whose name has one of the prefixes.
std::vector<path> temporariesUnder(const path& root) {
  std::vector<path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const auto& p : temporaryPrefixes)
      if (name.starts_with(p)) {
        out.push_back(it->path());
        if (it->is_directory()) it.disable_recursion_pending();
      }
  }
  return out;
}

bool isTemporary(const path& rel) {
  for (const auto& part : rel)
    for (const auto& p : temporaryPrefixes)
      if (part.string().starts_with(p)) return true;
  return false;
}

std::string tokenFrom(const std::string& page) {
  std::smatch m;
  static const std::regex token("\"token\":\"([0-9a-f]{64})\"");
  return std::regex_search(page, m, token) ? m[1].str() : "";
}

// One run of the program: started with VORIX_CRASH_AT=crashAt (none when 0).
class run {
 public:
  run(const path& root, const path& logs, std::uint64_t crashAt) {
    // The variable is only for the child: this process read its own setting (none) long before.
    if (crashAt) ::setenv("VORIX_CRASH_AT", std::to_string(crashAt).c_str(), 1);
    prog_ = std::make_unique<program>(
        executable, std::vector<std::string>{"--storage", root.string(), "--listen", "127.0.0.1:0", "--no-open"}, logs);
    ::unsetenv("VORIX_CRASH_AT");
    ready_ = prog_->waitReady();
    if (ready_) {
      port_ = prog_->port();
      token_ = tokenFrom(get(port_, "/").res.body());
    }
  }
  bool ready() const { return ready_; }
  // True when the process was ended by a crash point (exit status 137).
  bool killed() { return prog_->exited() && prog_->wait() == 137; }
  std::string err() const { return prog_->err(); }
  int port() const { return port_; }

  // The status after the action (a GET when empty); nullopt when no reply came (the process ended).
  std::optional<jsonValue> status(const std::string& body = "") {
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string head = "X-Vorix-Token: " + token_ + "\r\n";
    std::string req = body.empty() ? "GET /_vorix/desktop HTTP/1.1\r\nHost: " + host + "\r\n" + head + "\r\n"
                                   : "POST /_vorix/desktop HTTP/1.1\r\nHost: " + host + "\r\n" + head +
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    rawClient c(port_);
    auto r = c.exchange(req);
    if (!r.ok || r.res.result_int() != 200) return std::nullopt;
    auto j = parseFirst(r.res.body());
    return j ? std::optional<jsonValue>(*j) : std::nullopt;
  }
  // Polls until the job is idle again; nullopt when the process ended first or time ran out.
  std::optional<jsonValue> waitIdle(std::chrono::seconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto s = status();
      if (!s) {
        if (prog_->exited()) return std::nullopt;
      } else if (!(*s)["busy"].get<bool>() && (*s)["phase"] != "checking") {
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void stop() { prog_->killHard(); }

 private:
  std::unique_ptr<program> prog_;
  bool ready_ = false;
  int port_ = 0;
  std::string token_;
};

// Figures of one scenario for the closing line.
struct tally {
  int killed = 0, resumeOffers = 0, maxTemporaries = 0;
};

class CrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    VORIX_REQUIRE_LOCAL_SOURCE();
    std::filesystem::create_directories(site());
    origin_ = std::make_unique<testOrigin>([this](const originRequest& r, originConnection& c) { handle(r, c); },
                                           contentSourcePort());
  }
  void TearDown() override {
    if (origin_) origin_->stop();
  }

  path site() const { return dir_.path() / "site"; }
  path root() const { return dir_.path() / "lib"; }
  std::string siteBytes(const std::string& sitePath) const { return readFileText(site() / sitePath.substr(1)); }

  // App version v: its page and script name v.
  void makeApp(const path& folder, const std::string& v) {
    writeFile(folder / "index.html", "<html><head><title>" + v + "</title></head><body>shell " + v + "</body></html>");
    writeFile(folder / "assets/app.js", "start('" + v + "');");
    auto w = publish::writeAppShell(folder);
    ASSERT_TRUE(w) << message(w.error());
  }
  // The site holds app v2 and a handful of data files, one portal's under /data/p/; the storage
  // root starts with app v1 installed.
  void makeSite() {
    makeApp(site(), "v2");
    makeApp(dir_.path() / "app-v1", "v1");
    writeFile(site() / "data/a.txt", "alpha");
    writeFile(site() / "data/b.txt", std::string(300'000, 'b'));
    writeFile(site() / "data/p/c.txt", "gamma");
    writeFile(site() / "data/p/d.txt", "delta");
    ASSERT_TRUE(publish::writeNoise(site() / bigPath.substr(1), bigBytes, 9));
    auto w = publish::writeInventory(site(), 2);
    ASSERT_TRUE(w) << message(w.error());
    auto files = publish::listFiles(site());
    ASSERT_TRUE(files);
    for (const auto& f : *files)
      if (!f.sitePath.starts_with("/data/_core/") && f.sitePath != "/app-shell.json") inventory_.push_back(f.sitePath);
  }
  void freshRoot() {
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    std::filesystem::copy(dir_.path() / "app-v1", root() / names::frontend, std::filesystem::copy_options::recursive);
  }

  // Site paths whose copy in the content store holds the site's bytes; any other file under a
  // real name there fails.
  std::set<std::string> storedValid() {
    std::map<std::string, std::string> byAddress;
    for (const auto& p : inventory_) byAddress[contentAddress(p).generic_string()] = p;
    std::set<std::string> out;
    for (const auto& name : filesUnder(root() / names::contentStore)) {
      if (isTemporary(name)) continue;
      auto it = byAddress.find(std::string(names::contentStore) + "/" + name);
      if (it == byAddress.end()) {
        ADD_FAILURE() << "unknown file in the store: " << name;
        continue;
      }
      if (readFileText(root() / names::contentStore / name) == siteBytes(it->second)) out.insert(it->second);
      else ADD_FAILURE() << "a partial or wrong copy of " << it->second;
    }
    return out;
  }
  // The installed frontend is one whole version, v1 or v2; returns it.
  std::string wholeFrontend(run& r) {
    std::string page = readFileText(root() / names::frontend / "index.html");
    std::smatch m;
    static const std::regex whole("^<html><head><title>(v[12])</title></head><body>shell (v[12])</body></html>$");
    if (!std::regex_match(page, m, whole) || m[1] != m[2]) {
      ADD_FAILURE() << "not a whole index page: " << page;
      return "";
    }
    std::string v = m[1];
    EXPECT_EQ(readFileText(root() / names::frontend / "assets/app.js"), "start('" + v + "');") << "a mix of versions";
    EXPECT_EQ(get(r.port(), "/assets/app.js").res.body(), "start('" + v + "');");
    return v;
  }
  // Every temporary the kill left is out of reach of the local server.
  void temporariesNotServed(run& r) {
    for (const auto& t : temporariesUnder(root() / names::frontend)) {
      std::string sitePath = "/" + t.lexically_relative(root() / names::frontend).generic_string();
      EXPECT_NE(get(r.port(), sitePath).res.result_int(), 200) << "a temporary is served: " << sitePath;
    }
  }

  // Runs the program with a kill at step n and sends it action; false when the work ended
  // ("ready") without reaching that step.
  bool killedDuring(std::uint64_t n, const std::string& action) {
    run first(root(), dir_.path(), n);
    if (first.ready()) {
      first.status(action);
      auto s = first.waitIdle();
      if (s) {
        EXPECT_EQ((*s)["phase"], "ready") << "step " << n << ": " << s->dump();
        first.stop();
        return false;
      }
    }
    EXPECT_TRUE(first.killed()) << "step " << n << ": neither killed nor done; " << first.err();
    return true;
  }

  // Kills a job at step n; false when the job completed without reaching it.
  bool killJobAt(std::uint64_t n, const std::string& action, tally& t) {
    freshRoot();
    std::set<std::string> before;
    if (!killedDuring(n, action)) return false;
    before = storedValid();
    ++t.killed;
    // At most one resumable temporary for the large entry; what of it is worth keeping is its
    // whole blocks.
    auto partials = partialsUnder(root());
    EXPECT_LE(partials.size(), 1u) << "step " << n;
    const std::uint64_t keptBefore = partials.empty() ? 0 : std::filesystem::file_size(partials[0]) / blockBytes * blockBytes;
    const bool recorded = vorix::exists(root() / names::transferRecord);

    run again(root(), dir_.path(), 0);
    EXPECT_TRUE(again.ready()) << "step " << n << ": " << again.err();
    auto s = again.status();
    EXPECT_TRUE(s);
    if (!s) return true;
    if (recorded) {
      ++t.resumeOffers;
      EXPECT_EQ((*s)["phase"], "paused") << "step " << n;
      EXPECT_EQ((*s)["canResume"], true) << "step " << n;
      EXPECT_EQ((*s)["message"], resumeMessage) << "step " << n;
    }
    auto after = storedValid();
    for (const auto& p : before) EXPECT_TRUE(after.contains(p)) << "step " << n << ": lost after the restart: " << p;
    wholeFrontend(again);
    temporariesNotServed(again);
    for (const auto& p : inventory_) {
      if (p == bigPath) continue;  // fetched through whole, it would leave the resume nothing to do
      auto got = get(again.port(), p);
      if (got.res.result_int() == 200 && p.starts_with("/data/")) {
        EXPECT_EQ(got.res.body(), siteBytes(p)) << "step " << n << ": " << p;
      }
    }
    bigSent_ = 0;

    // Resumed (or, when the kill came before the record, started again) it completes.
    again.status(recorded ? "{\"action\":\"resume\"}" : action);
    auto done = again.waitIdle();
    EXPECT_TRUE(done) << "step " << n;
    if (done) {
      EXPECT_EQ((*done)["phase"], "ready") << "step " << n << ": " << done->dump();
    }
    EXPECT_EQ(wholeFrontend(again), "v2") << "step " << n;
    EXPECT_FALSE(vorix::exists(root() / names::transferRecord)) << "step " << n;
    int temps = static_cast<int>(temporariesUnder(root()).size());
    t.maxTemporaries = std::max(t.maxTemporaries, temps);
    EXPECT_EQ(temps, 0) << "step " << n << ": temporaries left after the completed job";
    if (bigInScope_ && !before.contains(bigPath)) {
      EXPECT_EQ(readFileText(local(root(), bigPath)), siteBytes(bigPath)) << "step " << n;
      EXPECT_LE(bigSent_.load(), bigBytes - keptBefore + blockBytes) << "step " << n << ": kept " << keptBefore;
    }
    return true;
  }

  void handle(const originRequest& r, originConnection& c) {
    path p = site() / r.path.substr(1);
    std::error_code ec;
    if (r.path.find("..") != std::string::npos || !std::filesystem::is_regular_file(p, ec))
      return c.respond(404, "not here\n");
    const std::string bytes = readFileText(p);
    unsigned long long from = 0;
    const bool ranged = std::sscanf(r.header("Range").c_str(), "bytes=%llu-", &from) == 1 && from < bytes.size();
    const std::string body = ranged ? bytes.substr(from) : bytes;
    if (r.path == bigPath) bigSent_ += body.size();
    headerList head{{"Content-Type", r.path.ends_with(".json") ? "application/json" : "application/octet-stream"}};
    if (!ranged) return c.respond(200, head, body);
    head.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                           std::to_string(bytes.size()));
    c.respond(206, head, body);
  }

  tempDir dir_;
  std::unique_ptr<testOrigin> origin_;
  std::vector<std::string> inventory_;
  bool bigInScope_ = false;                // the job saves the large entry
  std::atomic<std::uint64_t> bigSent_{0};  // body bytes of the large entry sent since the last reset
};

// Kills the job at every step in turn; the figures go to standard output.
void everyStep(const std::string& name, const std::function<bool(std::uint64_t, tally&)>& killAt) {
  tally t;
  std::uint64_t n = 1;
  while (killAt(n, t) && !::testing::Test::HasFatalFailure()) ++n;
  std::cout << name << ": " << t.killed << " write steps killed, all recovered; " << t.resumeOffers
            << " restarts offered the resume; completes at step " << n << "\n";
}

TEST_F(CrashPoints, AFullJobWithItsAppUpdateSurvivesAKillAtEveryStep) {
  makeSite();
  bigInScope_ = true;
  everyStep("full job", [&](std::uint64_t n, tally& t) { return killJobAt(n, "{\"action\":\"full\"}", t); });
  for (const auto& p : inventory_) EXPECT_EQ(readFileText(local(root(), p)), siteBytes(p)) << p;
  EXPECT_TRUE(vorix::exists(root() / names::fullEdition));
}

TEST_F(CrashPoints, APortalJobSurvivesAKillAtEveryStep) {
  makeSite();
  const std::string action = "{\"action\":\"portal\",\"portalId\":\"p\",\"prefixes\":[\"/data/p/\"]}";
  everyStep("portal job", [&](std::uint64_t n, tally& t) { return killJobAt(n, action, t); });
  for (const std::string p : {"/data/p/c.txt", "/data/p/d.txt"}) EXPECT_EQ(readFileText(local(root(), p)), siteBytes(p)) << p;
  EXPECT_TRUE(vorix::exists(root() / "portal-p.json"));
}

// The members of the embedded archive: name to bytes.
std::map<std::string, std::string> archiveMembers() {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(VORIX_EMBEDDED_ZIP, ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name.ends_with('/')) continue;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string bytes;
    char buf[65536];
    for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    out[name] = bytes;
  }
  zip_discard(za);
  return out;
}

TEST_F(CrashPoints, TheFirstRunInstallSurvivesAKillAtEveryStep) {
  const auto members = archiveMembers();
  ASSERT_FALSE(members.empty()) << "cannot read " << VORIX_EMBEDDED_ZIP;
  // Where each member lands: data members in the content store, the rest in the frontend.
  auto placed = [&](const std::string& name) {
    bool data = name.starts_with("data/") || name.starts_with("content/");
    std::string sitePath = "/" + (name.starts_with("content/") ? name.substr(8) : name);
    return data ? root() / contentAddress(sitePath) : root() / names::frontend / name;
  };
  everyStep("first-run install", [&](std::uint64_t n, tally& t) {
    std::filesystem::remove_all(root());
    {
      run first(root(), dir_.path(), n);
      if (first.ready()) {
        first.stop();
        return false;
      }
      EXPECT_TRUE(first.killed()) << "step " << n << ": " << first.err();
    }
    ++t.killed;
    // What the kill left under a real name is whole.
    for (const auto& [name, bytes] : members)
      if (std::filesystem::exists(placed(name)) && name != "index.html") {
        EXPECT_EQ(readFileText(placed(name)), bytes) << "step " << n << ": a partial " << name;
      }

    run again(root(), dir_.path(), 0);
    EXPECT_TRUE(again.ready()) << "step " << n << ": " << again.err();
    for (const auto& [name, bytes] : members) {
      EXPECT_EQ(readFileText(placed(name)), bytes) << "step " << n << ": " << name;
      if (name.starts_with("data/") && name != "data/catalogue.json") {
        EXPECT_EQ(get(again.port(), "/" + name).res.body(), bytes) << "step " << n << ": " << name;
      }
    }
    EXPECT_EQ(get(again.port(), "/").res.result_int(), 200) << "step " << n;
    temporariesNotServed(again);
    int temps = static_cast<int>(temporariesUnder(root()).size());
    t.maxTemporaries = std::max(t.maxTemporaries, temps);
    // Swept by the next job (the job scenarios show it); until then at most what one kill left.
    EXPECT_LE(temps, 2) << "step " << n << ": temporaries after the restart's install";
    return true;
  });
}

TEST_F(CrashPoints, AClearKilledAtAnyStepLeavesNothingMarkedAsSavedThatIsNot) {
  makeSite();
  // A library saved in full, with a portal marker too and a resumable temporary beside it.
  const path saved = dir_.path() / "saved-lib";
  freshRoot();
  {
    run whole(root(), dir_.path(), 0);
    ASSERT_TRUE(whole.ready()) << whole.err();
    whole.status("{\"action\":\"full\"}");
    auto s = whole.waitIdle();
    ASSERT_TRUE(s);
    ASSERT_EQ((*s)["phase"], "ready") << s->dump();
    whole.stop();
  }
  std::filesystem::copy_file(root() / names::fullEdition, root() / "portal-p.json");
  writeFile(root() / names::contentStore / "ab" / ".partial-0123", std::string(blockBytes, 'x'));
  std::filesystem::remove_all(saved);
  std::filesystem::copy(root(), saved, std::filesystem::copy_options::recursive);
  const auto full = storedValid();

  everyStep("clear", [&](std::uint64_t n, tally& t) {
    std::filesystem::remove_all(root());
    std::filesystem::copy(saved, root(), std::filesystem::copy_options::recursive);
    if (!killedDuring(n, "{\"action\":\"clear\"}")) return false;
    ++t.killed;

    // A marker that is left means the clear had not begun: then everything it claims is there.
    run again(root(), dir_.path(), 0);
    EXPECT_TRUE(again.ready()) << "step " << n << ": " << again.err();
    // The store a kill left moved aside goes by itself, beside serving.
    std::vector<std::string> aside;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      aside.clear();
      for (const auto& e : std::filesystem::directory_iterator(root()))
        if (e.path().filename().string().starts_with(clearingPrefix)) aside.push_back(e.path().filename().string());
      if (aside.empty()) break;
    }
    EXPECT_TRUE(aside.empty()) << "step " << n << ": still there 10 s after the start: " << aside.front();
    auto s = again.status();
    EXPECT_TRUE(s);
    if (!s) return true;
    const bool fullMarker = vorix::exists(root() / names::fullEdition);
    const bool portalMarker = vorix::exists(root() / "portal-p.json");
    EXPECT_EQ((*s)["fullReady"], fullMarker) << "step " << n;
    EXPECT_EQ((*s)["portalReady"].contains("p"), portalMarker) << "step " << n;
    if (fullMarker || portalMarker) {
      EXPECT_EQ(storedValid(), full) << "step " << n << ": marked as saved, but not all there";
    }
    storedValid();  // whatever is left under a real name is whole
    for (const auto& p : inventory_) {
      auto got = get(again.port(), p);
      if (got.res.result_int() == 200 && p.starts_with("/data/")) {
        EXPECT_EQ(got.res.body(), siteBytes(p)) << "step " << n << ": " << p;
      }
    }

    // A clear after the restart finishes the work, whatever the kill left.
    again.status("{\"action\":\"clear\"}");
    auto done = again.waitIdle();
    EXPECT_TRUE(done) << "step " << n;
    if (done) {
      EXPECT_EQ((*done)["phase"], "ready") << "step " << n << ": " << done->dump();
    }
    EXPECT_FALSE(std::filesystem::exists(root() / names::contentStore)) << "step " << n;
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      std::string name = e.path().filename().string();
      // (Temporaries of the start-up the kill cut off go with the next job's sweep.)
      EXPECT_FALSE(name.starts_with(clearingPrefix) || name.starts_with("portal-") || name == names::fullEdition ||
                   name == names::transferRecord)
          << "step " << n << ": left after the clear: " << name;
    }
    EXPECT_TRUE(partialsUnder(root()).empty()) << "step " << n;
    return true;
  });
}

}  // namespace
}  // namespace vorix::testing
