/*
 * Runs the store's writes and sweeps in real temporary folders and checks what is on disk after
 * success, failure and abandonment. Most write cases count the names beside the destination, since
 * a temporary left behind would show there even when the content is right. The sweep cases lay out
 * files that must go and files that must stay, then check both groups. The last case tests the
 * platform's update handle, which is opened on existing bytes and cut before writing.
 */
#include "store/atomic_write.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorix {
namespace {

// Counts names beginning with a dot as well, as all the temporaries here do. It looks at one level
// only.
int entries(const std::filesystem::path& folder) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(WriteAtomic, MakesFoldersAndReplacesTheDestination) {
  testing::tempDir dir;
  auto dest = dir.path() / "a/b/c.txt";
  ASSERT_TRUE(writeAtomic(dest, "first"));
  ASSERT_TRUE(writeAtomic(dest, "second, longer"));
  EXPECT_EQ(testing::readFileText(dest), "second, longer");
  // Only c.txt is left after two writes, so both temporaries were renamed away.
  EXPECT_EQ(entries(dest.parent_path()), 1);
#ifndef _WIN32  // Windows files carry no mode bits; their folder's access list applies
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner only, as the temporary file was made
#endif
}

TEST(WriteAtomic, AStreamThatFailsHalfWayLeavesTheOldContentAndNoTemporary) {
  testing::tempDir dir;
  auto dest = dir.path() / "c.txt";
  ASSERT_TRUE(writeAtomic(dest, "old"));
  int calls = 0;
  auto r = writeAtomic(dest, [&](char* buf, std::size_t size) -> result<std::size_t> {
    // The first three calls fill the whole buffer, so three pieces are already in the temporary
    // when the fourth call fails. That makes it a break in mid-content and not at the start.
    if (++calls > 3) return std::unexpected(cancelledError());
    std::fill_n(buf, size, 'x');
    return size;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancelled(r.error()));  // the stream's own error comes back unchanged
  EXPECT_EQ(testing::readFileText(dest), "old");
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(WriteAtomic, StreamsLargeContent) {
  testing::tempDir dir;
  // 24 full pieces of 128 KiB and a last one of 17 bytes, so both the loop and a short final piece
  // are exercised.
  std::string big(3 * 1024 * 1024 + 17, 'q');
  ASSERT_TRUE(writeAtomic(dir.path() / "big", big));
  EXPECT_EQ(testing::readFileText(dir.path() / "big"), big);
}

TEST(WriteAtomic, ReportsAnUnwritableFolder) {
  testing::tempDir dir;
  // A regular file stands where the folder should be, so no folder and no temporary can be made
  // there. The stream is a temporary object, closed at the end of this statement.
  std::ofstream(dir.path() / "plain") << "file, not folder";
  auto r = writeAtomic(dir.path() / "plain/x.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(message(r.error()).empty());
}

}  // namespace
}  // namespace vorix

namespace vorix {
namespace {

// The content handed back stays readable when the destination's folder is moved away while the
// file is written: the rename then fails as "not found", and the bytes are all still at hand.
TEST(WriteAtomic, KeepsTheContentOpenWhateverBecomesOfTheFolder) {
  testing::tempDir dir;
  // More than two copy buffers: the source is asked for 128, 128 and 44 KiB, then gives zero.
  const std::string text(300 * 1024, 'k');
  for (bool moveAway : {false, true}) {
    auto dest = dir.path() / "store/ab/c.txt";
    std::size_t at = 0;
    bool moved = false;
    platform::fileHandle kept;
    auto written = writeAtomic(
        dest,
        [&](char* buf, std::size_t size) -> result<std::size_t> {
          // True on the second call, when the first 128 KiB are in the temporary. The rest is
          // written through the open handle while the file already lies under another path.
          if (moveAway && at > 0 && !moved) {
            std::error_code ec;
            std::filesystem::rename(dir.path() / "store", dir.path() / "aside", ec);
            // Records whether the move really happened. Where the system refuses it, the write is
            // expected to succeed as in the first round.
            moved = !ec;
          }
          std::size_t n = std::min(size, text.size() - at);
          std::copy_n(text.data() + at, n, buf);
          at += n;
          return n;
        },
        kept);
#ifndef _WIN32  // Windows may refuse to move a folder while a file in it is open
    EXPECT_EQ(moved, moveAway);
#endif
    EXPECT_EQ(written.has_value(), !moved);
    if (moved) {
      EXPECT_TRUE(isNotFound(written.error())) << message(written.error());
    }
    ASSERT_TRUE(kept.valid()) << moveAway;
    // One byte longer than the text, so extra content in the file would be read too and fail the
    // comparison.
    std::string back(text.size() + 1, '\0');
    auto n = platform::readAt(kept, 0, back.data(), back.size());
    ASSERT_TRUE(n);
    back.resize(*n);
    EXPECT_EQ(back, text) << moveAway;
    ASSERT_TRUE(platform::closeFile(kept));
  }
}

TEST(WriteAtomic, AStartedWriteIsCommittedByItsFinishAndOtherwiseLeavesNothing) {
  testing::tempDir dir;
  auto dest = dir.path() / "a/c.txt";
  ASSERT_TRUE(writeAtomic(dest, "old"));
  {
    auto started = startWrite(dest, ".verified-");
    ASSERT_TRUE(started);
    // The old c.txt and the new temporary. The end of this block destroys started with pending
    // still set, which has to remove the temporary again.
    EXPECT_EQ(entries(dest.parent_path()), 2);  // the temporary beside the destination
  }
  EXPECT_EQ(testing::readFileText(dest), "old");  // abandoned: nothing changed, nothing left
  EXPECT_EQ(entries(dest.parent_path()), 1);

  // The inner lambda keeps its own copy of the text, since the argument is gone by the time the
  // writer runs.
  auto write = [](std::string text) { return [text](const byteSink& sink) { return sink(text.data(), text.size()); }; };
  auto started = startWrite(dest, ".verified-");
  ASSERT_TRUE(started);
  ASSERT_TRUE(finishWrite(*started, write("new")));
  EXPECT_EQ(testing::readFileText(dest), "new");
  // Checked while started is still alive, so the commit itself cleaned up and not the destructor.
  EXPECT_EQ(entries(dest.parent_path()), 1);

  auto failing = startWrite(dest, ".verified-");
  ASSERT_TRUE(failing);
  // Fails before handing over a single piece, and the message must come back without any prefix.
  auto r = finishWrite(*failing, [](const byteSink&) -> result<void> { return fail("the body broke off"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "the body broke off");
  EXPECT_EQ(testing::readFileText(dest), "new");
  // The failed object still exists here too, so finishWrite removed the temporary before
  // returning.
  EXPECT_EQ(entries(dest.parent_path()), 1);
}

TEST(RemoveLeftovers, RemovesCutOffTemporariesButNotOnesInUseOrRealFiles) {
  testing::tempDir dir;
  const auto root = dir.path();
  // Some entries are files inside a leftover folder. Such a folder has to go as a whole, with
  // everything below it.
  const std::filesystem::path left[] = {
      root / ".download-x1",          root / ".install-x2/index.html",       root / ".frontend-update-x3/app.js",
      root / "files/ab/.verified-x4", root / "frontend/assets/.download-x5", root / ".files-cleared-x7/files/ab/cd"};
  for (const auto& p : left) testing::writeFile(p, "cut off");
  // Resumable temporaries are no leftovers: the next save of their entry continues from them.
  const std::filesystem::path kept[] = {root / "transfer.json",        root / "files/ab/cd",
                                        root / "frontend/index.html",  root / "other/.download-x6",
                                        root / "files/ab/.partial-x8", root / "frontend/assets/.partial-x9"};
  for (const auto& p : kept) testing::writeFile(p, "kept");
  auto live = createTemp(root / "files/ab", ".download-");
  ASSERT_TRUE(live);

  // Counted by matching name and not by file: four at the top of the root, one under files and one
  // under frontend. The live temporary is not counted.
  EXPECT_EQ(removeLeftovers(root), 6);
  for (const auto& p : left) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_FALSE(std::filesystem::exists(root / ".install-x2"));
  for (const auto& p : kept) EXPECT_EQ(testing::readFileText(p), "kept") << p;
  EXPECT_TRUE(std::filesystem::exists(live->name)) << "a temporary in use was removed";

  // Closed before the sweep, since some systems refuse to remove a file that is open.
  platform::closeFile(live->handle);
  releaseTemp(live->name);
  // Once released, the same file is an ordinary leftover, which shows that the list of names in
  // use protected it before and not its name or place.
  EXPECT_EQ(removeLeftovers(root), 1);
  EXPECT_FALSE(std::filesystem::exists(live->name));
}

TEST(RemovePartials, RemovesResumableTemporariesNotKeptInTheStoreAndTheFrontendOnly) {
  testing::tempDir dir;
  const auto root = dir.path();
  const std::filesystem::path gone[] = {root / "files/ab/.partial-old", root / "frontend/maps/.partial-old2"};
  // The single name passed in keep covers both .partial-listed files. cdef lacks the prefix, and
  // frontend.previous lies outside the two folders searched.
  const std::filesystem::path kept[] = {root / "files/cd/.partial-listed", root / "frontend/.partial-listed",
                                        root / "files/ab/cdef", root / "frontend.previous/.partial-old"};
  for (const auto& p : gone) testing::writeFile(p, "x");
  for (const auto& p : kept) testing::writeFile(p, "x");
  removePartials(root, {".partial-listed"});
  for (const auto& p : gone) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST(OpenForUpdate, KeepsTheBytesAndWritesGoOnAfterTheCut) {
  testing::tempDir dir;
  const auto p = dir.path() / "resumable";
  testing::writeFile(p, "0123456789");
  auto h = platform::openForUpdate(p);
  ASSERT_TRUE(h) << message(h.error());
  // Opening for update must not empty the file, or nothing would be left to continue from.
  EXPECT_EQ(testing::readFileText(p), "0123456789");
  // The cut also sets where the next write goes. The file becomes 0123, then 0123ab; after the cut
  // to 0 it holds new, and a cut to its own length of 3 lets er follow to give newer. If the
  // position stayed at 6, new would land behind a gap.
  ASSERT_TRUE(platform::truncateFile(*h, 4));
  ASSERT_TRUE(platform::writeAll(*h, "ab", 2));
  ASSERT_TRUE(platform::truncateFile(*h, 0));
  ASSERT_TRUE(platform::writeAll(*h, "new", 3));
  ASSERT_TRUE(platform::truncateFile(*h, 3));
  ASSERT_TRUE(platform::writeAll(*h, "er", 2));
  ASSERT_TRUE(platform::closeFile(*h));
  EXPECT_EQ(testing::readFileText(p), "newer");

  // A missing file is no error: it is created empty, so a first save and a resumed one can open
  // their file the same way.
  auto made = platform::openForUpdate(dir.path() / "missing");
  ASSERT_TRUE(made);
  platform::closeFile(*made);
  EXPECT_EQ(testing::readFileText(dir.path() / "missing"), "");
}

}  // namespace
}  // namespace vorix
