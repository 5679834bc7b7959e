// Jobs that reach their end against a content site published by the publisher: the end report,
// the transfer record's life, resuming a portal job found at start-up, and "prepare".
#include <thread>

#include <gtest/gtest.h>

#include "control/background.h"
#include "control/endpoint.h"
#include "control/jobs.h"
#include "tests/support/test_site.h"

namespace vorix::control {
namespace {

using namespace vorix::testing;
using namespace std::chrono_literals;

// Runs jobs in-process against the fixture's published site: tests call start, offerResume or
// action directly. Jobs work on d_ from detached threads, so a test waits in idle() before it
// reads a job's result or the disk.
class CompletedJobs : public siteFixture {
 protected:
  void SetUp() override {
    siteFile("/index.html", "<!doctype html><title>app</title>");
    // Two folders, so that a portal job limited to one of them can be told from a full job.
    siteFile("/data/north/a.json", "{\"a\":1}");
    siteFile("/data/north/b.json", "{\"b\":2}");
    siteFile("/data/south/c.json", "{\"c\":3}");
    ASSERT_TRUE(publish::writeAppShell(site()));
    publishInventory();
    // Installed and current, as after the first start.
    writeFile(root() / "frontend/index.html", readFileText(site() / "index.html"));
    writeFile(root() / "frontend/app-shell.json", readFileText(site() / "app-shell.json"));
    d_.token = std::string(64, 't');
    d_.host = "127.0.0.1:1";
    d_.status = initialStatus(d_.root);
  }
  void TearDown() override {
    {
      // Under d_.mu, because start sets d_.cancel under it. The block ends before the wait: a
      // job's end report takes the same mutex, so waiting with it held could never finish.
      std::lock_guard guard(d_.mu);
      if (d_.cancel) d_.cancel();
    }
    waitForBackground();
  }

  // Polls for up to 1000 times 10 ms, about ten seconds. busy falls before the job's thread has
  // returned, so the thread is waited for as well.
  state idle() {
    for (int i = 0; i < 1000 && snapshot(d_).busy; ++i) std::this_thread::sleep_for(10ms);
    waitForBackground();
    return snapshot(d_);
  }

