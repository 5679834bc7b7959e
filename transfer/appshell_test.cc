/*
 * Runs updateFrontend() against a test origin and a storage root on disk, and judges it by its
 * result, the files left behind and, where it matters, the number of requests. The fixture
 * publishes a small site with its manifest and plants an older frontend that has no manifest, so
 * an update is due unless a test installs the published manifest first. Tests of refused or
 * cancelled updates compare a snapshot of the storage root from before and after. Single answers
 * of the origin are replaced by routes where a test needs an altered manifest or a slow file.
 */
#include "transfer/appshell.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/test_site.h"

namespace vorix {
namespace {

using testing::originConnection;
using testing::originRequest;

class appShellTest : public testing::siteFixture {
 protected:
  appShellTest() {
    siteFile("/index.html", "<html>new</html>");
    siteFile("/assets/a.js", "console.log('a')");
    siteFile("/assets/b.css", "body{}");
    siteFile("/icons/i.png", "png");
    publishShell();
    testing::writeFile(root() / "frontend/index.html", "<html>old</html>");
    testing::writeFile(root() / "frontend/assets/a.js", "old a");
  }

  // Has to run again after a siteFile() change, or the manifest still carries the old digests and
  // version. It is a separate void function because GoogleTest's ASSERT macros return from the
  // function they stand in and cannot be used in a constructor.
  void publishShell() {
    auto w = publish::writeAppShell(site());
    ASSERT_TRUE(w) << message(w.error());
  }
  std::string siteVersion() { return parseFirst(testing::readFileText(site() / "app-shell.json"))->at("version"); }

