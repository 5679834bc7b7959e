// Large entries against the real program: a pause, a kill, a broken body or a site that ignores
// ranges keeps what verified and the next save asks only for the rest; damaged or outdated
// temporaries are never trusted; a clear removes them, and a clear works while requests keep
// saving into the store.
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "tests/support/offline_program.h"
#include "transfer/inventory.h"

namespace vorix::testing {
namespace {

constexpr std::size_t block = static_cast<std::size_t>(fingerprintBlockBytes);
const std::string bigPath = "/data/map/atlas.pmtiles";
const std::size_t bigBytes = 3 * block + 1234;  // four blocks, the last one short

// How the origin answers one request for the large entry.
struct reply {
  std::optional<std::size_t> cutAfter;  // body bytes sent before holding (until release) or breaking off
  bool breakOff = false;
  bool ignoreRange = false;  // a 200 with the whole file, whatever was asked
  bool wrongRange = false;   // a 206 that starts one block earlier than asked
};

// One request for the large entry as the origin saw it.
struct seen {
  std::string range;
  std::size_t sent = 0;
};

std::vector<std::string> partialsUnder(const path& root) {
  std::vector<std::string> out;
  for (const auto& name : filesUnder(root))
    if (path(name).filename().string().starts_with(".partial-")) out.push_back(name);
  return out;
}

class LargeFiles : public OfflineDownload {
 protected:
  void SetUp() override {
    OfflineDownload::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installApp(root(), "v1");
    publishApp("v1");
    siteFile("/data/a.txt", "alpha");
    writeBig(1);
    route(bigPath, [this](const originRequest& r, originConnection& c) { serveBig(r, c); });
  }
  void TearDown() override {
    letGo();
    OfflineDownload::TearDown();
  }

  void writeBig(std::uint64_t seed) {
    ASSERT_TRUE(publish::writeNoise(site() / bigPath.substr(1), bigBytes, seed));
    publishInventory(2);
  }
  void plan(std::initializer_list<reply> replies) {
    std::lock_guard guard(bigMu_);
    plan_.insert(plan_.end(), replies);
  }
  std::vector<seen> seenSoFar() {
    std::lock_guard guard(bigMu_);
    return seen_;
  }
  void letGo() {
    std::lock_guard guard(bigMu_);
    letGo_ = true;
    bigCv_.notify_all();
  }

  void serveBig(const originRequest& r, originConnection& c) {
    reply how;
    std::size_t me;
    {
      std::lock_guard guard(bigMu_);
      if (!plan_.empty()) {
        how = plan_.front();
        plan_.pop_front();
      }
      seen_.push_back({r.header("Range"), 0});
      me = seen_.size() - 1;
    }
    const std::string body = siteBytes(bigPath);
    unsigned long long asked = 0;
    const bool ranged = !how.ignoreRange && std::sscanf(r.header("Range").c_str(), "bytes=%llu-", &asked) == 1;
    std::size_t from = ranged ? static_cast<std::size_t>(asked) - (how.wrongRange ? block : 0) : 0;
    headerList head{{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(body.size() - from)}};
    if (ranged)
      head.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                             std::to_string(body.size()));
    c.sendHead(ranged ? 206 : 200, head);
    std::string_view rest = std::string_view(body).substr(from);
    std::size_t first = std::min(how.cutAfter.value_or(rest.size()), rest.size());
    auto send = [&](std::string_view part) {
      c.sendRaw(part);
      std::lock_guard guard(bigMu_);
      if (c.ok()) seen_[me].sent += part.size();
    };
    send(rest.substr(0, first));
    if (first == rest.size()) return;
    if (how.breakOff) return c.close();
    std::unique_lock lock(bigMu_);
    bigCv_.wait_for(lock, 30s, [this] { return letGo_; });
    lock.unlock();
    send(rest.substr(first));
  }

  // A full job (or the resume) to its end; the final status.
  jsonValue runJob(const std::string& action) {
    status(action);
    return waitIdle();
  }
  void expectSavedWhole() {
    EXPECT_EQ(sha256Hex(readFileText(local(root(), bigPath))), sha256Hex(siteBytes(bigPath)));
    EXPECT_EQ(readFileText(local(root(), "/data/a.txt")), "alpha");
    EXPECT_TRUE(partialsUnder(root()).empty());
  }
  // The one resumable temporary, with its size.
  std::uintmax_t partialBytes() {
    auto found = partialsUnder(root());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? 0 : std::filesystem::file_size(root() / found[0]);
  }

