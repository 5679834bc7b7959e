// The status record as the page receives it, byte for byte, and its value at start-up.
#include "state/status.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorix {
namespace {

using namespace vorix::testing;

// One row of the table: edit changes a default record, and expected is the complete JSON line with
// its line feed.
struct serialCase {
  const char* name;
  std::function<void(state&)> edit;
  std::string expected;
};

TEST(SerializeState, WritesEveryFieldInOrderWithSafeEscapes) {
  // The common ending is kept in two parts, so that a row with its own savingBytes can still reuse
  // the keys after it. A new key at the end of the record is added here and in the rows that spell
  // out their whole ending.
  const std::string newKeys = ",\"readerPaused\":false,\"errorKind\":\"\",\"freeBytes\":0}\n";
  // Fits only rows that leave storageLocation and everything after it at the initial values.
  const std::string tail = ",\"storageLocation\":\"\",\"persistence\":\"disk\",\"savingBytes\":0" + newKeys;
  const std::vector<serialCase> cases = {
      {"initial, portals never scanned", [](state&) {},
       "{\"installed\":true,\"supported\":true,\"phase\":\"idle\",\"message\":\"\",\"error\":\"\",\"busy\":false,"
       "\"canResume\":false,\"fullReady\":false,\"portalReady\":{},\"mode\":\"\",\"portalId\":\"\",\"reloadReady\":false,"
       "\"totalBytes\":0,\"completedBytes\":0,\"totalFiles\":0,\"completedFiles\":0" +
           tail},
      {"portals b and a, sorted",
       [](state& s) {
         // Given as b, a, a-2 and expected as a, a-2, b: the map sorts by bytes, and a comes
         // before a-2 because it is a prefix of it.
         s.portalReady = std::map<std::string, bool>{{"b", true}, {"a", true}, {"a-2", true}};
       },
       "{\"installed\":true,\"supported\":true,\"phase\":\"idle\",\"message\":\"\",\"error\":\"\",\"busy\":false,"
       "\"canResume\":false,\"fullReady\":false,\"portalReady\":{\"a\":true,\"a-2\":true,\"b\":true},\"mode\":\"\","
       "\"portalId\":\"\",\"reloadReady\":false,\"totalBytes\":0,\"completedBytes\":0,\"totalFiles\":0,"
       "\"completedFiles\":0" +
           tail},
      {"a running portal job with large counters",
       [](state& s) {
         s.phase = jobPhase::downloading;
         s.message = "Saving /data/a b.json";
         s.busy = s.canResume = s.fullReady = s.reloadReady = true;
         // A map that is present but empty must give the same {} as the absent one in the first
         // row.
         s.portalReady = std::map<std::string, bool>{};
         s.mode = jobMode::portal;
         s.portalId = "north-1";
         // This is 2^53 + 1, the first whole number a double cannot hold. A counter passed through
         // a double would come out as 9007199254740992.
         s.totalBytes = 9007199254740993;
         s.completedBytes = 4194304;
         s.totalFiles = 275000;
         s.completedFiles = 1;
       },
       "{\"installed\":true,\"supported\":true,\"phase\":\"downloading\",\"message\":\"Saving /data/a b.json\","
       "\"error\":\"\",\"busy\":true,\"canResume\":true,\"fullReady\":true,\"portalReady\":{},\"mode\":\"portal\","
       "\"portalId\":\"north-1\",\"reloadReady\":true,\"totalBytes\":9007199254740993,\"completedBytes\":4194304,"
       "\"totalFiles\":275000,\"completedFiles\":1" +
           tail},
      {"escapes in texts, a Windows path",
       [](state& s) {
         s.phase = jobPhase::error;
         s.error = "Fetch <a> & \"b\" failed\n\xE2\x80\xA8 \xE2\x80\xA9 \xC3\xA9";
         s.errorKind = errorCategory::other;
         // One backslash here is two in the JSON, and so four in the expected C++ literal.
         s.storageLocation = "C:\\Users\\Ana\\Sollaran Vorix Library";
       },
       "{\"installed\":true,\"supported\":true,\"phase\":\"error\",\"message\":\"\","
       "\"error\":\"Fetch \\u003ca\\u003e \\u0026 \\\"b\\\" failed\\n\\u2028 \\u2029 \xC3\xA9\",\"busy\":false,"
       "\"canResume\":false,\"fullReady\":false,\"portalReady\":{},\"mode\":\"\",\"portalId\":\"\",\"reloadReady\":false,"
       "\"totalBytes\":0,\"completedBytes\":0,\"totalFiles\":0,\"completedFiles\":0,"
       "\"storageLocation\":\"C:\\\\Users\\\\Ana\\\\Sollaran Vorix Library\",\"persistence\":\"disk\","
       "\"savingBytes\":0,\"readerPaused\":false,\"errorKind\":\"other\",\"freeBytes\":0}\n"},
      {"inside a large file: its bytes on disk come last, after every other key",
       [](state& s) {
         s.phase = jobPhase::downloading;
         s.busy = true;
         s.message = "Saving /data/map/atlas.pmtiles";
         s.totalBytes = 8912345;
         s.completedBytes = 218112;
         s.totalFiles = 33;
         s.completedFiles = 12;
         // Larger than completedBytes (218112) on purpose of the row's data: the serializer copies
         // each figure as it stands and neither adds nor compares them.
         s.savingBytes = 3355443;
       },
       "{\"installed\":true,\"supported\":true,\"phase\":\"downloading\",\"message\":\"Saving /data/map/atlas.pmtiles\","
       "\"error\":\"\",\"busy\":true,\"canResume\":false,\"fullReady\":false,\"portalReady\":{},\"mode\":\"\","
       "\"portalId\":\"\",\"reloadReady\":false,\"totalBytes\":8912345,\"completedBytes\":218112,\"totalFiles\":33,"
       "\"completedFiles\":12,\"storageLocation\":\"\",\"persistence\":\"disk\",\"savingBytes\":3355443" +
           newKeys},
      {"paused by the reader inside a file, on a nearly full drive: the three keys after savingBytes",
       [](state& s) {
         s.phase = jobPhase::error;
         s.error = "write: No space left on device";
         // Set directly and not through setError, so this row depends on the serializer alone.
         s.errorKind = errorCategory::diskFull;
         s.readerPaused = true;
         s.savingBytes = 8388608;
         // Above 4294967295, so a count cut to 32 bits anywhere on the way would show.
         s.freeBytes = 61933428736;
       },
       "{\"installed\":true,\"supported\":true,\"phase\":\"error\",\"message\":\"\","
       "\"error\":\"write: No space left on device\",\"busy\":false,\"canResume\":false,\"fullReady\":false,"
       "\"portalReady\":{},\"mode\":\"\",\"portalId\":\"\",\"reloadReady\":false,\"totalBytes\":0,"
       "\"completedBytes\":0,\"totalFiles\":0,\"completedFiles\":0,\"storageLocation\":\"\",\"persistence\":\"disk\","
       "\"savingBytes\":8388608,\"readerPaused\":true,\"errorKind\":\"diskFull\",\"freeBytes\":61933428736}\n"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so no edit carries over into the next.
    state s;
    c.edit(s);
    EXPECT_EQ(serializeState(s), c.expected) << c.name;
  }
}

TEST(InitialStatus, ReadsTheMarkersOfTheStorageRoot) {
  tempDir empty;
  state fresh = initialStatus(empty.path());
  EXPECT_EQ(fresh.phase, jobPhase::idle);
  EXPECT_FALSE(fresh.fullReady);
  // An assertion, because the next line dereferences the optional. A scan that finds no portal
  // leaves an empty map, unlike the default record, where the map is absent.
  ASSERT_TRUE(fresh.portalReady);
  EXPECT_TRUE(fresh.portalReady->empty());
  EXPECT_EQ(fresh.storageLocation, empty.path().string());

  tempDir root;
  writeFile(root.path() / "full-edition.json", "{}");
  writeFile(root.path() / "portal-b.json", "{}");
  // Written after portal-b, so the order in the JSON cannot come from the order of creation.
  writeFile(root.path() / "portal-a.json", "{}");
  // Must not be reported. In byte order a capital C sorts before a, so Caps would stand right
  // after the opening brace, where the expected text has a.
  writeFile(root.path() / "portal-Caps.json", "{}");
  state s = initialStatus(root.path());
  EXPECT_TRUE(s.fullReady);
  EXPECT_NE(serializeState(s).find("\"portalReady\":{\"a\":true,\"b\":true}"), std::string::npos);
}

// The words of the records, each phase and mode its own; a mode's word is matched exactly.
TEST(StatusWords, EveryPhaseAndModeHasItsWord) {
  std::vector<std::string> phases;
  for (jobPhase p : {jobPhase::idle, jobPhase::paused, jobPhase::checking, jobPhase::downloading, jobPhase::confirm,
                     jobPhase::clearing, jobPhase::ready, jobPhase::error})
    phases.emplace_back(phaseWord(p));
  // Comparing the whole list at once also shows that no two phases share a word.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"idle", "paused", "checking", "downloading", "confirm", "clearing", "ready", "error"}));
  for (jobMode m : {jobMode::full, jobMode::saved, jobMode::portal}) EXPECT_EQ(modeOfWord(modeWord(m)), m);
  // The empty word is what the JSON holds when there is no mode, so it has to read back as none.
  // The others differ from a real word by case or a trailing space, or are no mode at all.
  for (std::string_view odd : {"", "Full", "portal ", "update", "resume"}) EXPECT_FALSE(modeOfWord(odd)) << odd;
}

// Whatever wraps a failure, the status record names the category it entered with, and a record
// without an error names none.
TEST(StatusError, TakesTheCategoryThroughEveryWrapper) {
  state s;
  // Each wrap puts its text in front, so the outermost prefix is read first while the category set
  // by ENOSPC stays underneath.
  setError(s, wrap(wrap(posixError("write", ENOSPC), "Incomplete download: "), "Cannot save: "));
  // rfind with position 0 matches only at the start of the string. The text after "write: " is the
  // system's own wording, so it is not compared.
  EXPECT_EQ(s.error.rfind("Cannot save: Incomplete download: write: ", 0), 0u) << s.error;
  EXPECT_EQ(s.errorKind, errorCategory::diskFull);
  EXPECT_NE(serializeState(s).find("\"errorKind\":\"diskFull\""), std::string::npos);
  clearError(s);
  EXPECT_EQ(s.error, "");
  // Clearing only the text would leave the old category in the JSON, so both are checked.
  EXPECT_NE(serializeState(s).find("\"errorKind\":\"\""), std::string::npos);

  std::vector<std::string> words;
  for (errorCategory c : {errorCategory::offline, errorCategory::site, errorCategory::diskFull, errorCategory::permission,
                          errorCategory::other})
    words.emplace_back(categoryWord(c));
  // These words go out as errorKind, so changing one changes the record the page reads.
  EXPECT_EQ(words, (std::vector<std::string>{"offline", "site", "diskFull", "permission", "other"}));
}

}  // namespace
}  // namespace vorix
