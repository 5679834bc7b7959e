// The file operations every part of the program goes through, on this system's file system.
#include "base/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorix::platform {
namespace {

TEST(PlatformFiles, KindsAndListings) {
  testing::tempDir dir;
  const path root = dir.path();
  testing::writeFile(root / "page.html", "x");
  testing::writeFile(root / "sub" / "inside", "y");
  EXPECT_TRUE(isRegularFile(root / "page.html"));
  EXPECT_FALSE(isFolder(root / "page.html"));
  EXPECT_TRUE(isFolder(root / "sub"));
  EXPECT_FALSE(isRegularFile(root / "sub"));
  for (const char* missing : {"none", "none/deeper", "page.html/under-a-file"}) {
    EXPECT_FALSE(pathExists(root / missing)) << missing;
    EXPECT_FALSE(isRegularFile(root / missing)) << missing;
    EXPECT_FALSE(isFolder(root / missing)) << missing;
  }

  auto listed = listFolder(root);
  ASSERT_TRUE(listed) << message(listed.error());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *listed) got.emplace_back(e.name, e.folder);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"page.html", false}, {"sub", true}}));
  auto none = listFolder(root / "none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(isNotFound(none.error())) << message(none.error());
}

TEST(PlatformFiles, ATreeGoesWholeAndNothingIsNoFailure) {
  testing::tempDir dir;
  const path tree = dir.path() / ".files-cleared-x";
  for (int i = 0; i < 50; ++i) testing::writeFile(tree / "files" / std::to_string(i % 7) / std::to_string(i), "z");
  testing::writeFile(dir.path() / "beside", "kept");
  auto removed = removeTree(tree);
  EXPECT_TRUE(removed) << message(removed.error());
  EXPECT_FALSE(pathExists(tree));
  EXPECT_TRUE(removeTree(tree)) << "a tree that is not there";
  EXPECT_TRUE(removeTree(dir.path() / "beside")) << "a single file is a tree too";
  EXPECT_FALSE(pathExists(dir.path() / "beside"));
}

#ifndef _WIN32
// A link inside a tree being removed goes itself; what it points to stays.
TEST(PlatformFiles, ALinkInATreeIsRemovedNeverFollowed) {
  testing::tempDir dir;
  const path tree = dir.path() / "tree", elsewhere = dir.path() / "elsewhere";
  testing::writeFile(elsewhere / "precious", "keep");
  testing::writeFile(tree / "a", "x");
  std::filesystem::create_directory_symlink(elsewhere, tree / "folder-link");
  std::filesystem::create_symlink(elsewhere / "precious", tree / "file-link");
  EXPECT_TRUE(pathExists(tree / "folder-link"));
  EXPECT_TRUE(isFolder(tree / "folder-link")) << "followed when examined";
  auto listed = listFolder(tree);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) EXPECT_EQ(e.folder, false) << e.name << " is no folder to look into";
  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(pathExists(tree));
  EXPECT_EQ(testing::readFileText(elsewhere / "precious"), "keep");
}
#endif

}  // namespace
}  // namespace vorix::platform
