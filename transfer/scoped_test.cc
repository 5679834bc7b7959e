/*
 * Runs whole transfer jobs against a local test origin and checks what they leave behind: saved
 * files, completion markers, the status record and the requests the origin saw. The fixture
 * publishes a small site, installs the same web application under the root and leaves a transfer
 * record there. A test may then replace a route, calls run, and reads the root and a status
 * snapshot once it returns. The last test runs a portal job and then a full job in one root, with
 * nginx as the origin.
 */
#include "transfer/scoped.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "state/status.h"
#include "tests/support/nginx_site.h"
#include "tests/support/test_site.h"
#include "transfer/inventory.h"

namespace vorix {
namespace {

using testing::originConnection;
using testing::originRequest;

// Site and installed application start out identical and nothing is saved under files yet, so
// whatever a test finds there came from its own job or its own writeFile.
class transferTest : public testing::siteFixture {
 protected:
  // Every file of from into to, replacing what is there. (std::filesystem::copy of a folder into
  // one that exists fails with mingw-w64's library.)
  static void copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(from)) {
      if (e.is_directory()) continue;
      auto target = to / std::filesystem::relative(e.path(), from);
      // The loop skips folders, and copy_file does not make missing parents, so they are made here
      // for nested files such as assets/app.js.
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::copy_file(e.path(), target, std::filesystem::copy_options::overwrite_existing);
    }
  }

  transferTest() {
    // The web application, published as its own folder and copied into the site and installed.
    auto app = temp() / "app";
    testing::writeFile(app / "index.html", "<html>app</html>");
    testing::writeFile(app / "assets/app.js", "run()");
    // Must come before both copies, so that what it writes into app reaches the site and the
    // installed frontend alike; otherwise the portal test could not expect reloadReady to stay
    // false. EXPECT rather than ASSERT, because a constructor cannot use the latter's return.
    EXPECT_TRUE(publish::writeAppShell(app));
    copyInto(app, site());
    copyInto(app, root() / "frontend");

    siteFile("/data/portals/x/a.txt", "alpha");
    siteFile("/data/portals/x/b b%.txt", "beta");
    siteFile("/data/portals/xy.txt", "shares letters with x");
    siteFile("/data/portals/y/c.txt", "gamma");
    siteFile("/data/empty.txt", "");
    siteFile("/data/big.bin", std::string(4194304 + 10, 'z'));
    // Comes after the siteFile calls, since the inventory has to list those files. The tests need
    // at least two shards from it: one of them replaces shard 1.
    publishInventory(3);
    // A job removes this record near its end, after writing any marker, and an early error return
    // leaves it in place; its absence therefore shows that a job got through.
    testing::writeFile(root() / "transfer.json", "{\"mode\":\"full\",\"portalId\":\"\",\"prefixes\":null}");
  }

  result<void> run(jobMode mode, const std::string& id = "", const std::vector<std::string>& prefixes = {}) {
    return transferScoped(d_, *ctx_, mode, id, prefixes);
  }
  std::string index() { return testing::readFileText(site() / "data/_core/app-offline-index.json"); }
  // The SHA-256 over the shard bodies in order, which selectEntries recomputes and the completion
  // markers repeat.
  std::string version() { return parseFirst(index())->at("version"); }
  int shardCount() { return static_cast<int>(parseFirst(index())->at("shards").size()); }
  std::string shard(int n) {
    return testing::readFileText(site() / ("data/_core/app-offline-" + std::to_string(n) + ".json"));
  }
  // The handler keeps its own copy of doc because it runs after this call has returned. A later
  // call for the same path must win, as the broken inventory rows rely on it.
  void serveJson(const std::string& sitePath, const std::string& doc) {
    route(sitePath, [doc](const originRequest&, originConnection& c) {
      c.respond(200, {{"Content-Type", "application/json"}}, doc);
    });
  }
  bool savedFile(const std::string& sitePath) { return vorix::exists(stored(sitePath)); }
  std::vector<std::string> storeFiles() { return testing::filesUnder(root() / "files"); }
  // What an ended but incomplete job must leave: the transfer record still there, and neither a
  // full marker nor a portal marker of whatever id.
  void expectUnfinished() {
    EXPECT_TRUE(vorix::exists(root() / "transfer.json"));
    EXPECT_FALSE(std::filesystem::exists(root() / "full-edition.json"));
    for (const auto& name : testing::filesUnder(root())) EXPECT_FALSE(name.starts_with("portal-")) << name;
  }
};

