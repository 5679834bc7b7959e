// The job launcher, the clear task and the offer to resume, against a real storage folder and
// a content site that can hold its replies (this binary also runs under TSan).
#include "control/jobs.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "control/background.h"
#include "control/clear.h"
#include "control/transfer_record.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_origin.h"
#include "transfer/remote.h"

namespace vorix::control {
namespace {

using namespace vorix::testing;
using namespace std::chrono_literals;

// Runs jobs on a real temporary folder against a content site that answers 404 to every request,
// so a job that is not cancelled ends in an error. Setting stall_ holds the replies, which keeps a
// job running for as long as a test needs. Tests read the status through snapshot and edit it
// through change, because a job may be writing it on its own thread.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // While stall_ is set the reply is held, with a look at the flag every 20 ms; a closed
    // connection ends the wait too, so a cancelled job does not leave the handler looping.
    origin_ = std::make_unique<testOrigin>([this](const originRequest&, originConnection& c) {
      while (stall_ && c.ok()) c.sleep(20ms);
      c.respond(404, "not here");
    });
    d_.root = dir_.path();
    d_.source = origin_->url();
    d_.token = std::string(64, 'a');
    d_.host = "127.0.0.1:1";
    d_.client = newHttpClient(clientSettings{testCaFile()});
    d_.status = initialStatus(d_.root);
  }
  // The order matters: release held replies, cancel the job, wait for its thread, and only then
  // stop the site. The job works on d_ by reference, so it must be over before the fixture's
  // members are destroyed.
  void TearDown() override {
    stall_ = false;
    {
      // Held for the cancel alone. A job needs d.mu to report its end, so waiting for it with the
      // lock held would never finish.
      std::lock_guard guard(d_.mu);
      if (d_.cancel) d_.cancel();
    }
    waitForBackground();
    origin_->stop();
  }

  // Waits for the running job or clear to report its end.
  state idle() {
    // Waits at most 1000 times 10 ms, about 10 s. The wait for the background follows because busy
    // can turn false before the thread has quite finished.
    for (int i = 0; i < 1000 && snapshot(d_).busy; ++i) std::this_thread::sleep_for(10ms);
    waitForBackground();
    return snapshot(d_);
  }

  // Starts a full job that stays at its first request to the content site; false when the job
  // ended before it got there.
  bool runningJob() {
    // Set before the start, otherwise the first request could be answered and the job ended before
    // the caller looks.
    stall_ = true;
    start(d_, jobMode::full, "", {});
    // Gives up after about 5 s. The request count is never reset, so a second call in the same
    // test finds it above zero and returns without waiting for the new job's request.
    for (int i = 0; i < 500 && origin_->requests() == 0 && snapshot(d_).busy; ++i) std::this_thread::sleep_for(10ms);
    return origin_->requests() > 0 && snapshot(d_).busy;
  }

  // The raw text, so comparisons also cover member order and spacing.
  std::string record() { return readFileText(dir_.path() / "transfer.json"); }

  // Declared first and so destroyed last, after everything that works in the folder.
  tempDir dir_;
  desktop d_;
  // Atomic because the test sets it while a handler reads it, and declared before origin_ so that
  // it outlives the handlers.
  std::atomic<bool> stall_{false};
  std::unique_ptr<testOrigin> origin_;
};

