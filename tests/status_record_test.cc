// What the status record tells every browser, against the real program: the reader's pause
// kept across a kill and a restart until a resume or a clear (and a quit that is no pause), the
// bytes kept of a file the pause stopped in, and each kind of failure from a real cause (the
// site out of reach, a 500, bytes that fail verification, a full disk, a job refused for want of
// room, a read-only storage folder).
#include <cstring>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "tests/support/offline_program.h"

namespace vorix::testing {
namespace {

constexpr std::size_t mib = 1024 * 1024;
const std::string bigPath = "/data/big.bin";
const std::size_t bigBytes = 6 * mib + 123;

class StatusRecord : public OfflineDownload {
 protected:
  void SetUp() override {
    OfflineDownload::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    publishApp("v1");
    siteFile("/data/a.txt", "alpha");
    ASSERT_TRUE(publish::writeNoise(site() / bigPath.substr(1), bigBytes, 9));
    publishInventory(2);
  }

  void unroute(const std::string& sitePath) {
    std::lock_guard guard(mu_);
    routes_.erase(sitePath);
  }
  bool recordSaysPaused(const path& root) {
    return readFileText(root / names::transferRecord).find("\"readerPaused\":true") != std::string::npos;
  }
  std::uintmax_t partialBytes(const path& root) {
    for (const auto& name : filesUnder(root))
      if (path(name).filename().string().starts_with(".partial-")) return std::filesystem::file_size(root / name);
    return 0;
  }
};

// One step of the reader's story and the record it leaves.
struct pauseStep {
  std::string name;
  std::function<jsonValue()> act;  // the status record after the step
  std::string phase;
  bool busy, readerPaused, recordPaused;
};

TEST_F(StatusRecord, TheReaderPauseHoldsAcrossAKillUntilAResumeOrAClearAndAQuitIsNoPause) {
  installApp(root(), "v1");
  start(root());
  // The job stops inside the large file, 5 MiB of it sent: one whole block is verified and kept.
  auto pauseInsideTheFile = [this](const std::string& action) {
    holdNext(bigPath, 5 * mib);
    auto started = status(action);
    EXPECT_EQ(started["busy"], true) << started.dump();
    EXPECT_EQ(started["readerPaused"], false) << "a new job ends the pause: " << started.dump();
    EXPECT_TRUE(waitHeld());
    waitStatus([](const jsonValue& s) { return s["savingBytes"].get<std::int64_t>() >= 4 * static_cast<std::int64_t>(mib); });
    status("pause");
    auto s = waitIdle();
    release();
    return s;
  };
  const std::int64_t block = 4 * mib;
  jsonValue paused;  // the record of the first pause
  const pauseStep steps[] = {
      {"a pause inside the large file",
       [&] {
         auto s = paused = pauseInsideTheFile("full");
         // What is kept of the file stays on the bar: the one whole block on disk.
         EXPECT_EQ(s["savingBytes"], block) << s.dump();
         EXPECT_EQ(partialBytes(root()), static_cast<std::uintmax_t>(block));
         EXPECT_EQ(s["message"], "Paused. Saved files are kept.");
         return s;
       },
       "paused", false, true, true},
      {"a kill after the pause, then a start",
       [&] {
         killProgram();
         start(root());
         auto s = status();
         EXPECT_EQ(s["message"], resumeMessage);
         EXPECT_EQ(s["canResume"], true);
         // The counters come back where the pause left them, without a resume, though a saved
         // entry lies beyond the large file, which the job had not reached.
         s = waitStatus([](const jsonValue& s) { return s["totalFiles"].get<std::int64_t>() > 0; });
         for (const char* key : {"totalFiles", "totalBytes", "completedFiles", "completedBytes", "savingBytes"})
           EXPECT_EQ(s[key], paused[key]) << key << ": " << s.dump() << " against " << paused.dump();
         return s;
       },
       "paused", false, true, true},
      {"the reader's resume, paused again in the file", [&] { return pauseInsideTheFile("resume"); }, "paused", false, true,
       true},
      {"a clear",
       [&] {
         status("clear");
         return waitIdle();
       },
       "ready", false, false, false},
      {"a restart after the clear",
       [&] {
         prog_.reset();
         start(root());
         return status();
       },
       "idle", false, false, false},
      {"a quit while the job runs, then a start",
       [&] {
         holdNext(bigPath, 5 * mib);
         status("full");
         EXPECT_TRUE(waitHeld());
         status("quit");
         EXPECT_EQ(prog_->wait(), 0);
         release();
         start(root());
         return status();
       },
       "paused", false, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    jsonValue s = step.act();
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["phase"], step.phase) << s.dump();
    EXPECT_EQ(s["busy"], step.busy) << s.dump();
    EXPECT_EQ(s["readerPaused"], step.readerPaused) << s.dump();
    EXPECT_EQ(s["error"], "") << s.dump();
    EXPECT_EQ(s["errorKind"], "") << s.dump();
    EXPECT_GT(s["freeBytes"].get<std::int64_t>(), 0) << s.dump();
    EXPECT_EQ(recordSaysPaused(root()), step.recordPaused) << readFileText(root() / names::transferRecord);
  }
}

// One way for a job to fail, from a real cause; undo gives the cause back.
struct failureRow {
  std::string name;
  std::function<void()> cause, undo;
  std::string kind;
  std::string text;  // part of the error text
};

TEST_F(StatusRecord, EachFailureNamesItsKindBesideItsText) {
  const path small = temp() / "small";
  std::filesystem::create_directories(small);
  // Room for a job: one that would leave less than 64 MiB is refused.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=100m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs at " << small << " (" << std::strerror(errno)
                 << "); a full disk needs root with the right to mount";
  mountGuard guard{small, prog_};
  const path lib = small / "lib";
  installApp(lib, "v1");
  start(lib);
  auto room = [&] { std::filesystem::remove(small / "filler"); };

  const failureRow rows[] = {
      {"the site's connections closed at once", [&] { relay_->offline(true); }, [&] { relay_->offline(false); }, "offline",
       "Cannot reach Sollaran Vorix. Saved files remain available: "},
      {"the site answers 500",
       [&] { route("/app-shell.json", [](const originRequest&, originConnection& c) { c.respond(500, "down\n"); }); },
       [&] { unroute("/app-shell.json"); }, "site", "Cannot download /app-shell.json (500); saved files were kept"},
      {"a body that fails verification",
       [&] {
         route("/data/a.txt", [](const originRequest&, originConnection& c) {
           c.respond(200, {{"Content-Type", "text/plain"}}, "alphx");
         });
       },
       [&] { unroute("/data/a.txt"); }, "site", "File verification failed; the previous copy was kept"},
      {"the disk fills during the job", [&] { holdNext(bigPath, 0); }, [&] { room(); }, "diskFull",
       "No space left on device"},
      {"too little room to start", [&] { fillDisk(small, 8 * mib); }, [&] { room(); }, "diskFull",
       "of free space on this device, but only"},
      {"a read-only storage folder",
       [&] {
         ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
       },
       [&] { ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, nullptr), 0) << std::strerror(errno); },
       "permission", "Read-only file system"},
      {"the site stopped", [&] { relay_->stop(); }, [] {}, "offline",
       "Cannot reach Sollaran Vorix. Saved files remain available: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.cause();
    if (HasFatalFailure()) return;
    const int bigBefore = requests(bigPath), aBefore = requests("/data/a.txt");
    auto started = status("full");
    EXPECT_EQ(started["error"], "") << started.dump();
    EXPECT_EQ(started["errorKind"], "") << "a new job clears the kind with the text: " << started.dump();
    if (row.name == "the disk fills during the job") {
      ASSERT_TRUE(waitHeld());
      fillDisk(small, 64 * 1024);
      release();
    }
    auto s = waitIdle();
    EXPECT_EQ(s["phase"], "error") << s.dump();
    EXPECT_EQ(s["errorKind"], row.kind) << s.dump();
    EXPECT_NE(s["error"].get<std::string>().find(row.text), std::string::npos) << s.dump();
    if (row.name == "too little room to start") {
      // Refused before any entry was asked for, with the drive's free bytes as the job saw them.
      EXPECT_EQ(requests(bigPath), bigBefore);
      EXPECT_EQ(requests("/data/a.txt"), aBefore);
      struct statvfs fs {};
      ASSERT_EQ(::statvfs(small.c_str(), &fs), 0);
      const auto free = static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize);
      EXPECT_NEAR(s["freeBytes"].get<std::int64_t>(), free, 256 * 1024) << s.dump();
    }
    std::cout << row.name << ": errorKind " << s["errorKind"] << ", error " << s["error"] << "\n";
    row.undo();
  }
}

}  // namespace
}  // namespace vorix::testing
