/*
 * Runs the publisher's writers on small folders built in a temporary directory, then reads the
 * output back and compares it with digests, counts and sizes worked out in the tests. noise and
 * hashesOf supply content and its expected block digests; makeSite builds the tree that the
 * inventory test and many of the error cases share. The error cases sit in one table whose loop
 * checks that a failure carries a message and leaves its output absent.
 */
#include "publisher/publish.h"

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "store/layout.h"
#include "tests/support/sample_app.h"
#include "tests/support/temp_dir.h"

namespace vorix::publish {
namespace {

namespace fs = std::filesystem;

// Repeatable filler from a 32-bit xorshift, keeping the low byte of each state. The + 1 makes seed
// 0 start at 1, because a zero state would stay zero through every shift and xor.
std::string noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Computes the expected digests from the whole content in memory, independently of the streaming
// code. substr clips at the end, which gives the short last block; empty content skips the loop
// and gets the one digest that digestBlocks also promises.
std::vector<std::string> hashesOf(const std::string& content, std::size_t block) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < content.size(); at += block) out.push_back(sha256Hex(content.substr(at, block)));
  if (out.empty()) out.push_back(sha256Hex(""));
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a value. After a parse failure the
// caller goes on with a default value, so its own checks may fail too.
jsonValue readJson(const fs::path& p) {
  auto v = parseFirst(testing::readFileText(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : jsonValue();
}

TEST(DigestBlocks, SplitsAtFourMebibytes) {
  testing::tempDir dir;
  // Empty, exactly one block and one byte more: 1, 1 and 2 digests. The middle size would reveal a
  // stray digest of empty input after a full block.
  for (std::size_t size : {std::size_t{0}, std::size_t{fingerprintBlockBytes}, std::size_t{fingerprintBlockBytes + 1}}) {
    std::string content = noise(size, static_cast<unsigned>(size));
    testing::writeFile(dir.path() / "f", content);
    auto sums = digestBlocks(dir.path() / "f", fingerprintBlockBytes);
    ASSERT_TRUE(sums) << size;
    EXPECT_EQ(sums->bytes, size);
    EXPECT_EQ(sums->blocks, hashesOf(content, fingerprintBlockBytes)) << size;
  }
  // An empty file has exactly one block, of empty input; one byte over a block makes two.
  testing::writeFile(dir.path() / "e", "");
  // A literal digest, so a mistake shared by the streaming hasher and sha256Hex would still show.
  EXPECT_EQ(digestBlocks(dir.path() / "e", fingerprintBlockBytes)->blocks,
            std::vector<std::string>{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
  EXPECT_FALSE(digestBlocks(dir.path() / "missing", fingerprintBlockBytes));
}

// A small site: a file whose name needs escaping, an empty file, files that must not be listed.
void makeSite(const fs::path& site) {
  // The lengths of these texts matter: the inventory test adds them up as 13, 14, 5 and 0 bytes.
  testing::writeFile(site / "index.html", "<head></head>");
  testing::writeFile(site / "app-shell.json", "{}");
  testing::writeFile(site / "assets/app.js", "console.log(1)");
  // The spaces and the percent sign must come out as %20 and %25 in the inventory.
  testing::writeFile(site / "data/docs/notes 100% draft.txt", "draft");
  testing::writeFile(site / "data/empty.txt", "");
  // Ten bytes past one block, so this file has two digests.
  testing::writeFile(site / "data/z.bin", noise(fingerprintBlockBytes + 10, 3));
  testing::writeFile(site / ".hidden", "no");
  testing::writeFile(site / "data/.cache/x", "no");
}

// Starts with two entries per shard, so five files fill three shards of 2, 2 and 1. The later runs
// over the same folder check that the result is stable and that surplus shards are removed.
TEST(WriteInventory, ShardsAndIndexAgreeWithTheFiles) {
  testing::tempDir dir;
  const fs::path& site = dir.path();
  makeSite(site);
  ASSERT_TRUE(writeInventory(site, 2));

  std::string indexText = testing::readFileText(site / "data/_core/app-offline-index.json");
  // The index must end without a line feed.
  EXPECT_NE(indexText.back(), '\n');
  jsonValue index = readJson(site / "data/_core/app-offline-index.json");
  std::vector<std::string> keys;
  for (auto it = index.begin(); it != index.end(); ++it) keys.push_back(it.key());
  // Compares the members in iteration order, so their order is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "bytes", "files", "shards"}));
  EXPECT_EQ(index["schema"], 1);
  // Of the eight files made, the two under dot names and /app-shell.json are left out.
  EXPECT_EQ(index["files"], 5);
  EXPECT_EQ(index["bytes"], 13 + 14 + 5 + 0 + fingerprintBlockBytes + 10);
  ASSERT_EQ(index["shards"].size(), 3u);

  // Recomputed here: each shard's digest, and the version over all shards in index order.
  std::string all;
  std::vector<jsonValue> entries;
  for (std::size_t i = 0; i < index["shards"].size(); ++i) {
    const auto& d = index["shards"][i];
    EXPECT_EQ(d["url"], "/data/_core/app-offline-" + std::to_string(i) + ".json");
    // Without its leading "/" the url joins below site; as an absolute path it would replace site.
    std::string shard = testing::readFileText(site / d["url"].get<std::string>().substr(1));
    // Hashes the text as stored, not a rewritten form of the parsed JSON, since the digest covers
    // the exact bytes.
    EXPECT_EQ(d["sha256"], sha256Hex(shard));
    all += shard;
    jsonValue parsed = *parseFirst(shard);
    // An entry is an array of path, size and block digests, so [0] is the path. first and last
    // must name the ends of the shard's range.
    EXPECT_EQ(d["first"], parsed.front()[0]);
    EXPECT_EQ(d["last"], parsed.back()[0]);
    for (auto& e : parsed) entries.push_back(e);
  }
  EXPECT_EQ(index["version"], sha256Hex(all));

  std::vector<std::string> paths;
  for (auto& e : entries) paths.push_back(e[0]);
  // Holds across shard borders too: the entries were collected in shard order and must still be
  // sorted.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/app.js", "/data/docs/notes%20100%25%20draft.txt", "/data/empty.txt",
                                             "/data/z.bin", "/index.html"}));
  EXPECT_EQ(entries[1][2], jsonValue::array({sha256Hex("draft")}));
  EXPECT_EQ(entries[2][1], 0);
  EXPECT_EQ(entries[2][2], jsonValue::array({sha256Hex("")}));
  EXPECT_EQ(entries[3][2].size(), 2u);

  // The inventory does not list itself: a second run publishes the same version.
  ASSERT_TRUE(writeInventory(site, 2));
  EXPECT_EQ(testing::readFileText(site / "data/_core/app-offline-index.json"), indexText);

  // Fewer, larger shards: the ones the new index no longer names are gone.
  ASSERT_TRUE(writeInventory(site, 100));
  // With 100 entries allowed, one shard holds everything, and the version over all shards is then
  // just that shard's digest.
  EXPECT_EQ(readJson(site / "data/_core/app-offline-index.json")["version"],
            sha256Hex(testing::readFileText(site / "data/_core/app-offline-0.json")));
  EXPECT_FALSE(fs::exists(site / "data/_core/app-offline-1.json"));
  EXPECT_FALSE(fs::exists(site / "data/_core/app-offline-2.json"));
}

TEST(WriteMapRelease, FingerprintsEveryBlockAndTheShortLastOne) {
  testing::tempDir dir;
  // Two full blocks and 100 bytes, 524388 in total, so three digests are expected.
  std::string archive = noise(2 * mapBlockBytes + 100, 9);
  testing::writeFile(dir.path() / "data/map/demo.pmtiles", archive);
  testing::writeFile(dir.path() / "data/map/readme.txt", "not an archive");
  ASSERT_TRUE(writeMapRelease(dir.path()));

  jsonValue release = readJson(dir.path() / "data/map/atlas-release.json");
  // The number is spelled out so that a change of mapBlockBytes, which alters the published
  // format, fails here.
  EXPECT_EQ(release["blockBytes"], 262144);
  // One archive only: readme.txt lies in the same folder but lacks the suffix.
  ASSERT_EQ(release["archives"].size(), 1u);
  const auto& a = release["archives"][0];
  EXPECT_EQ(a["url"], "/data/map/demo.pmtiles");
  EXPECT_EQ(a["bytes"], archive.size());
  ASSERT_EQ(a["blocks"].size(), 3u);
  EXPECT_EQ(a["blocks"][0], sha256Hex(archive.substr(0, mapBlockBytes)));
  EXPECT_EQ(a["blocks"][1], sha256Hex(archive.substr(mapBlockBytes, mapBlockBytes)));
  EXPECT_EQ(a["blocks"][2], sha256Hex(archive.substr(2 * mapBlockBytes)));
}

// Checks the manifest against the known content of the sample app, then edits files one at a time
// to see the version move.
TEST(WriteAppShell, DescribesEveryShellFile) {
  testing::tempDir dir;
  const fs::path& app = dir.path();
  testing::writeSampleApp(app);
  ASSERT_TRUE(writeAppShell(app));

  std::string text = testing::readFileText(app / "app-shell.json");
  jsonValue shell = *parseFirst(text);
  // Writing the parsed value again must give the same text.
  EXPECT_EQ(text, writeJson(shell));  // compact, no line feed at the end
  std::vector<std::string> keys;
  for (auto it = shell.begin(); it != shell.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "files", "checksums", "htmlSha256", "images"}));
  // The page is absent from this list; its digest stands in htmlSha256 instead.
  EXPECT_EQ(shell["files"], jsonValue::array({"/app.js", "/assets/x.css", "/icons/i.png"}));
  jsonValue sums = jsonValue::object();
  sums["/app.js"] = sha256Hex("one");
  sums["/assets/x.css"] = sha256Hex("b{}");
  sums["/icons/i.png"] = sha256Hex("PNGDATA");
  EXPECT_EQ(shell["checksums"], sums);
  EXPECT_EQ(shell["htmlSha256"], sha256Hex("<!doctype html><head></head>"));
  jsonValue image = jsonValue::object();
  // The length of "PNGDATA".
  image["bytes"] = 7;
  image["sha256"] = sha256Hex("PNGDATA");
  EXPECT_EQ(shell["images"].size(), 1u);
  EXPECT_EQ(shell["images"]["/icons/i.png"], image);
  EXPECT_TRUE(isHexDigest(shell["version"].get<std::string>()));