TEST_F(transferTest, aFullJobSavesEverythingAndRecordsItsCompletion) {
  auto got = run(jobMode::full);
  ASSERT_TRUE(got) << message(got.error());
  for (const std::string p : {"/data/portals/x/a.txt", "/data/portals/x/b b%.txt", "/data/portals/xy.txt",
                              "/data/portals/y/c.txt", "/data/empty.txt", "/data/big.bin"})
    EXPECT_EQ(testing::readFileText(stored(p)), testing::readFileText(site() / p.substr(1))) << p;
  EXPECT_FALSE(savedFile("/index.html"));  // the installed page verified in place
  std::string marker = testing::readFileText(root() / "full-edition.json");
  EXPECT_EQ(marker, "{\"version\":\"" + version() + "\"}");
  // 12 characters up to the opening quote of the value, 64 hex digits and 2 closing characters
  // make 78.
  EXPECT_EQ(marker.size(), 78u);
  EXPECT_FALSE(std::filesystem::exists(root() / "transfer.json"));

  state s = snapshot(d_);
  auto inv = *parseFirst(index());
  EXPECT_EQ(s.phase, jobPhase::downloading);  // the launcher sets the final phase
  EXPECT_EQ(s.totalFiles, inv["files"].get<std::int64_t>());
  EXPECT_EQ(s.completedFiles, s.totalFiles);
  EXPECT_EQ(s.totalBytes, inv["bytes"].get<std::int64_t>());
  EXPECT_EQ(s.completedBytes, s.totalBytes);
  EXPECT_TRUE(s.fullReady);
  EXPECT_TRUE(s.reloadReady);
  EXPECT_EQ(s.mode, jobMode::full);
  EXPECT_EQ(s.message, "App and saved files are up to date. Reload to continue.");

  // A repeated job re-verifies every copy and fetches none of them again.
  int before = origin_.requests();
  // The first run already removed transfer.json, so this also needs the removal of an absent
  // record to succeed.
  ASSERT_TRUE(run(jobMode::full));
  EXPECT_EQ(origin_.requests() - before, 2 + shardCount());  // app-shell manifest, index, shards
}