TEST(TransferRecord, RoundTripsAndRefusesWrongTypes) {
  EXPECT_EQ(encodeTransferRecord({jobMode::full, "", {}}), "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
  EXPECT_EQ(encodeTransferRecord({jobMode::portal, "north", {"/data/n/", "/data/x&y.json"}}),
            "{\"mode\":\"portal\",\"portalId\":\"north\",\"prefixes\":[\"/data/n/\",\"/data/x\\u0026y.json\"]}");

  // Three tolerances in one text: "portalid" still fills portalId, the member x is skipped, and
  // the junk after the closing brace is not read.
  auto read = decodeTransferRecord("{\"MODE\":\"portal\",\"portalid\":\"n\",\"Prefixes\":[\"/data/n/\"],\"x\":1} junk");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mode, jobMode::portal);
  EXPECT_EQ(read->portalId, "n");
  EXPECT_EQ(read->prefixes, std::vector<std::string>{"/data/n/"});
  auto empty = decodeTransferRecord("{\"mode\":\"saved\",\"portalId\":null,\"prefixes\":null}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->portalId, "");
  EXPECT_TRUE(empty->prefixes.empty());

  // Covers text that ends early, values that are not objects, and members of the wrong type. In
  // the last one the scope itself is good and only the type of the pause spoils it.
  for (const char* bad :
       {"", "{\"mode\":", "[\"full\"]", "\"full\"", "{\"mode\":1}", "{\"mode\":\"portal\",\"prefixes\":\"/data/\"}",
        "{\"mode\":\"portal\",\"prefixes\":[1]}", "{\"mode\":\"full\",\"readerPaused\":\"yes\"}"})
    EXPECT_FALSE(decodeTransferRecord(bad)) << bad;

  // The reader's pause is a fourth member only while it holds; without it a record is not paused.
  EXPECT_FALSE(read->readerPaused);
  jobScope paused{jobMode::portal, "north", {"/data/n/"}, true};
  EXPECT_EQ(encodeTransferRecord(paused),
            "{\"mode\":\"portal\",\"portalId\":\"north\",\"prefixes\":[\"/data/n/\"],\"readerPaused\":true}");
  for (const char* text : {"{\"mode\":\"full\",\"readerPaused\":true}", "{\"mode\":\"full\",\"READERPAUSED\":true}"})
    EXPECT_TRUE(decodeTransferRecord(text)->readerPaused) << text;
  for (const char* text : {"{\"mode\":\"full\",\"readerPaused\":false}", "{\"mode\":\"full\",\"readerPaused\":null}"})
    EXPECT_FALSE(decodeTransferRecord(text)->readerPaused) << text;

  // A record that names no scope exactly is not one: nothing could resume it.
  for (const char* unknown :
       {"{\"mode\":\"Full\"}", "{\"mode\":\"update\"}", "{\"mode\":\"\"}", "{\"portalId\":\"n\"}", "null"})
    EXPECT_FALSE(decodeTransferRecord(unknown)) << unknown;
}

TEST(ControlRequest, NamesAnActionOnlyByItsExactWord) {
  // Repeats the decoder's own table, so a word tied to the wrong action there fails here.
  const std::pair<const char*, controlAction> words[] = {
      {"full", controlAction::full},     {"update", controlAction::update},   {"portal", controlAction::portal},
      {"resume", controlAction::resume}, {"pause", controlAction::pause},     {"quit", controlAction::quit},
      {"clear", controlAction::clear},   {"prepare", controlAction::prepare},
  };
  for (const auto& [word, action] : words) {
    auto r = decodeControlRequest(std::string("{\"action\":\"") + word + "\"}");
    ASSERT_TRUE(r) << word;
    EXPECT_EQ(r->action, action) << word;
  }
  // "mode" has no meaning in a request: the word comes from "action" alone, so this stays a portal
  // request although "mode" says full.
  auto portal =
      decodeControlRequest("{\"ACTION\":\"portal\",\"portalid\":\"n\",\"Prefixes\":[\"/data/n/\"],\"mode\":\"full\"} x");
  ASSERT_TRUE(portal);
  EXPECT_EQ(portal->action, controlAction::portal);
  EXPECT_EQ(portal->portalId, "n");
  EXPECT_EQ(portal->prefixes, std::vector<std::string>{"/data/n/"});

  // An unknown word still decodes (the control path answers it as unknown); a wrong type does not,
  // whatever the word.
  for (const char* unknown :
       {"{\"action\":\"Full\"}", "{\"action\":\"\"}", "{\"action\":null}", "{}", "null", "{\"mode\":\"full\"}"}) {
    auto r = decodeControlRequest(unknown);
    ASSERT_TRUE(r) << unknown;
    EXPECT_FALSE(r->action) << unknown;
  }
  // The fourth text has both an unknown word and prefixes of the wrong type; the type decides, so
  // it is refused rather than decoded without an action.
  for (const char* bad : {"", "[\"full\"]", "{\"action\":1}", "{\"action\":\"nope\",\"prefixes\":\"/data/\"}",
                          "{\"action\":\"full\",\"portalId\":[]}"})
    EXPECT_FALSE(decodeControlRequest(bad)) << bad;
}

TEST_F(Jobs, AnAcceptedJobWritesItsRecordFirstAndReportsItsEnd) {
  // Leftovers that show what a new job replaces: the old error must go, while the message and the
  // total stay until something else sets them.
  change(d_, [](state& s) {
    s.error = "an earlier failure";
    s.message = "an earlier message";
    s.totalFiles = 7;
  });
  start(d_, jobMode::full, "", {});
  {
    // Checked straight after the call, so start must have set the resume scope and the cancel
    // function before it returned, not later on the job's thread.
    std::lock_guard guard(d_.mu);
    EXPECT_EQ(d_.resumeMode, jobMode::full);
    EXPECT_TRUE(d_.cancel);
  }
  state s = idle();
  // A failed job leaves its record in place, which is what canResume below relies on.
  EXPECT_EQ(record(), "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.phase, jobPhase::error);  // the content site has nothing
  EXPECT_FALSE(s.error.empty());
  EXPECT_NE(s.error, "an earlier failure");
  EXPECT_TRUE(s.canResume);
  EXPECT_EQ(s.mode, jobMode::full);
  EXPECT_EQ(s.message, "an earlier message");
  EXPECT_EQ(s.totalFiles, 7);
}

TEST_F(Jobs, AnUnwritableRecordEndsTheJobWithTheFileSystemsText) {
  // A folder that is not empty takes the record's name, so the record cannot be written there. The
  // job must then end before it asks the site for anything, hence the count of 0 below.
  std::filesystem::create_directories(dir_.path() / "transfer.json" / "in-the-way");
  start(d_, jobMode::full, "", {});
  state s = idle();
  EXPECT_EQ(s.phase, jobPhase::error);
  EXPECT_NE(s.error.find("transfer.json"), std::string::npos) << s.error;
  EXPECT_EQ(origin_->requests(), 0);
}

TEST_F(Jobs, WhileBusyARequestIsDroppedWithoutAReport) {
  // Busy is set by hand with no job behind it, so a cancel function or a record found afterwards
  // could only come from the start under test.
  change(d_, [](state& s) {
    s.busy = true;
    s.phase = jobPhase::clearing;
  });
  start(d_, jobMode::full, "", {});
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "transfer.json"));
  std::lock_guard guard(d_.mu);
  EXPECT_FALSE(d_.cancel);
  EXPECT_FALSE(d_.status.mode);  // set with the resume scope, so neither was taken
  EXPECT_EQ(d_.status.phase, jobPhase::clearing);
}