  // The version follows the content of every file, the page included, and nothing else.
  ASSERT_TRUE(writeAppShell(app));
  // The second run finds the first run's manifest in the folder; equal text shows that it was not
  // counted as a shell file.
  EXPECT_EQ(testing::readFileText(app / "app-shell.json"), text);
  // index.html is not in the files list, yet it must change the version as app.js does.
  for (const char* changed : {"app.js", "index.html"}) {
    testing::writeFile(app / changed, "changed");
    ASSERT_TRUE(writeAppShell(app));
    jsonValue next = *parseFirst(testing::readFileText(app / "app-shell.json"));
    EXPECT_NE(next["version"], shell["version"]) << changed;
    // Each change is compared with the version just before it, not with the first one.
    shell = next;
  }
}

TEST(Publish, BadInputIsAnErrorAndWritesNothing) {
  testing::tempDir dir;
  const fs::path& d = dir.path();
  fs::path app = d / "app", site = d / "site", out = d / "out.zip";
  auto mkSite = [&] { makeSite(site); };
  auto mkApp = [&] { testing::writeSampleApp(app); };
  // setUp prepares the folders, run must fail, and mustNotExist names what the failed call must
  // not have created.
  struct badCase {
    const char* what;
    std::function<void()> setUp;
    std::function<result<void>()> run;
    fs::path mustNotExist;
  };
  const std::vector<badCase> cases = {
      {"inventory of a missing folder", [] {}, [&] { return writeInventory(site); }, site},
#ifndef _WIN32  // Windows names cannot hold "?" and read "\" as a separator: no such file can be made
      {"inventory with a name the path rules refuse",
       [&] {
         // Starts from a complete site, so the odd name is the one thing that differs from a site
         // the inventory accepts.
         mkSite();
         testing::writeFile(site / "data/a?b.txt", "x");
       },
       [&] { return writeInventory(site); }, site / "data/_core"},
      {"inventory with a backslash in a name",
       [&] {
         mkSite();
         testing::writeFile(site / "data/a\\b.txt", "x");
       },
       [&] { return writeInventory(site); }, site / "data/_core"},
#endif
      {"app shell without a page",
       [&] {
         mkApp();
         fs::remove(app / "index.html");
         // Removed so that a manifest found after the run could only come from writeAppShell.
         fs::remove(app / "app-shell.json");
       },
       [&] { return writeAppShell(app); }, app / "app-shell.json"},
      {"app shell with a name the path rules refuse",
       [&] {
         mkApp();
         fs::remove(app / "app-shell.json");
         testing::writeFile(app / "x#y.js", "x");
       },
       [&] { return writeAppShell(app); }, app / "app-shell.json"},
      {"maps of a missing folder", [] {}, [&] { return writeMapRelease(site); }, site},
      {"catalogue with a portal id the program refuses",
       [&] {
         // The prefix does cover files of the site, so the check for a portal without files cannot
         // be what fails.
         mkSite();
         testing::writeFile(d / "cat.json", R"({"portals":[{"id":"Bad_Id","prefixes":["/data/"]}]})");
       },
       [&] { return writeCatalogue(site, d / "cat.json"); }, site / "data/catalogue.json"},
      {"catalogue with a portal that has no files",
       [&] {
         mkSite();
         // Nothing from makeSite lies under this prefix, so the count stays 0.
         testing::writeFile(d / "cat.json", R"({"portals":[{"id":"a","prefixes":["/data/none/"]}]})");
       },
       [&] { return writeCatalogue(site, d / "cat.json"); }, site / "data/catalogue.json"},
      {"catalogue without portals",
       [&] {
         mkSite();
         // Valid JSON and an object, so the failure comes from the missing list rather than from
         // parsing.
         testing::writeFile(d / "cat.json", R"({"title":"x"})");
       },
       [&] { return writeCatalogue(site, d / "cat.json"); }, site / "data/catalogue.json"},
      {"pack of a missing app folder", [&] { mkSite(); }, [&] { return writePack(out, app, site, {"/data"}); }, out},
      {"pack of an app without its manifest",
       [&] {
         mkSite();
         mkApp();
         // The rest of the sample app stays, which leaves the manifest as the only thing missing.
         fs::remove(app / "app-shell.json");
       },
       [&] { return writePack(out, app, site, {"/data"}); }, out},
      {"pack of a site path that is not there",
       [&] {
         mkSite();
         mkApp();
       },
       [&] { return writePack(out, app, site, {"/data/nothing"}); }, out},
      {"pack of a site path the rules refuse",
       [&] {
         mkSite();
         mkApp();
       },
       [&] { return writePack(out, app, site, {"/data/../app"}); }, out},
      {"pack of an app file under data/",
       [&] {
         mkSite();
         mkApp();
         // Site files under /data/ become "data/..." members of the zip, a range an app file must
         // not enter.
         testing::writeFile(app / "data/x.json", "{}");
       },
       [&] { return writePack(out, app, site, {}); }, out},
  };
  for (const auto& c : cases) {
    // Both folders go before setUp, so no case sees what an earlier one left. A cat.json stays in
    // the parent folder, but the cases that read it write their own first.
    fs::remove_all(app);
    fs::remove_all(site);
    c.setUp();
    auto r = c.run();
    EXPECT_FALSE(r) << c.what;
    // The error is read only after a failure, since a successful result has none to give.
    if (!r) {
      EXPECT_FALSE(message(r.error()).empty()) << c.what;
    }
    EXPECT_FALSE(fs::exists(c.mustNotExist)) << c.what;
  }
}

