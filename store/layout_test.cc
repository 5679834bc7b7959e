/*
 * Checks which copy of a site path is found, and which portals count as saved, in real temporary
 * folders. Each test starts with an empty root and puts files at the places the lookups try. An
 * empty path stands for not found.
 */
#include "store/layout.h"

#include <fstream>

#include <gtest/gtest.h>

#include "store/paths.h"
#include "tests/support/temp_dir.h"

namespace vorix {
namespace {

// The content does not matter: the lookups tested here ask only whether a regular file is there.
void put(const path& p) { testing::writeFile(p, "x"); }

TEST(Local, LooksInFrontendThenStoreThenPrevious) {
  testing::tempDir dir;
  const path root = dir.path();
  EXPECT_EQ(local(root, "/a.js"), path());

  // Filled from the last place tried to the first, so each new file must win over those already
  // there.
  put(root / "frontend.previous/a.js");
  EXPECT_EQ(local(root, "/a.js"), root / "frontend.previous/a.js");
  put(root / contentAddress("/a.js"));
  EXPECT_EQ(local(root, "/a.js"), root / contentAddress("/a.js"));
  put(root / "frontend/a.js");
  EXPECT_EQ(local(root, "/a.js"), root / "frontend/a.js");
}

// With no index page in the frontend or the store, local gives nothing rather than an old page.
TEST(Local, NeverTakesTheIndexPageFromThePreviousFrontend) {
  testing::tempDir dir;
  put(dir.path() / "frontend.previous/index.html");
  EXPECT_EQ(local(dir.path(), "/index.html"), path());
}

TEST(Local, PassesOverFoldersAndRefusedPaths) {
  testing::tempDir dir;
  // A folder under the wanted name is no regular file, so the search goes on to the store.
  std::filesystem::create_directories(dir.path() / "frontend/d.js");
  put(dir.path() / contentAddress("/d.js"));
  EXPECT_EQ(local(dir.path(), "/d.js"), dir.path() / contentAddress("/d.js"));
  EXPECT_FALSE(vorix::exists(dir.path() / "frontend/d.js"));
  // The file is there, but validSitePath refuses the name before any place is tried.
  put(dir.path() / "frontend/.hidden");
  EXPECT_EQ(local(dir.path(), "/.hidden"), path());
}

// A frontend holds a site path only under the path's own names: another letter case (which
// Windows would find) is no copy there. The content store keeps every valid site path by its
// digest, names Windows would read as another file's included.
TEST(Local, AFrontendFileOnlyUnderItsOwnNamesTheStoreUnderAnyValidPath) {
  testing::tempDir dir;
  const path root = dir.path();
  put(root / "frontend/index.html");
  put(root / "frontend/assets/app.js");
  put(root / "frontend.previous/old.js");
  EXPECT_EQ(local(root, "/index.html"), root / "frontend/index.html");
  EXPECT_EQ(installed(root, "/assets/app.js"), root / "frontend/assets/app.js");
  EXPECT_EQ(local(root, "/old.js"), root / "frontend.previous/old.js");
  // Where letter case is ignored the file is found, and only the comparison with its real name in
  // exactly turns it down; elsewhere it is not found at all.
  for (const char* other : {"/INDEX.HTML", "/Index.html", "/ASSETS/app.js", "/assets/App.js", "/OLD.JS"}) {
    EXPECT_EQ(local(root, other), path()) << other;
    EXPECT_EQ(installed(root, other), path()) << other;
  }
  // No frontend holds these, so the store answers whether or not safePath accepts the name.
  for (const char* name :
       {"/data/es/con.html", "/data/x/aux.txt", "/assets/e/x~$&+,;=@:y.txt", "/data/a./b ", "/data/\xc0\xae", "/Com1.txt"}) {
    auto f = file(root, name);
    ASSERT_TRUE(f) << name;
    put(*f);
    EXPECT_EQ(local(root, name), *f) << name;
  }
}

TEST(SavedPortals, KeepsOnlyWellFormedMarkerFiles) {
  testing::tempDir dir;
  put(dir.path() / "portal-abc.json");
  put(dir.path() / "portal-ABC.json");
  put(dir.path() / "portal-.json");
  put(dir.path() / "portal-a_b.json");
  // One character over the 40 an id may have.
  put(dir.path() / ("portal-" + std::string(41, 'a') + ".json"));
  // "dir" is a valid id, so only the regular file check keeps this folder out.
  std::filesystem::create_directories(dir.path() / "portal-dir.json");
  auto portals = savedPortals(dir.path());
  EXPECT_EQ(portals, (std::map<std::string, bool>{{"abc", true}}));
  // A root that cannot be listed gives an empty map, not an error.
  EXPECT_TRUE(savedPortals(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace vorix
