// A storage folder on a small file system of its own that runs out of space: each kind of save
// that does not fit fails with its text, leaves nothing partial or temporary, keeps what was
// saved before and keeps the program serving; once space is back the same work succeeds. And
// upstreams that lie to the running program (endless bodies, gzip bombs, a map release of
// millions of fingerprints), with the program's peak memory and the bytes left printed.
#include <fstream>
#include <map>
#include <sys/statvfs.h>

#include "tests/support/offline_program.h"

namespace vorix::testing {
namespace {

// Puts the program's storage on an 8 MiB tmpfs and makes saves run out of space there. In the
// first test a filler file takes up the room, each kind of save is a row of callbacks, and one
// loop compares file hashes before and after, then removes the filler and repeats the save. In the
// second the origin's oversized bodies are the load, with no filler. The third measures what
// reading a huge map release costs. Memory growth is taken by calling resetPeak, reading peakKiB
// as the base, making the request and reading it again.
constexpr std::size_t kib = 1024;
// The size of one map block, 262,144 bytes. A request for bytes 0-262143 therefore covers exactly
// the first block, and 64 KiB of free space holds only a quarter of it.
constexpr std::size_t blockBytes = 256 * kib;
// The C library's text for ENOSPC. Finding it in a reply shows that the full disk, and not some
// other failure, ended the save.
const std::string spaceText = "No space left on device";
const std::string mapPath = "/data/map/world.pmtiles";

// The program's peak resident memory since the last resetPeak, in KiB.
long peakKiB(int pid) {
  // A process that has ended leaves the stream unopened, so the loop does not run and the result
  // is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}
// On Linux, writing 5 here lowers the recorded peak to the present resident size. The temporary
// stream is closed, and so flushed, before the function returns.
void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::uint64_t bytesUnder(const path& folder) {
  std::uint64_t n = 0;
  for (const auto& name : filesUnder(folder)) n += std::filesystem::file_size(folder / name);
  return n;
}

// Every file under folder (relative, "/"-separated) with the SHA-256 of its bytes.
std::map<std::string, std::string> contents(const path& folder) {
  // Two such maps are equal only when the names and the contents both agree, so one comparison
  // finds added, lost and changed files.
  std::map<std::string, std::string> out;
  for (const auto& name : filesUnder(folder)) out[name] = sha256Hex(readFileText(folder / name));
  return out;
}

class FullDisk : public OfflineDownload {
 protected:
  void SetUp() override {
    OfflineDownload::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before mounting.
    if (IsSkipped() || HasFatalFailure()) return;
    small_ = temp() / "small";
    std::filesystem::create_directories(small_);
    // Mounting needs root rights; without them the test is skipped rather than failed.
    if (::mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "cannot mount an 8 MiB tmpfs at " << small_ << " (" << std::strerror(errno)
                   << "); a full disk needs root with the right to mount";
    // Set only once the mount has succeeded, so after a skip there is nothing for TearDown to
    // release.
    guard_.emplace(small_, prog_);
  }
  void TearDown() override {
    // The mount lies inside temp(), so it is given up before the base class takes down its own
    // part.
    guard_.reset();
    OfflineDownload::TearDown();
  }

  // Fills the small file system until only about leave bytes are free.
  void fill(std::size_t leave) { fillDisk(small_, leave); }
  void room() { std::filesystem::remove(filler()); }
  // Room enough for a transfer job, which refuses to start when it would leave less than 64 MiB.
  void grow() { ASSERT_TRUE(resizeDisk(small_, "100m")) << std::strerror(errno); }
  path filler() const { return small_ / "filler"; }

  // The map archive's blocks as the site has them, and a release naming them.
  void publishMap() {
    ASSERT_TRUE(publish::writeNoise(site() / mapPath.substr(1), 2 * blockBytes, 5));
    const std::string bytes = siteBytes(mapPath);
    std::string blocks;
    for (std::size_t at = 0; at < bytes.size(); at += blockBytes)
      blocks += (at ? ",\"" : "\"") + sha256Hex(bytes.substr(at, blockBytes)) + "\"";
    siteFile("/data/map/atlas-release.json", "{\"blockBytes\":" + std::to_string(blockBytes) + ",\"archives\":[{\"url\":\"" +
                                                 mapPath + "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"blocks\":[" +
                                                 blocks + "]}]}");
    route(mapPath, [this](const originRequest& r, originConnection& c) {
      const std::string bytes = siteBytes(mapPath);
      long start = 0, end = 0;
      if (std::sscanf(r.header("Range").c_str(), "bytes=%ld-%ld", &start, &end) != 2)
        return c.respond(200, {{"Content-Type", "application/octet-stream"}}, bytes);
      c.respond(206,
                {{"Content-Type", "application/octet-stream"},
                 {"Content-Range",
                  "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(bytes.size())}},
                bytes.substr(start, end - start + 1));
    });
  }

  path small_;
  std::optional<mountGuard> guard_;
};

// One kind of save that does not fit. prepare readies the site and the storage root (lib); fail
// runs the save with too little room, checks its reply and returns its text; retry runs it again
// with room.
struct diskCase {
  std::string name;
  std::size_t leave;  // bytes left free for the save
  bool startsFirst;   // the program runs before the disk fills (not so for a first-run install)
  // Runs with the filler gone and the previous program stopped; fail runs after fill, and retry
  // after the filler is removed again.
  std::function<void(const path& lib)> prepare;
  std::function<std::string(const path& lib)> fail;
  std::function<void(const path& lib)> retry;
};

TEST_F(FullDisk, EachSaveThatDoesNotFitFailsWithItsTextLosesNothingAndSucceedsWithRoom) {
  publishApp("v1");
  ASSERT_TRUE(publish::writeNoise(site() / "data/fetch.bin", 1024 * kib, 1));
  siteFile("/data/a.txt", "alpha");
  auto installV1 = [&](const path& lib) {
    installApp(lib, "v1");
    storeCopy(lib, "/data/a.txt", "alpha");  // saved before: must survive
  };
  auto expectText = [](const httpResult& r, unsigned status, const std::string& text) {
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.res.result_int(), status) << r.res.body();
    EXPECT_NE(r.res.body().find(text), std::string::npos) << r.res.body();
    return std::to_string(r.res.result_int()) + " " + r.res.body().substr(0, r.res.body().find('\n'));
  };
  auto expectJobError = [&](const std::string& text) {
    status("full");
    auto s = waitIdle();
    EXPECT_EQ(s["phase"], "error") << s.dump();
    EXPECT_NE(s["error"].get<std::string>().find(text), std::string::npos) << s.dump();
    EXPECT_EQ(s["errorKind"], "diskFull") << s.dump();
    return "phase " + s["phase"].dump() + ", message " + s["message"].dump() + ", error " + s["error"].dump();
  };
  // With room for the job's own margin.
  auto expectJobReady = [&](const path& lib, const std::string& action) {
    grow();
    status(action);
    auto s = waitIdle();
    EXPECT_EQ(s["phase"], "ready") << s.dump();
    for (const auto& p : inventoryPaths()) EXPECT_EQ(sha256Hex(readFileText(local(lib, p))), sha256Hex(siteBytes(p))) << p;
  };

  const diskCase cases[] = {
      {"fetch-through", 64 * kib, true, installV1,
       [&](const path& lib) {
         auto text = expectText(get(port_, "/data/fetch.bin"), 507, spaceText);
         EXPECT_FALSE(vorix::exists(local(lib, "/data/fetch.bin")));
         return text;
       },
       [&](const path&) {
         auto r = get(port_, "/data/fetch.bin");
         EXPECT_EQ(r.res.result_int(), 200);
         EXPECT_TRUE(r.res.body() == siteBytes("/data/fetch.bin"));
       }},
      {"map block", 64 * kib, true,
       [&](const path& lib) {
         installV1(lib);
         publishMap();
         storeCopy(lib, "/data/map/atlas-release.json", siteBytes("/data/map/atlas-release.json"));
       },
       [&](const path&) {
         auto r = get(port_, mapPath, "Range: bytes=0-" + std::to_string(blockBytes - 1) + "\r\n");
         EXPECT_EQ(r.res.body(), "Cannot save this map range to the chosen folder\n");
         return expectText(r, 507, "Cannot save this map range to the chosen folder");
       },
       [&](const path&) {
         auto r = get(port_, mapPath, "Range: bytes=0-" + std::to_string(blockBytes - 1) + "\r\n");
         EXPECT_EQ(r.res.result_int(), 206);
         EXPECT_TRUE(r.res.body() == siteBytes(mapPath).substr(0, blockBytes));
       }},
      {"transfer job", 512 * kib, true,
       [&](const path& lib) {
         installV1(lib);
         publishInventory(2);
       },
       // Refused before any entry is fetched: the bytes still to fetch would leave less than 64 MiB.
       [&](const path&) {
         const int before = requests("/data/fetch.bin");
         auto text = expectJobError("of free space on this device, but only");
         EXPECT_EQ(requests("/data/fetch.bin"), before);
         return text;
       },
       [&](const path& lib) { expectJobReady(lib, "resume"); }},
      {"app-shell update", 128 * kib, true,
       [&](const path& lib) {
         installV1(lib);
         // A large file of the app shell itself, so the update does not fit.
         ASSERT_TRUE(publish::writeNoise(temp() / "app-v2/assets/big.js", 1024 * kib, 2));
         publishApp("v2");
       },
       [&](const path&) {
         auto text = expectJobError(spaceText);
         EXPECT_NE(get(port_, "/").res.body().find("shell v1"), std::string::npos);
         return text;
       },
       [&](const path& lib) {
         expectJobReady(lib, "full");
         EXPECT_NE(get(port_, "/").res.body().find("shell v2"), std::string::npos);
       }},
      {"first-run install", 64 * kib, false, [&](const path& lib) { std::filesystem::create_directories(lib); },
       [&](const path& lib) {
         program p(executable, {"--storage", lib.string(), "--listen", "127.0.0.1:0", "--no-open"}, temp());
         EXPECT_EQ(p.wait(), 1);
         std::string line = p.err().substr(0, p.err().find('\n'));
         EXPECT_NE(line.find(spaceText), std::string::npos) << p.err();
         EXPECT_FALSE(vorix::exists(lib / names::frontend / "index.html"));
         return "exit status 1, " + line;
       },
       [&](const path& lib) {
         start(lib);
         EXPECT_EQ(get(port_, "/").res.result_int(), 200);
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prog_.reset();
    room();
    const path lib = small_ / "lib";
    std::filesystem::remove_all(lib);
    c.prepare(lib);
    if (HasFatalFailure()) return;
    if (c.startsFirst) start(lib);
    const auto before = contents(lib);
    fill(c.leave);
    if (HasFatalFailure()) return;

    const std::string reply = c.fail(lib);
    // Nothing temporary where the store would serve it, nothing saved before lost or changed.
    for (const auto& name : filesUnder(lib))
      for (const auto& part : path(name)) EXPECT_FALSE(part.string().starts_with(".")) << name << " was left";
    auto after = contents(lib);
    for (const auto& [name, hash] : before) EXPECT_EQ(after[name], hash) << name << " was lost or changed";
    if (c.startsFirst) {
      EXPECT_EQ(get(port_, "/_vorix/identity").res.result_int(), 200);
      EXPECT_EQ(get(port_, "/").res.result_int(), 200);
      EXPECT_EQ(get(port_, "/data/a.txt").res.body(), "alpha");
    }
    std::cout << c.name << " with " << c.leave / kib << " KiB free: " << reply << "\n";

    room();
    c.retry(lib);
  }
}

TEST_F(FullDisk, ALargeSaveThatFillsTheDiskKeepsItsVerifiedBlocksAndContinuesWithRoom) {
  const std::string big = "/data/big.bin";
  const std::size_t fpBlock = 4096 * kib;
  publishApp("v1");
  ASSERT_TRUE(publish::writeNoise(site() / big.substr(1), fpBlock + 2048 * kib, 4));
  publishInventory(2);
  std::vector<std::string> ranges;
  std::mutex rangesMu;
  std::condition_variable filled;
  bool go = false;
  route(big, [&](const originRequest& r, originConnection& c) {
    const std::string bytes = siteBytes(big);
    {
      // The first answer waits until the disk is filled behind the job's back.
      std::unique_lock lock(rangesMu);
      ranges.push_back(r.header("Range"));
      filled.wait_for(lock, 30s, [&] { return go; });
    }
    unsigned long from = 0;
    if (std::sscanf(r.header("Range").c_str(), "bytes=%lu-", &from) != 1)
      return c.respond(200, {{"Content-Type", "application/octet-stream"}}, bytes);
    c.respond(206,
              {{"Content-Type", "application/octet-stream"},
               {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                     std::to_string(bytes.size())}},
              bytes.substr(from));
  });
  const path lib = small_ / "lib";
  grow();
  installApp(lib, "v1");
  start(lib);
  // The job starts with room, then the disk fills to room for the first block only.
  status("full");
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard guard(rangesMu);
    if (!ranges.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  fill(fpBlock + 1024 * kib);
  {
    std::lock_guard guard(rangesMu);
    go = true;
    filled.notify_all();
  }
  auto s = waitIdle();
  EXPECT_EQ(s["phase"], "error") << s.dump();
  EXPECT_NE(s["error"].get<std::string>().find(spaceText), std::string::npos) << s.dump();
  EXPECT_EQ(s["errorKind"], "diskFull") << s.dump();
  // What stays of the file is what the status shows beside the saved files.
  EXPECT_EQ(s["savingBytes"], fpBlock) << s.dump();
  std::vector<std::string> partials;
  for (const auto& name : filesUnder(lib))
    if (path(name).filename().string().starts_with(".partial-")) partials.push_back(name);
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(lib / partials[0]), fpBlock);

  room();
  s = status("resume");
  s = waitIdle();
  EXPECT_EQ(s["phase"], "ready") << s.dump();
  EXPECT_EQ(sha256Hex(readFileText(local(lib, big))), sha256Hex(siteBytes(big)));
  std::lock_guard guard(rangesMu);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(fpBlock) + "-"}));
}

TEST_F(FullDisk, UpstreamsThatLieEndWithTheirTextInBoundedMemory) {
  publishApp("v1");
  publishMap();
  const path lib = small_ / "lib";
  installApp(lib, "v1");
  storeCopy(lib, "/data/map/atlas-release.json", siteBytes("/data/map/atlas-release.json"));
  start(lib);
  const std::string blockRange = "Range: bytes=0-" + std::to_string(blockBytes - 1) + "\r\n";
  const std::string piece(256 * kib, 'x');
  const std::string bomb = gzipBytes(std::string(256 * 1024 * kib, 'g'));
  // Handlers hold copies of what they send: an origin thread may still be writing when the
  // program has given up and this test has moved on.
  auto endless = [piece](originConnection& c, int status, const headerList& head) {
    c.sendHead(status, head);
    while (c.ok()) c.sendRaw(piece);
  };
  const headerList mapHead{
      {"Content-Type", "application/octet-stream"},
      {"Content-Range", "bytes 0-" + std::to_string(blockBytes - 1) + "/" + std::to_string(2 * blockBytes)}};
  struct row {
    std::string name, sitePath, extra;
    originHandler answer;
    unsigned status;
    std::string text;
  };
  const row rows[] = {
      {"fetch-through, endless body", "/data/endless.bin", "",
       [=](const originRequest&, originConnection& c) {
         endless(c, 200, {{"Content-Type", "text/plain"}});
       },
       507, spaceText},
      {"fetch-through, gzip bomb (256 KiB to 256 MiB)", "/data/bomb.txt", "",
       [=](const originRequest&, originConnection& c) {
         c.respond(200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, bomb);
       },
       507, spaceText},
      {"map block, endless body", mapPath, blockRange,
       [=](const originRequest&, originConnection& c) { endless(c, 206, mapHead); }, 502,
       "Map verification failed; saved data was kept"},
      {"map block, gzip bomb", mapPath, blockRange,
       [=](const originRequest&, originConnection& c) {
         headerList head = mapHead;
         head.emplace_back("Content-Encoding", "gzip");
         c.respond(206, head, bomb);
       },
       502, "Map verification failed; saved data was kept"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    route(r.sitePath, r.answer);
    const auto before = contents(lib);
    resetPeak(prog_->pid());
    const long base = peakKiB(prog_->pid());
    auto got = get(port_, r.sitePath, r.extra);
    const long peak = peakKiB(prog_->pid()) - base;
    EXPECT_EQ(got.res.result_int(), r.status) << got.error;
    EXPECT_NE(got.res.body().find(r.text), std::string::npos) << got.res.body();
    EXPECT_LT(peak, 64 * 1024);
    EXPECT_EQ(contents(lib), before) << "something partial or temporary was kept";
    EXPECT_EQ(get(port_, "/_vorix/identity").res.result_int(), 200);
    std::cout << r.name << ": " << got.res.result_int() << " \"" << got.res.body().substr(0, got.res.body().find('\n'))
              << "\"; program peak memory +" << peak / 1024 << " MiB; " << bytesUnder(lib) - bytesUnder(lib / names::frontend)
              << " bytes in the content store\n";
  }
}

// A release is read whole and parsed whole for every new file, so one beyond the JSON cap is
// refused unread; one just under it shows what the cap costs.
TEST_F(FullDisk, AMapReleaseOfMillionsOfFingerprintsIsRefusedUnread) {
  publishMap();
  installApp(root(), "v1");
  start(root());
  auto releaseOf = [](std::size_t fingerprints) {
    std::string blocks;
    blocks.reserve(fingerprints * 67);
    const std::string fp(64, 'a');
    for (std::size_t i = 0; i < fingerprints; ++i) blocks += (i ? ",\"" : "\"") + fp + "\"";
    return "{\"blockBytes\":" + std::to_string(blockBytes) + ",\"archives\":[{\"url\":\"" + mapPath +
           "\",\"bytes\":" + std::to_string(fingerprints * blockBytes) + ",\"blocks\":[" + blocks + "]}]}";
  };
  struct row {
    std::string name;
    std::size_t fingerprints;
    unsigned status;  // the block request's reply: wrong bytes, or no release at all
    std::string text;
  };
  const row rows[] = {
      {"map release of 2,000,000 fingerprints", 2'000'000, 502, "Invalid shared map release"},
      {"map release of 990,000 fingerprints, just under the cap", 990'000, 502, "Map verification failed"},
  };
  route(mapPath, [](const originRequest&, originConnection& c) {
    c.respond(206,
              {{"Content-Type", "application/octet-stream"},
               {"Content-Range", "bytes 0-262143/" + std::to_string(990'000 * blockBytes)}},
              std::string(blockBytes, 'z'));
  });
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = releaseOf(r.fingerprints);
    storeCopy(root(), "/data/map/atlas-release.json", text);
    resetPeak(prog_->pid());
    const long base = peakKiB(prog_->pid());
    const auto started = std::chrono::steady_clock::now();
    auto got = get(port_, mapPath, "Range: bytes=0-" + std::to_string(blockBytes - 1) + "\r\n");
    const long peak = peakKiB(prog_->pid()) - base;
    EXPECT_EQ(got.res.result_int(), r.status) << got.error;
    EXPECT_NE(got.res.body().find(r.text), std::string::npos) << got.res.body();
    EXPECT_LT(peak, 1024 * 1024);
    EXPECT_EQ(get(port_, "/_vorix/identity").res.result_int(), 200);
    EXPECT_EQ(get(port_, "/").res.result_int(), 200);
    std::cout << r.name << " (" << text.size() / (1024 * kib) << " MiB): " << got.res.result_int() << " \""
              << got.res.body().substr(0, got.res.body().find('\n')) << "\"; program peak memory +" << peak / 1024
              << " MiB in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
  }
}

}  // namespace
}  // namespace vorix::testing
