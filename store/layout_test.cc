/*
 * Runs the lookup order of local and the name filter of savedPortals against real files in
 * temporary folders.
 */
#include "store/layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/paths.h"
#include "tests/support/temp_dir.h"

namespace vorix {
namespace {

void put(const path& p) { testing::writeFile(p, "x"); }

// Copies are added from the last choice to the first, so each new one must win over those already
// there.
TEST(Local, LooksInFrontendThenStoreThenPrevious) {
  testing::tempDir dir;
  const path root = dir.path();
  EXPECT_EQ(local(root, "/a.js"), path());

  put(root / "frontend.previous/a.js");
  EXPECT_EQ(local(root, "/a.js"), root / "frontend.previous/a.js");
  put(root / contentAddress("/a.js"));
  EXPECT_EQ(local(root, "/a.js"), root / contentAddress("/a.js"));
  put(root / "frontend/a.js");
  EXPECT_EQ(local(root, "/a.js"), root / "frontend/a.js");
}

TEST(Local, NeverTakesTheIndexPageFromThePreviousFrontend) {
  testing::tempDir dir;
  put(dir.path() / "frontend.previous/index.html");
  EXPECT_EQ(local(dir.path(), "/index.html"), path());
}

TEST(Local, PassesOverFoldersAndRefusedPaths) {
  testing::tempDir dir;
  // A folder with the wanted name is no regular file, so the search must go on to the content
  // store.
  std::filesystem::create_directories(dir.path() / "frontend/d.js");
  put(dir.path() / contentAddress("/d.js"));
  EXPECT_EQ(local(dir.path(), "/d.js"), dir.path() / contentAddress("/d.js"));
  EXPECT_FALSE(vorix::exists(dir.path() / "frontend/d.js"));
  // The file does exist, so the empty result comes from safePath refusing the leading dot.
  put(dir.path() / "frontend/.hidden");
  EXPECT_EQ(local(dir.path(), "/.hidden"), path());
}

TEST(SavedPortals, KeepsOnlyWellFormedMarkerFiles) {
  testing::tempDir dir;
  put(dir.path() / "portal-abc.json");
  put(dir.path() / "portal-ABC.json");
  put(dir.path() / "portal-.json");
  put(dir.path() / "portal-a_b.json");
  // 41 characters, one over the id limit of 40.
  put(dir.path() / ("portal-" + std::string(41, 'a') + ".json"));
  // The id "dir" is well formed; being a folder is what rules it out.
  std::filesystem::create_directories(dir.path() / "portal-dir.json");
  auto portals = savedPortals(dir.path());
  EXPECT_EQ(portals, (std::map<std::string, bool>{{"abc", true}}));
  EXPECT_TRUE(savedPortals(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace vorix