  std::mutex bigMu_;  // guards the four below
  std::condition_variable bigCv_;
  std::deque<reply> plan_;
  std::vector<seen> seen_;
  bool letGo_ = false;
};

TEST_F(LargeFiles, APauseOrAKillMidFileContinuesFromTheLastVerifiedBlock) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed and restarted" : "paused");
    std::filesystem::remove_all(root() / names::contentStore);
    std::filesystem::remove(root() / names::transferRecord);
    {
      std::lock_guard guard(bigMu_);
      seen_.clear();
      letGo_ = false;
    }
    // Two blocks and a part of the third arrive, then the site holds.
    plan({reply{.cutAfter = 2 * block + 100000}});
    start(root());
    status("full");
    // The bar moves inside the file while it arrives.
    auto s = waitStatus([](const jsonValue& s) { return s["savingBytes"].get<std::int64_t>() >= 2 * fingerprintBlockBytes; });
    EXPECT_EQ(s["message"], "Saving " + bigPath);
    EXPECT_EQ(s["busy"], true);
    EXPECT_LE(s["savingBytes"].get<std::size_t>(), bigBytes);
    if (kill) {
      // Killed once both blocks are written (the writer runs beside the receiver).
      for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        auto found = partialsUnder(root());
        if (found.size() == 1 && std::filesystem::file_size(root() / found[0]) >= 2 * block) break;
        std::this_thread::sleep_for(5ms);
      }
      killProgram();
      start(root());
      EXPECT_EQ(status()["phase"], "paused");
    } else {
      status("pause");
      EXPECT_EQ(waitIdle()["phase"], "paused");
    }
    letGo();
    EXPECT_EQ(partialBytes(), 2 * block);
    // A pause shows what is kept of the file, so the bar stays where it was; a restart knows no
    // inventory yet, so nothing of an entry to show. Only the reader's pause is the reader's.
    s = status();
    EXPECT_EQ(s["savingBytes"], kill ? 0 : 2 * block) << s.dump();
    EXPECT_EQ(s["readerPaused"], !kill) << s.dump();
    EXPECT_EQ(readFileText(root() / names::transferRecord).find("readerPaused") != std::string::npos, !kill);
    // Nothing of it is served: the site is out of reach, and there is no whole copy.
    relay_->offline(true);
    EXPECT_NE(get(port_, bigPath).res.result_int(), 200);
    relay_->offline(false);

    s = runJob("resume");
    EXPECT_EQ(s["phase"], "ready") << s.dump();
    EXPECT_EQ(s["savingBytes"], 0);
    auto requests = seenSoFar();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(2 * block) + "-");
    EXPECT_EQ(requests[1].sent, bigBytes - 2 * block);
    expectSavedWhole();
    prog_.reset();
  }
}

// Jobs one after another over what the one before left: the origin's answer to each, what may
// happen to the storage before it, and what the job asks for and how it ends.
struct jobStep {
  reply how;
  std::function<void()> before;
  std::string range;  // the Range header the job sends for the large entry
  std::string phase;
};

struct stepsCase {
  const char* name;
  std::vector<jobStep> steps;
};