TEST_F(Jobs, AnInvalidPortalScopeIsReportedWithoutTouchingBusy) {
  // Both values matter because the scope is judged before busy is: even while something runs, the
  // bad request is reported instead of dropped.
  for (bool busy : {false, true}) {
    change(d_, [&](state& s) {
      s.busy = busy;
      // Reset in each round, so the error phase of the first round cannot pass for that of the
      // second.
      s.phase = jobPhase::checking;
    });
    // One scope lacks the portal id, the next has an id but no prefixes; neither may start a job.
    start(d_, jobMode::portal, "", {});
    start(d_, jobMode::portal, "north", {});
    state s = snapshot(d_);
    EXPECT_EQ(s.phase, jobPhase::error);
    EXPECT_EQ(s.error, "Invalid portal download scope");
    EXPECT_EQ(s.busy, busy);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "transfer.json"));
  std::lock_guard guard(d_.mu);
  EXPECT_FALSE(d_.cancel);
}

TEST_F(Jobs, OnlyOneOfManySimultaneousStartsRuns) {
  stall_ = true;
  std::vector<std::thread> callers;
  // Eight threads race for the same check of busy. The stalled site keeps the winner busy, so a
  // late caller cannot find the first job already over and start another.
  for (int i = 0; i < 8; ++i) callers.emplace_back([this] { start(d_, jobMode::full, "", {}); });
  for (auto& t : callers) t.join();
  // Up to 10 s for the job's first request: a sanitizer's pace on a loaded machine.
  for (int i = 0; i < 1000 && origin_->requests() == 0 && snapshot(d_).busy; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(snapshot(d_).busy);
  // Leaves time for a wrongly started second job to reach the site. The first is held at its first
  // request, so the count must still be 1.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(origin_->requests(), 1);
}

TEST_F(Jobs, APauseEndsARunningJobAsPausedAndKeepsItsRecord) {
  ASSERT_TRUE(runningJob());
  state running = snapshot(d_);
  EXPECT_EQ(running.phase, jobPhase::checking);
  EXPECT_TRUE(running.canResume);

  start(d_, jobMode::portal, "", {});  // reported at once, the job runs on
  // The phase now belongs to the refused request while busy still belongs to the job, so the phase
  // alone does not tell whether a job runs. The job's end puts its own phase back.
  EXPECT_EQ(snapshot(d_).phase, jobPhase::error);
  EXPECT_TRUE(snapshot(d_).busy);

  clear(d_);  // dropped while the job runs
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "transfer.json"));

  {
    // Cancels directly instead of through pauseJob, so this is not the reader's pause and the
    // record below keeps only its three members.
    std::lock_guard guard(d_.mu);
    d_.cancel();
  }
  state s = idle();
  EXPECT_EQ(s.phase, jobPhase::paused);
  EXPECT_EQ(s.message, "Paused. Saved files are kept.");
  EXPECT_TRUE(s.canResume);
  EXPECT_EQ(record(), "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
}