// Portal a has two prefixes and three files of 5, 3 and 7 bytes, so it must report 3 and 15.
// Portal ab has a single byte, and images/b.png lies under no prefix and counts for neither.
TEST(WriteCatalogue, CountsEachPortalsFilesUnderItsPrefixes) {
  testing::tempDir dir;
  const fs::path site = dir.path() / "site";
  testing::writeFile(site / "data/portals/a/1.txt", "12345");
  testing::writeFile(site / "data/portals/a/sub/2.txt", "123");
  testing::writeFile(site / "data/portals/ab/3.txt", "1");  // shares the letters, not the prefix
  testing::writeFile(site / "images/a/a.png", "1234567");
  testing::writeFile(site / "images/b.png", "12");
  testing::writeFile(dir.path() / "cat.json",
                     R"({"title":"T","portals":[{"id":"a","title":"A","prefixes":["/data/portals/a/","/images/a/"]},)"
                     R"({"id":"ab","title":"AB","prefixes":["/data/portals/ab/"]}]})");
  ASSERT_TRUE(writeCatalogue(site, dir.path() / "cat.json"));
  auto cat = parseFirst(testing::readFileText(site / "data/catalogue.json"));
  ASSERT_TRUE(cat);
  // The titles must survive from the source beside the added counts.
  EXPECT_EQ((*cat)["title"], "T");
  EXPECT_EQ((*cat)["portals"][0]["title"], "A");
  EXPECT_EQ((*cat)["portals"][0]["files"], 3);
  EXPECT_EQ((*cat)["portals"][0]["bytes"], 15);
  EXPECT_EQ((*cat)["portals"][1]["files"], 1);
  EXPECT_EQ((*cat)["portals"][1]["bytes"], 1);
}

TEST(WritePng, WritesAValidHeader) {
  testing::tempDir dir;
  ASSERT_TRUE(writePng(dir.path() / "i.png", 3, 2, 0x112233, 0xffeedd));
  std::string png = testing::readFileText(dir.path() / "i.png");
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 for length, 4 for type, 13 of
  // data and 4 of CRC. It also keeps the offsets below in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The type follows the signature and the chunk's 4-byte length, hence offset 12; width and
  // height come next, from 16.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Big-endian 3 and 2; the explicit length keeps the zero bytes in the string.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\3\0\0\0\2", 8));
  // IEND has no data, so its type is followed only by the 4-byte CRC and begins 8 bytes from the
  // end.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  // A width of 0 is below the range and must be refused.
  EXPECT_FALSE(writePng(dir.path() / "j.png", 0, 2, 0, 0));
}

}  // namespace
}  // namespace vorix::publish