TEST_F(LargeFiles, EachWayASaveIsCutOffKeepsOnlyWhatVerifiedAndTheEntryEndsWhole) {
  const std::string from1 = "bytes=" + std::to_string(block) + "-", from2 = "bytes=" + std::to_string(2 * block) + "-";
  auto flipByteAt = [this](std::size_t at) {
    return [this, at] {
      auto found = partialsUnder(root());
      ASSERT_EQ(found.size(), 1u);
      std::fstream f(root() / found[0], std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      char c = static_cast<char>(f.get() ^ 0x20);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(c);
    };
  };
  const reply breaks{.cutAfter = 2 * block + 5000, .breakOff = true};
  const stepsCase cases[] = {
      {"a body that breaks off twice",
       {{{.cutAfter = block + block / 2, .breakOff = true}, {}, "", "error"},
        {{.cutAfter = block + block / 2, .breakOff = true}, {}, from1, "error"},
        {{}, {}, from2, "ready"}}},
      {"a site that ignores ranges",
       {{breaks, {}, "", "error"}, {{.cutAfter = {}, .ignoreRange = true}, {}, from2, "ready"}}},
      {"a 206 that does not start where asked",
       {{breaks, {}, "", "error"}, {{.cutAfter = {}, .wrongRange = true}, {}, from2, "error"}, {{}, {}, from2, "ready"}}},
      {"a damaged second block", {{breaks, {}, "", "error"}, {{}, flipByteAt(block + 77), from1, "ready"}}},
      {"a damaged first block", {{breaks, {}, "", "error"}, {{}, flipByteAt(0), "", "ready"}}},
      {"the entry changed on the site", {{breaks, {}, "", "error"}, {{}, [this] { writeBig(2); }, "", "ready"}}},
  };
  start(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root() / names::contentStore);
    writeBig(1);
    {
      std::lock_guard guard(bigMu_);
      seen_.clear();
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.before) step.before();
      plan({step.how});
      auto s = runJob(i == 0 ? "full" : "resume");
      EXPECT_EQ(s["phase"], step.phase) << "job " << i + 1 << ": " << s.dump();
      auto requests = seenSoFar();
      ASSERT_EQ(requests.size(), i + 1);
      EXPECT_EQ(requests[i].range, step.range) << "job " << i + 1;
      if (step.phase != "ready") {
        const std::uintmax_t kept = partialBytes();
        EXPECT_EQ(kept % block, 0u) << "job " << i + 1;
        // The status shows exactly what stays of the file, never what arrived and was dropped.
        EXPECT_EQ(s["savingBytes"].get<std::uintmax_t>(), kept) << "job " << i + 1 << ": " << s.dump();
      }
      if (step.phase == "error") {
        EXPECT_FALSE(vorix::exists(*file(root(), bigPath))) << "job " << i + 1;
      }
    }
    expectSavedWhole();
  }
}

TEST_F(LargeFiles, AClearRemovesResumableTemporariesWhereverTheyAre) {
  plan({reply{.cutAfter = 2 * block + 5000, .breakOff = true}});
  start(root());
  EXPECT_EQ(runJob("full")["phase"], "error");
  ASSERT_EQ(partialsUnder(root()).size(), 1u);
  writeFile(root() / names::frontend / "assets/.partial-0123", std::string(block, 'x'));
  writeFile(root() / names::fullEdition, "{}");

  auto s = runJob("clear");
  EXPECT_EQ(s["phase"], "ready") << s.dump();
  EXPECT_TRUE(partialsUnder(root()).empty());
  EXPECT_FALSE(std::filesystem::exists(root() / names::contentStore));
  EXPECT_FALSE(std::filesystem::exists(root() / names::fullEdition));
  for (const auto& e : std::filesystem::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  EXPECT_TRUE(vorix::exists(root() / names::frontend / "index.html"));
}

TEST_F(LargeFiles, AClearWhileRequestsKeepSavingEndsReadyAndLeavesOnlyWholeFiles) {
  // Files the browser keeps asking for, each answered after a moment so that saves overlap the clears.
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    std::string p = "/data/many/f" + std::to_string(i) + ".txt";
    siteFile(p, std::string(20000 + i, static_cast<char>('a' + i % 26)));
    route(p, [this, p](const originRequest&, originConnection& c) {
      c.sleep(3ms);
      c.respond(200, {{"Content-Type", "text/plain"}}, siteBytes(p));
    });
    paths.push_back(p);
  }
  publishInventory(2);
  start(root());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !stop; i = (i + 7) % paths.size()) get(port_, paths[i]);
    });
  for (int round = 0; round < 8; ++round) {
    writeFile(root() / names::fullEdition, "{}");
    writeFile(root() / "portal-p.json", "{}");
    std::this_thread::sleep_for(50ms);
    auto s = runJob("clear");
    EXPECT_EQ(s["phase"], "ready") << "clear " << round + 1 << ": " << s.dump();
    EXPECT_EQ(s["fullReady"], false);
    EXPECT_FALSE(std::filesystem::exists(root() / names::fullEdition));
  }
  stop = true;
  for (auto& r : readers) r.join();
  // What landed after a clear is whole and under its own name; nothing of a moved store is left.
  for (const auto& p : storedValid(root())) EXPECT_TRUE(std::find(paths.begin(), paths.end(), p) != paths.end()) << p;
  for (const auto& e : std::filesystem::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(clearingPrefix)) << e.path();
}

}  // namespace
}  // namespace vorix::testing