// The reader's pause, unlike a quit's cancellation, is kept in the record before the status shows
// the pause, read back at start-up, and ended by the next job in both.
TEST_F(Jobs, TheReadersPauseIsKeptInTheRecordUntilTheNextJob) {
  pauseJob(d_);
  EXPECT_FALSE(snapshot(d_).readerPaused) << "no job, no pause";
  ASSERT_TRUE(runningJob());
  pauseJob(d_);
  // The flag shows as soon as pauseJob returns, even if the job has not yet ended.
  EXPECT_TRUE(snapshot(d_).readerPaused);
  state s = idle();
  EXPECT_EQ(s.phase, jobPhase::paused);
  EXPECT_TRUE(s.readerPaused);
  EXPECT_EQ(record(), "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null,\"readerPaused\":true}");

  // A second desktop on the same folder stands in for a restart: it shares the files and nothing
  // held in memory.
  desktop again;
  again.root = d_.root;
  again.status = initialStatus(again.root);
  offerResume(again);
  EXPECT_EQ(again.status.phase, jobPhase::paused);
  EXPECT_TRUE(again.status.readerPaused);

  ASSERT_TRUE(runningJob());
  EXPECT_FALSE(snapshot(d_).readerPaused);
  // The new job's first step writes its record; the origin already counted the first job's request.
  const std::string plain = "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}";
  // The record is written on the job's thread, so it is polled for up to 5 s instead of read once.
  for (int i = 0; i < 500 && record() != plain; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(record(), plain);
}

TEST_F(Jobs, ClearRemovesSavedContentOnly) {
  const auto root = dir_.path();
  // The first seven names must go. The rest must stay, among them near misses of a portal marker:
  // no dash, a letter in front, a further ending, a capital P.
  for (const char* name :
       {"files/ab/cdef", "files/00/11", "full-edition.json", "transfer.json", "portal-a.json", "portal-north-2.json",
        "portal-.json", "portal-Caps.json", "frontend/index.html", "frontend.previous/index.html", "local-port",
        "portal.json", "xportal-a.json", "portal-a.json.tmp", "Portal-b.json"})
    writeFile(root / name, "x");
  {
    // Locks by hand because the resume fields lie in the desktop itself, and change hands out only
    // the status.
    std::lock_guard guard(d_.mu);
    d_.resumeMode = jobMode::portal;
    d_.resumePortalID = "a";
    d_.status.portalReady = std::map<std::string, bool>{{"a", true}};
    d_.status.fullReady = d_.status.canResume = d_.status.reloadReady = true;
    d_.status.mode = jobMode::portal;
    d_.status.totalBytes = 5;
    d_.status.completedFiles = 2;
    d_.status.error = "old";
  }
  clear(d_);
  state s = idle();
  for (const char* gone : {"files", "full-edition.json", "transfer.json", "portal-a.json", "portal-north-2.json",
                           "portal-.json", "portal-Caps.json"})
    EXPECT_FALSE(std::filesystem::exists(root / gone)) << gone;
  for (const char* kept : {"frontend/index.html", "frontend.previous/index.html", "local-port", "portal.json",
                           "xportal-a.json", "portal-a.json.tmp", "Portal-b.json"})
    EXPECT_TRUE(std::filesystem::exists(root / kept)) << kept;

  // Built from the folder as it is after the clear, so the old totals, error and mode must all be
  // back at their initial values; only the three fields set below differ.
  state expected = initialStatus(root);
  expected.phase = jobPhase::ready;
  expected.portalReady = std::map<std::string, bool>{};
  expected.message = "Saved content was removed from this device.";
  EXPECT_EQ(serializeState(s), serializeState(expected));
  std::lock_guard guard(d_.mu);
  // The clear resets the status but leaves the desktop's resume scope as it was.
  EXPECT_EQ(d_.resumeMode, jobMode::portal);
  EXPECT_EQ(d_.resumePortalID, "a");
}

TEST_F(Jobs, ClearStopsAtTheFirstFailureAndKeepsWhatItRemoved) {
  const auto root = dir_.path();
  // "portal-m.json" becomes a folder with a file in it, which stops the removal there. Going by
  // name, portal-a.json is already gone by then and portal-z.json has not been reached.
  for (const char* name : {"files/ab/cdef", "full-edition.json", "portal-a.json", "portal-m.json/inside", "portal-z.json"})
    writeFile(root / name, "x");
  change(d_, [](state& s) {
    s.fullReady = true;
    s.portalReady = std::map<std::string, bool>{{"a", true}, {"z", true}};
  });
  clear(d_);
  state s = idle();
  EXPECT_EQ(s.phase, jobPhase::error);
  // Position 0 means the error starts with this text; what follows is left open, as it comes from
  // the system.
  EXPECT_EQ(s.error.find("remove " + (root / "portal-m.json").string() + ": "), 0u) << s.error;
  // The record claims what the markers left claim, no more.
  EXPECT_FALSE(s.fullReady);
  // Of a and z only z is left, because only its marker is still on disk.
  EXPECT_EQ(s.portalReady, (std::map<std::string, bool>{{"z", true}}));
  // The markers go first: the store, which nothing claims any more, is still there.
  EXPECT_TRUE(std::filesystem::exists(root / "files/ab/cdef"));
  EXPECT_FALSE(std::filesystem::exists(root / "full-edition.json"));
  EXPECT_FALSE(std::filesystem::exists(root / "portal-a.json"));
  EXPECT_TRUE(std::filesystem::exists(root / "portal-z.json"));
}

TEST_F(Jobs, ClearWhileBusyRemovesNothing) {
  writeFile(dir_.path() / "files/ab/cdef", "x");
  change(d_, [](state& s) {
    s.busy = true;
    s.phase = jobPhase::downloading;
  });
  clear(d_);
  // A clear that had wrongly started would work in the background, so wait before checking that
  // the file is still there.
  waitForBackground();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "files/ab/cdef"));
  EXPECT_EQ(snapshot(d_).phase, jobPhase::downloading);
}

