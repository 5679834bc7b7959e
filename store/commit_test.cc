#include "store/commit.h"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorix {
namespace {

// A folder holding one page whose text names its version.
void makeVersion(const std::filesystem::path& folder, const std::string& version) {
  testing::writeFile(folder / "index.html", version);
}

// The version at folder: its page's text, "" when it is not there.
std::string versionAt(const std::filesystem::path& folder) { return testing::readFileText(folder / "index.html"); }

// The platform's rename, but refused for every source named in refused.
folderRename refusing(std::set<std::string> refused) {
  return [refused](const std::filesystem::path& from, const std::filesystem::path& to) -> result<void> {
    if (refused.contains(from.filename().string())) return fail("rename refused");
    return platform::renameReplace(from, to);
  };
}

// Every way a swap can end, with the previous folder kept and without: what each of the three
// folders holds afterwards. A swap that keeps the previous folder gives the installed one back
// whenever the new one cannot take its place.
TEST(SwapFolder, EndsWithTheNewFolderInPlaceOrTheOldOneBack) {
  struct row {
    std::string name;
    bool keepPrevious;
    std::set<std::string> refused;
    std::optional<swapStep> failedAt;
    std::string installed, previous, fresh;
  };
  const row rows[] = {
      {"kept: placed", true, {}, std::nullopt, "v2", "v1", ""},
      {"kept: the installed one cannot move", true, {"frontend"}, swapStep::moveAside, "v1", "", "v2"},
      {"kept: the new one cannot move", true, {".update"}, swapStep::placement, "v1", "", "v2"},
      {"kept: neither the new one nor the rollback",
       true,
       {".update", "frontend.previous"},
       swapStep::placement,
       "",
       "v1",
       "v2"},
      {"removed: placed", false, {}, std::nullopt, "v2", "v0", ""},
      {"removed: the new one cannot move", false, {".update"}, swapStep::placement, "", "v0", "v2"},
  };
  for (const auto& r : rows) {
    testing::tempDir dir;
    const auto installed = dir.path() / "frontend", previous = dir.path() / "frontend.previous",
               fresh = dir.path() / ".update";
    makeVersion(previous, "v0");
    makeVersion(installed, "v1");
    makeVersion(fresh, "v2");
    const auto keepAs = r.keepPrevious ? previous : std::filesystem::path();
    auto swapped = swapFolder(fresh, installed, keepAs, refusing(r.refused));
    EXPECT_EQ(swapped.has_value(), !r.failedAt) << r.name;
    if (!swapped && r.failedAt) {
      EXPECT_EQ(swapped.error().step, *r.failedAt) << r.name;
      EXPECT_EQ(message(swapped.error().cause), "rename refused") << r.name;
    }
    EXPECT_EQ(versionAt(installed), r.installed) << r.name;
    EXPECT_EQ(versionAt(previous), r.previous) << r.name;
    EXPECT_EQ(versionAt(fresh), r.fresh) << r.name;
  }
}

// A swap cut off between its renames, or whose rollback failed, leaves only the previous
// folder; restoring it works into an empty place and never over a folder that holds anything.
TEST(RestoreFolder, BringsThePreviousFolderBackWhereNothingIsInTheWay) {
  testing::tempDir dir;
  const auto installed = dir.path() / "frontend", previous = dir.path() / "frontend.previous";
  makeVersion(previous, "v1");
  testing::writeFile(installed / "assets/left.js", "in the way");
  EXPECT_FALSE(restoreFolder(previous, installed));
  EXPECT_EQ(versionAt(previous), "v1");
  EXPECT_EQ(testing::readFileText(installed / "assets/left.js"), "in the way");

  std::filesystem::remove_all(installed);
  ASSERT_TRUE(restoreFolder(previous, installed));
  EXPECT_EQ(versionAt(installed), "v1");
  EXPECT_FALSE(std::filesystem::exists(previous));
}

TEST(FolderRemover, TakesTheWholeTreeAndLeavesARenamedFolderAlone) {
  testing::tempDir dir;
  const auto filled = dir.path() / ".install-a", placed = dir.path() / ".install-b";
  testing::writeFile(filled / "assets/deep/x.js", "x");
  testing::writeFile(placed / "index.html", "page");
  {
    folderRemover a{filled}, b{placed};
    ASSERT_TRUE(platform::renameReplace(placed, dir.path() / "frontend"));
  }
  EXPECT_FALSE(std::filesystem::exists(filled));
  EXPECT_EQ(versionAt(dir.path() / "frontend"), "page");
}

}  // namespace
}  // namespace vorix