  // One POST to the control path, answered in-process.
  web::reply post(const std::string& body) {
    web::incoming req;
    req.msg.method(web::http::verb::post);
    req.msg.target("/_vorix/desktop");
    req.msg.set("X-Vorix-Token", d_.token);
    req.msg.body() = body;
    req.sitePath = "/_vorix/desktop";
    req.hostName = d_.host;
    req.ctx = newContext();
    web::reply out;
    action(d_, req, out);
    return out;
  }
};

TEST_F(CompletedJobs, AFullJobEndsReadyAndRemovesItsRecord) {
  start(d_, jobMode::full, "", {});
  state s = idle();
  EXPECT_EQ(s.phase, jobPhase::ready) << s.error;
  EXPECT_FALSE(s.canResume);
  EXPECT_TRUE(s.fullReady);
  EXPECT_TRUE(s.reloadReady);
  EXPECT_EQ(s.completedFiles, s.totalFiles);
  // transferJob writes this file before the transfer starts, so its absence means it was removed
  // at the end.
  EXPECT_FALSE(std::filesystem::exists(root() / "transfer.json"));
  EXPECT_TRUE(std::filesystem::exists(stored("/data/south/c.json")));

  // A restart finds nothing to resume.
  desktop again;
  // A second desktop on the same folder plays the restart. With no transfer record offerResume
  // returns at once, and the readiness comes from initialStatus.
  again.root = root();
  again.status = initialStatus(again.root);
  offerResume(again);
  EXPECT_EQ(again.status.phase, jobPhase::idle);
  EXPECT_TRUE(again.status.fullReady);
}

TEST_F(CompletedJobs, AnInterruptedPortalJobIsOfferedAndResumedWithItsPrefixes) {
  writeFile(root() / "transfer.json", "{\"mode\":\"portal\",\"portalId\":\"north\",\"prefixes\":[\"/data/north/\"]}");
  offerResume(d_);
  state offered = snapshot(d_);
  EXPECT_EQ(offered.phase, jobPhase::paused);
  EXPECT_EQ(offered.mode, jobMode::portal);
  EXPECT_EQ(offered.portalId, "north");

  // The request carries no scope: resume takes the mode, portal and prefixes that offerResume
  // copied from the record into d_.
  auto r = post("{\"action\":\"resume\"}");
  EXPECT_EQ(r.status, 200u);
  state s = idle();
  EXPECT_EQ(s.phase, jobPhase::ready) << s.error;
  EXPECT_EQ(s.mode, jobMode::portal);
  ASSERT_TRUE(s.portalReady);
  EXPECT_EQ(*s.portalReady, (std::map<std::string, bool>{{"north", true}}));
  EXPECT_TRUE(std::filesystem::exists(stored("/data/north/b.json")));
  // Outside the prefix "/data/north/", so the resumed job must not fetch it.
  EXPECT_FALSE(std::filesystem::exists(stored("/data/south/c.json")));
  EXPECT_TRUE(std::filesystem::exists(root() / "portal-north.json"));
}

TEST_F(CompletedJobs, PrepareReportsTheInventoryTotalsWhatIsSavedAndNothingWhileBusy) {
  // Saved already: the installed page, one entry in the store, and one of another size (an older
  // copy), which still has to be fetched.
  writeFile(stored("/data/north/a.json"), readFileText(site() / "data/north/a.json"));
  // 13 bytes where the site's file has 7, so it counts in the totals but not as saved.
  writeFile(stored("/data/south/c.json"), "{\"c\":\"older\"}");
  change(d_, [](state& st) { st.savingBytes = 7; });
  auto r = post("{\"action\":\"prepare\"}");
  EXPECT_EQ(r.status, 200u);
  state s = snapshot(d_);
  EXPECT_EQ(s.phase, jobPhase::confirm);
  std::int64_t bytes = 0;
  for (const char* p : {"index.html", "data/north/a.json", "data/north/b.json", "data/south/c.json"})
    bytes += static_cast<std::int64_t>(std::filesystem::file_size(site() / p));
  EXPECT_EQ(s.totalFiles, 4);  // the app-shell manifest is not part of the inventory
  EXPECT_EQ(s.totalBytes, bytes);
  // index.html and a.json count; b.json is missing and c.json has the wrong size.
  EXPECT_EQ(s.completedFiles, 2);
  EXPECT_EQ(s.completedBytes, static_cast<std::int64_t>(std::filesystem::file_size(site() / "index.html") +
                                                        std::filesystem::file_size(site() / "data/north/a.json")));
  EXPECT_EQ(s.savingBytes, 0);
  EXPECT_GT(s.freeBytes, 0);
  EXPECT_FALSE(s.busy);

  // Busy is set by hand, with no thread behind it, so the refusal is tested without racing a real
  // job.
  change(d_, [](state& st) {
    st.busy = true;
    st.phase = jobPhase::downloading;
    st.totalFiles = 1;
  });
  const int before = requests("/data/_core/app-offline-index.json");
  post("{\"action\":\"prepare\"}");
  EXPECT_EQ(snapshot(d_).phase, jobPhase::downloading);
  EXPECT_EQ(snapshot(d_).totalFiles, 1);
  EXPECT_EQ(requests("/data/_core/app-offline-index.json"), before);
  // No job will clear the flag, and the next prepare would return early while it is set.
  change(d_, [](state& st) { st.busy = false; });

  route("/data/_core/app-offline-index.json", [](const originRequest&, originConnection& c) { c.respond(500, "down"); });
  post("{\"action\":\"prepare\"}");
  s = snapshot(d_);
  EXPECT_EQ(s.phase, jobPhase::error);
  EXPECT_FALSE(s.error.empty());
  EXPECT_EQ(s.errorKind, errorCategory::site);
}

}  // namespace
}  // namespace vorix::control