  // Every file under the storage root with its content.
  std::map<std::string, std::string> rootFiles() {
    // Comparing two of these maps shows added, removed and changed files alike.
    std::map<std::string, std::string> out;
    for (const auto& name : testing::filesUnder(root())) out[name] = testing::readFileText(root() / name);
    return out;
  }
  // Looks at folder names directly, since an empty update folder would not show in rootFiles(),
  // which lists files only.
  bool updateFolderLeft() {
    for (const auto& e : std::filesystem::directory_iterator(root()))
      if (e.path().filename().string().starts_with(".frontend-update-")) return true;
    return false;
  }
  void serveManifest(const std::string& doc) {
    // The handler keeps its own copy of doc because it answers requests after this function has
    // returned.
    route("/app-shell.json", [doc](const originRequest&, originConnection& c) {
      c.respond(200, {{"Content-Type", "application/json"}}, doc);
    });
  }
};

TEST_F(appShellTest, theSameVersionFetchesOnlyTheManifest) {
  // Only the manifest is made current; index.html and a.js beside it keep their old content. That
  // they stay so shows that the version alone decides.
  testing::writeFile(root() / "frontend/app-shell.json", testing::readFileText(site() / "app-shell.json"));
  auto before = rootFiles();
  auto got = updateFrontend(d_, *ctx_);
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_FALSE(*got);
  EXPECT_EQ(origin_.requests(), 1);
  EXPECT_EQ(rootFiles(), before);
  EXPECT_FALSE(updateFolderLeft());
}

TEST_F(appShellTest, installsANewVersionAndKeepsTheOneBefore) {
  // No installed manifest: any valid one is installed.
  auto first = updateFrontend(d_, *ctx_);
  ASSERT_TRUE(first) << message(first.error());
  EXPECT_TRUE(*first);
  EXPECT_EQ(testing::readFileText(root() / "frontend/index.html"), "<html>new</html>");
  EXPECT_EQ(testing::readFileText(root() / "frontend/icons/i.png"), "png");
  EXPECT_EQ(testing::readFileText(root() / "frontend.previous/index.html"), "<html>old</html>");
  // Four keys in order, checksums sorted, no "images" and no line feed, whatever was fetched.
  auto published = *parseFirst(testing::readFileText(site() / "app-shell.json"));
  // Without this the comparison below could pass on a manifest that had no extra key to drop.
  ASSERT_TRUE(published.contains("images"));
  jsonValue want = jsonValue::object();
  for (const char* key : {"version", "files", "checksums", "htmlSha256"}) want[key] = published[key];
  EXPECT_EQ(testing::readFileText(root() / "frontend/app-shell.json"), writeJson(want));
  EXPECT_FALSE(updateFolderLeft());
  // Read now, because publishing again below overwrites the site's manifest.
  std::string firstVersion = siteVersion();

  // One changed file is enough for a new version. After the second update the first one sits in
  // frontend.previous, and the planted old files are gone.
  siteFile("/assets/a.js", "console.log('a2')");
  publishShell();
  auto second = updateFrontend(d_, *ctx_);
  ASSERT_TRUE(second) << message(second.error());
  EXPECT_TRUE(*second);
  EXPECT_EQ(testing::readFileText(root() / "frontend/assets/a.js"), "console.log('a2')");
  EXPECT_EQ(parseFirst(testing::readFileText(root() / "frontend.previous/app-shell.json"))->at("version"), firstVersion);
  EXPECT_EQ(testing::readFileText(root() / "frontend.previous/assets/a.js"), "console.log('a')");
}

TEST_F(appShellTest, aRefusedManifestOrFileLeavesBothFolders) {
  testing::writeFile(root() / "frontend.previous/index.html", "<html>older</html>");
  auto published = *parseFirst(testing::readFileText(site() / "app-shell.json"));
  // Edits a fresh copy each time, so no row builds on the change of another.
  auto variant = [&](const std::function<void(jsonValue&)>& edit) {
    jsonValue m = published;
    edit(m);
    return writeJson(m);
  };
  // The same digest in capitals still passes as a well-formed fingerprint, but the comparison with
  // the computed one is exact, so the expected error is the failed verification and not the
  // missing fingerprint.
  const std::string upper = [&] {
    std::string s = published["checksums"]["/assets/b.css"];
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct row {
    std::string name, doc, error;
  };
  // The first three rows fail in checkShell(), before any file is requested: 63 digits are one
  // short of a SHA-256 in hex, and 64 times 'x' has the length but not the digits. The others fail
  // in the download loop. The wrong page digest is found last, since "/index.html" is fetched
  // after the listed files, when those are already in the update folder.
  const row rows[] = {
      {"no files", variant([](jsonValue& m) { m["files"] = jsonValue::array(); }), "Invalid app update"},
      {"short version", variant([](jsonValue& m) { m["version"] = std::string(63, 'a'); }), "Invalid app update"},
      {"bad html digest", variant([](jsonValue& m) { m["htmlSha256"] = std::string(64, 'x'); }), "Invalid app update"},
      {"unsafe path", variant([](jsonValue& m) { m["files"].push_back("/../x"); }), "Invalid file path"},
      {"missing checksum", variant([](jsonValue& m) { m["checksums"].erase("/icons/i.png"); }),
       "Missing app update fingerprint"},
      {"capital checksum", variant([&](jsonValue& m) { m["checksums"]["/assets/b.css"] = upper; }),
       "App update verification failed; previous frontend was kept"},
      {"wrong checksum mid-list", variant([&](jsonValue& m) { m["checksums"]["/assets/b.css"] = std::string(64, 'a'); }),
       "App update verification failed; previous frontend was kept"},
      {"wrong page digest", variant([&](jsonValue& m) { m["htmlSha256"] = std::string(64, 'b'); }),
       "App update verification failed; previous frontend was kept"},
      {"missing file", variant([&](jsonValue& m) {
         m["files"].push_back("/assets/gone.js");
         // A well-formed checksum gets this entry past the fingerprint test, so that the 404 is
         // what stops the update.
         m["checksums"]["/assets/gone.js"] = std::string(64, 'a');
       }),
       "Cannot download /assets/gone.js (404); saved files were kept"},
  };
  // One snapshot serves all rows, since each refusal must leave the root as it was.
  auto before = rootFiles();
  for (const auto& r : rows) {
    serveManifest(r.doc);
    auto got = updateFrontend(d_, *ctx_);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(message(got.error()), r.error) << r.name;
    EXPECT_EQ(rootFiles(), before) << r.name;
    EXPECT_FALSE(updateFolderLeft()) << r.name;
  }
}

TEST_F(appShellTest, aFailedLastRenamePutsTheOldFrontendBack) {
  testing::writeFile(root() / "frontend.previous/index.html", "<html>older</html>");
  // Refuses only the rename that moves the update folder into place. The others are really done,
  // so the old frontend is first moved aside and then has to be moved back.
  auto refuseUpdateFolder = [](const std::filesystem::path& from, const std::filesystem::path& to) -> result<void> {
    if (from.filename().string().starts_with(".frontend-update-")) return fail("rename refused");
    std::filesystem::rename(from, to);
    return {};
  };
  auto got = updateFrontend(d_, *ctx_, refuseUpdateFolder);
  ASSERT_FALSE(got);
  EXPECT_EQ(message(got.error()), "rename refused");
  EXPECT_EQ(testing::readFileText(root() / "frontend/index.html"), "<html>old</html>");
  EXPECT_EQ(testing::readFileText(root() / "frontend/assets/a.js"), "old a");
  EXPECT_FALSE(std::filesystem::exists(root() / "frontend.previous"));  // discarded before the switch
  EXPECT_FALSE(updateFolderLeft());
}

TEST_F(appShellTest, aCancelledUpdateStopsAtItsNextFetch) {
  // Cancels while this file's request is in flight, then holds the answer back, so that the
  // cancellation and not a response ends the wait.
  route("/assets/b.css", [this](const originRequest&, originConnection& c) {
    cancel(*ctx_);
    c.sleep(std::chrono::seconds(5));
  });
  auto before = rootFiles();
  auto got = updateFrontend(d_, *ctx_);
  ASSERT_FALSE(got);
  // Judged by kind rather than by text, because send() puts the request's URL in front of the
  // cancellation's message.
  EXPECT_TRUE(isCancelled(got.error())) << message(got.error());
  EXPECT_EQ(rootFiles(), before);
  EXPECT_FALSE(updateFolderLeft());
}

}  // namespace
}  // namespace vorix