TEST_F(transferTest, aSavedJobRefreshesOnlyWhatIsStored) {
  // The saved scope selects by whether a local copy is found, not by its content, so this damaged
  // copy is still chosen and then fetched anew.
  testing::writeFile(stored("/data/portals/y/c.txt"), "damaged");
  auto got = run(jobMode::saved);
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_EQ(testing::readFileText(stored("/data/portals/y/c.txt")), "gamma");
  EXPECT_EQ(storeFiles().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root() / "transfer.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "full-edition.json"));
  state s = snapshot(d_);
  EXPECT_EQ(s.totalFiles, 3);  // index.html and app.js of the installed app, and c.txt
  EXPECT_EQ(s.completedFiles, 3);
  EXPECT_EQ(s.mode, jobMode::saved);
  EXPECT_FALSE(s.fullReady);
  // Outside portal mode a completed job sets this to true even when the app shell did not change,
  // as here.
  EXPECT_TRUE(s.reloadReady);
}

TEST_F(transferTest, aPortalJobSavesItsFoldersAndFilesOnly) {
  auto got = run(jobMode::portal, "river", {"/data/portals/x/", "/data/portals/y/c.txt"});
  ASSERT_TRUE(got) << message(got.error());
  EXPECT_TRUE(savedFile("/data/portals/x/a.txt"));
  EXPECT_TRUE(savedFile("/data/portals/x/b b%.txt"));
  EXPECT_TRUE(savedFile("/data/portals/y/c.txt"));
  EXPECT_FALSE(savedFile("/data/portals/xy.txt"));  // shares the letters, not the folder
  EXPECT_FALSE(savedFile("/data/big.bin"));
  EXPECT_EQ(testing::readFileText(root() / "portal-river.json"), "{\"version\":\"" + version() + "\"}");
  EXPECT_FALSE(std::filesystem::exists(root() / "transfer.json"));
  state s = snapshot(d_);
  EXPECT_EQ(s.totalFiles, 3);
  // alpha, beta and gamma: 14 bytes, the sizes of the chosen entries and not the inventory's
  // total.
  EXPECT_EQ(s.totalBytes, 5 + 4 + 5);
  ASSERT_TRUE(s.portalReady);
  EXPECT_EQ(*s.portalReady, (std::map<std::string, bool>{{"river", true}}));
  EXPECT_FALSE(s.fullReady);
  EXPECT_FALSE(s.reloadReady);  // the app shell was already current
  EXPECT_EQ(s.mode, jobMode::portal);
  EXPECT_EQ(s.portalId, "river");
  EXPECT_EQ(s.message, "Portal content is saved for offline use.");

  // A prefix without "/" names one path only; a scope that selects nothing verifies all shards first.
  auto none = run(jobMode::portal, "lake", {"/data/portals/x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(message(none.error()), "No offline content is registered for this portal.");
  // One request from each of the two runs: the empty selection is reported only after the last
  // shard has been checked.
  for (int n = 0; n < shardCount(); ++n) EXPECT_EQ(requests("/data/_core/app-offline-" + std::to_string(n) + ".json"), 2);
  EXPECT_FALSE(std::filesystem::exists(root() / "portal-lake.json"));
}

TEST_F(transferTest, aBrokenInventoryEndsTheJobWithNothingSaved) {
  auto inv = *parseFirst(index());
  auto withIndex = [&](const std::function<void(jsonValue&)>& edit) {
    jsonValue copy = inv;
    edit(copy);
    return writeJson(copy);
  };
  // Shard 0 with its first entry's size made negative, and an index that vouches for it.
  std::string badShard = shard(0);
  std::size_t comma = badShard.find(',');
  // The first comma stands right before the first entry's size, so a size of 5 becomes -5.
  badShard.insert(comma + 1, "-");
  std::string badShardIndex = withIndex([&](jsonValue& m) {
    // Without the matching digest the job would end at the shard check, before parseEntry saw the
    // minus sign.
    m["shards"][0]["sha256"] = sha256Hex(badShard);
    // Takes the altered shard 0 first and then the others by number, the order in which
    // selectEntries feeds its running digest.
    sha256 all;
    all.update(badShard);
    for (int n = 1; n < shardCount(); ++n) all.update(shard(n));
    m["version"] = all.finishHex();
  });
  struct row {
    std::string name, index, shard0, error;
  };
  const std::string totals = "Inventory totals do not match; offline readiness was not confirmed";
  // The added space leaves shard 0 valid JSON and changes only its digest. File count, byte sum
  // and version are compared together after the last shard, so those three rows share one message.
  const row rows[] = {
      {"shard digest", index(), shard(0) + " ", "Download inventory verification failed"},
      {"file count", withIndex([](jsonValue& m) { m["files"] = m["files"].get<int>() + 1; }), shard(0), totals},
      {"byte sum", withIndex([](jsonValue& m) { m["bytes"] = m["bytes"].get<int>() - 1; }), shard(0), totals},
      {"version", withIndex([](jsonValue& m) { m["version"] = std::string(64, 'a'); }), shard(0), totals},
      {"bad entry", badShardIndex, badShard, "Invalid inventory entry"},
  };
  for (const auto& r : rows) {
    serveJson(std::string(inventoryIndexPath), r.index);
    serveJson("/data/_core/app-offline-0.json", r.shard0);
    auto got = run(jobMode::full);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(message(got.error()), r.error) << r.name;
    EXPECT_TRUE(storeFiles().empty()) << r.name;
    // The phase moves to downloading only after the whole inventory has verified, so these jobs
    // end while still checking.
    EXPECT_NE(snapshot(d_).phase, jobPhase::downloading) << r.name;
    expectUnfinished();
  }
}

TEST_F(transferTest, aCancelWhileShardsAreFetchedStopsBeforeTheNextStep) {
  std::string body = shard(1);
  route("/data/_core/app-offline-1.json", [this, body](const originRequest&, originConnection& c) {
    // Cancelled before the answer goes out, so the job cannot get past this shard without meeting
    // the cancellation, whether in the read or at the next test of the context.
    cancel(*ctx_);
    c.respond(200, {{"Content-Type", "application/json"}}, body);
  });
  auto got = run(jobMode::full);
  ASSERT_FALSE(got);
  // Tested with isCancelled and not by message, because the error may wrap the cancellation.
  EXPECT_TRUE(isCancelled(got.error())) << message(got.error());
  EXPECT_TRUE(storeFiles().empty());
  expectUnfinished();
}

TEST_F(transferTest, aCancelDuringASaveKeepsWhatWasSavedBefore) {
  route("/data/portals/x/a.txt", [this](const originRequest&, originConnection& c) {
    c.sendHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", "5"}});
    // Two of the five announced bytes, so the save is under way but cannot complete.
    c.sendRaw("al");
    cancel(*ctx_);
    // Holds the connection open, so that the cancellation ends the save and not a closed
    // connection.
    c.sleep(std::chrono::seconds(5));
  });
  auto got = run(jobMode::full);
  ASSERT_FALSE(got);
  EXPECT_TRUE(isCancelled(got.error())) << message(got.error());
  EXPECT_TRUE(savedFile("/data/big.bin"));  // saved before a.txt, in path order
  EXPECT_FALSE(savedFile("/data/portals/x/a.txt"));
  // A failed save returns without touching the message, which still names the entry it stopped at.
  EXPECT_EQ(snapshot(d_).message, "Saving /data/portals/x/a.txt");
  expectUnfinished();
}

}  // namespace
}  // namespace vorix

namespace vorix {
namespace {

// The demo content site that the build makes, served by nginx: its inventory and app shell must
// let a full download and a portal download complete.
TEST(demoSite, downloadsWholeAndByPortalOverNginx) {
  VORIX_SKIP_WITHOUT_NGINX();
  const std::filesystem::path demo = VORIX_DEMO_SITE;
  ASSERT_TRUE(vorix::exists(demo / "data/_core/app-offline-index.json")) << demo;
  testing::nginxSite nginx(demo);
  testing::tempDir dir;
  desktop d;
  d.root = dir.path();
  d.source = nginx.url();
  d.client = newHttpClient({testing::testCaFile()});
  // Differs from the demo's own page, so the portal job has an app shell to replace and reports
  // reloadReady.
  testing::writeFile(d.root / "frontend/index.html", "<html>an older app</html>");
  auto ctx = newContext();

  auto portal = transferScoped(d, *ctx, jobMode::portal, "river-notes", {"/data/portals/river-notes/"});
  ASSERT_TRUE(portal) << message(portal.error());
  EXPECT_TRUE(snapshot(d).reloadReady);  // the demo app replaced the older one
  EXPECT_TRUE(vorix::exists(d.root / "portal-river-notes.json"));
  // Spaces and a percent sign in the name check that the path survives its escaping in the URL.
  EXPECT_TRUE(vorix::exists(*file(d.root, "/data/portals/river-notes/field notes 100% draft.txt")));

  auto full = transferScoped(d, *ctx, jobMode::full, "", {});
  ASSERT_TRUE(full) << message(full.error());
  EXPECT_TRUE(vorix::exists(d.root / "full-edition.json"));
  state s = snapshot(d);
  // Keeps the next comparison from passing on an empty inventory, where both counts would be 0.
  EXPECT_GT(s.totalFiles, 10);
  EXPECT_EQ(s.completedFiles, s.totalFiles);
  for (const auto& name : testing::filesUnder(demo)) {
    // Names are relative to the demo folder, so the first test skips only dot names at its top.
    // The manifest and the inventory's own files are not looked for either.
    if (name.starts_with(".") || name == "app-shell.json" || name.starts_with("data/_core/app-offline-")) continue;
    // Asks local and not the files folder, because application files may be served from the
    // installed frontend and have no copy there.
    EXPECT_FALSE(local(d.root, "/" + name).empty()) << name;
  }
}

}  // namespace
}  // namespace vorix