TEST_F(Jobs, StartUpOffersOnlyAResumableRecord) {
  struct recordCase {
    std::string text;
    bool offered;
    std::optional<jobMode> mode;
  };
  // The two portal rows decode but fail the scope check, one for its 41-letter id and one for
  // having no id; the four after them do not decode at all. The saved row is offered although it
  // carries a portal id and prefixes, since those are judged for a portal scope only.
  const std::vector<recordCase> cases = {
      {"{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}", true, jobMode::full},
      {"{\"Mode\":\"saved\",\"portalId\":\"left-over\",\"prefixes\":[\"/x\"]}", true, jobMode::saved},
      {"{\"mode\":\"portal\",\"portalId\":\"" + std::string(41, 'a') + "\",\"prefixes\":[\"/data/a/\"]}", false,
       std::nullopt},
      {"{\"mode\":\"portal\",\"portalId\":\"\",\"prefixes\":null}", false, std::nullopt},
      {"{\"mode\":\"Full\"}", false, std::nullopt},
      {"{\"mode\":\"\"}", false, std::nullopt},
      {"{\"mode\":1}", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  // A fresh desktop for each text, so that an offer made for one row cannot show up in the next.
  for (const auto& c : cases) {
    desktop d;
    d.root = dir_.path();
    d.status = initialStatus(d.root);
    writeFile(d.root / "transfer.json", c.text);
    offerResume(d);
    if (c.mode) {
      EXPECT_EQ(d.resumeMode, *c.mode) << c.text;
    }
    EXPECT_EQ(d.status.mode, c.mode) << c.text;
    EXPECT_FALSE(d.status.busy);
    EXPECT_EQ(d.status.canResume, c.offered) << c.text;
    EXPECT_EQ(d.status.phase, c.offered ? jobPhase::paused : jobPhase::idle) << c.text;
    EXPECT_EQ(d.status.message, c.offered ? "An earlier download can be resumed. Files already saved are kept." : "");
  }
  desktop saved;
  saved.root = dir_.path();
  // Takes the saved row by its position, so a row put in before it would change what is tested
  // here.
  writeFile(saved.root / "transfer.json", cases[1].text);
  offerResume(saved);
  EXPECT_EQ(saved.resumePortalID, "left-over");
  EXPECT_EQ(saved.status.portalId, "left-over");
  EXPECT_EQ(saved.resumePrefixes, std::vector<std::string>{"/x"});

  // A folder that does not exist counts as having no record: no error is shown and the phase stays
  // idle.
  desktop none;
  none.root = dir_.path() / "missing";
  offerResume(none);
  EXPECT_EQ(none.status.phase, jobPhase::idle);
}

}  // namespace
}  // namespace vorix::control
