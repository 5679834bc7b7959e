/*
 * Builds small zip archives in memory and runs unpack on them in temporary folders, then compares
 * what lies on disk with what the archive should have given. zipOf makes the archive bytes and
 * bytes lends them to unpack without a copy. Results are read back in two ways: frontend files by
 * their own name under frontend, content-store copies through file(root, sitePath), which names
 * them by site path. The failure tests also look for leftover temporaries and for older files that
 * must still be there. The last two tests use real packs instead: the embedded archive and one
 * written by publish::writePack.
 */
#include "app/install/install.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "assets/embedded.h"
#include "base/json.h"
#include "base/sha256.h"
#include "publisher/publish.h"
#include "store/layout.h"
#include "tests/support/sample_app.h"
#include "tests/support/temp_dir.h"

namespace vorix {
namespace {

namespace fs = std::filesystem;

struct member {
  std::string name;
  std::string content;
  // fileWithDirectoryMode gives an entry whose name has no trailing slash but whose Unix mode says
  // directory, so the installer can recognise it by its attributes alone.
  enum { file, directory, fileWithDirectoryMode } kind = file;
};

// A zip built in memory the way a packer would: DEFLATE members in the given order.
std::string zipOf(const std::vector<member>& members) {
  zip_error_t ze;
  zip_error_init(&ze);
  // An empty buffer source grows as libzip writes to it, so the archive needs no file on disk.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
  // zip_close drops the archive's reference to the source. The extra one taken here keeps the
  // buffer alive, so the finished bytes can be read after the close; zip_source_free gives it back
  // at the end.
  zip_source_keep(buffer);
  for (const auto& m : members) {
    zip_int64_t i;
    if (m.kind == member::directory) {
      i = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 tells libzip not to free the data, and it reads the content when zip_close
      // writes the archive. The members must therefore stay unchanged until then.
      zip_source_t* s = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
      i = zip_file_add(za, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9);
      // The high half of the attributes holds the Unix mode. 040755 masked with 0170000 gives
      // 0040000, the directory type, which is the test the installer makes.
      if (m.kind == member::fileWithDirectoryMode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 040755u << 16);
    }
    if (i < 0) ADD_FAILURE() << "cannot add " << m.name << ": " << zip_strerror(za);
  }
  if (zip_close(za) != 0) ADD_FAILURE() << zip_strerror(za);
  zip_source_open(buffer);
  // Seeking to the end and asking for the position gives the archive's size; the second seek goes
  // back to the start for the read.
  zip_source_seek(buffer, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(zip_source_tell(buffer)), '\0');
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// The span only borrows the string. A temporary passed inside the call to unpack lives until that
// full expression ends, which is long enough; a span kept in a variable would need a named string.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Every name under folder, relative, folders included.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(folder)) out.insert(e.path().lexically_relative(folder).generic_string());
  return out;
}

// Looks at the direct children only, so callers pass the very folder in which the temporary would
// have been made.
bool holdsTemporary(const fs::path& folder, std::string_view prefix) {
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

const std::string page = "<!doctype html><html><head><title>t</title></head><body></body></html>";

// One member for each path through the installer: frontend files, a directory known by its name,
// one known by its mode, data members and a content member.
std::string sample() {
  return zipOf({{"index.html", page},
                {"app-shell.json", "{}"},
                {"assets/", "", member::directory},
                {"assets/app-1.js", "console.log(1)"},
                {"assets/empty", "", member::fileWithDirectoryMode},
                {"data/_core/app-offline-index.json", "{\"schema\":1}"},
                {"data/assets/cover.webp", "RIFF"},
                {"content/images/b.png", "PNG"}});
}

TEST(Unpack, InstallsIntoAnEmptyRoot) {
  testing::tempDir dir;
  const fs::path& root = dir.path();
  ASSERT_TRUE(unpack(root, bytes(sample())));

  // "assets/empty" is absent because its mode makes it a directory entry, and those are skipped.
  // The assets folder is there on account of app-1.js, not of the "assets/" entry.
  EXPECT_EQ(tree(root / "frontend"), (std::set<std::string>{"index.html", "app-shell.json", "assets", "assets/app-1.js"}));
  EXPECT_EQ(testing::readFileText(root / "frontend/index.html"), page);
  EXPECT_EQ(testing::readFileText(root / "frontend/assets/app-1.js"), "console.log(1)");
  // Data members land where the site path is cached; "content/" drops its prefix.
  EXPECT_EQ(testing::readFileText(*file(root, "/data/_core/app-offline-index.json")), "{\"schema\":1}");
  EXPECT_EQ(testing::readFileText(*file(root, "/data/assets/cover.webp")), "RIFF");
  EXPECT_EQ(testing::readFileText(*file(root, "/images/b.png")), "PNG");
  // A copy filed under the name with its prefix would be missed by a lookup of "/images/b.png".
  EXPECT_FALSE(fs::exists(*file(root, "/content/images/b.png")));
  // Nothing but the two destinations: no install folder, no temporary.
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(root)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"files", "frontend"}));
}

TEST(Unpack, LeavesAnInstalledFrontendAlone) {
  testing::tempDir dir;
  testing::writeFile(dir.path() / "frontend/index.html", "installed");
  auto before = tree(dir.path());
  ASSERT_TRUE(unpack(dir.path(), bytes(sample())));
  EXPECT_EQ(tree(dir.path()), before);  // not even the data members
  EXPECT_EQ(testing::readFileText(dir.path() / "frontend/index.html"), "installed");
}

TEST(Unpack, BringsBackACompletePreviousFrontend) {
  testing::tempDir dir;
  testing::writeFile(dir.path() / "frontend.previous/index.html", "previous");
  testing::writeFile(dir.path() / "frontend.previous/assets/a.js", "a");
  ASSERT_TRUE(unpack(dir.path(), bytes(sample())));
  // The whole tree is compared: frontend.previous has been renamed away, and no files folder shows
  // that the archive was not installed.
  EXPECT_EQ(tree(dir.path()),
            (std::set<std::string>{"frontend", "frontend/index.html", "frontend/assets", "frontend/assets/a.js"}));
  EXPECT_EQ(testing::readFileText(dir.path() / "frontend/index.html"), "previous");
}

TEST(Unpack, ReplacesAFrontendWithoutItsPageWhole) {
  testing::tempDir dir;
  // A frontend without index.html does not count as installed, and being non-empty it blocks the
  // rename of the previous one.
  testing::writeFile(dir.path() / "frontend/stale.js", "stale");
  testing::writeFile(dir.path() / "frontend/assets/old.css", "old");
  // The previous frontend cannot be renamed over the non-empty folder, so the archive installs.
  testing::writeFile(dir.path() / "frontend.previous/index.html", "previous");
  ASSERT_TRUE(unpack(dir.path(), bytes(sample())));
  // stale.js and assets/old.css would still be listed if the new files were merged into the old
  // folder rather than swapped in as a whole.
  EXPECT_EQ(tree(dir.path() / "frontend"),
            (std::set<std::string>{"index.html", "app-shell.json", "assets", "assets/app-1.js"}));
  EXPECT_EQ(testing::readFileText(dir.path() / "frontend.previous/index.html"), "previous");
}

TEST(Unpack, RefusesMemberNamesThePathRulesRefuse) {
  // "nulZname" gets its Z replaced by a NUL byte in the archive itself: libzip would report
  // that name with a blank in its place.
  for (std::string bad : {"assets//a.js", ".hidden", "assets/.download-x", "a\\b.js", "a?b.js", "a#b.js", "a\tb.js",
                          "a\x7f.js", "assets/nulZname.js", "data/../x.json", "content/../x", "/abs.js"}) {
    // The bad name comes last, so two good members are already written when it is refused and the
    // clean-up has something to remove. The rules see the site path, not the member name:
    // "/abs.js" is judged as "//abs.js", and "content/../x" as "/../x".
    testing::tempDir dir;
    std::string z = zipOf({{"index.html", page}, {"data/ok.json", "1"}, {bad, "x"}});
    // A zip stores each name twice, in the local header and in the central directory, and the loop
    // changes both. One byte replaces another, so lengths and offsets stay valid.
    if (bad.find("nulZname") != std::string::npos)
      for (std::size_t at = 0; (at = z.find("nulZname", at)) != std::string::npos; ++at) z[at + 3] = '\0';
    auto r = unpack(dir.path(), bytes(z));
    ASSERT_FALSE(r) << bad;
    // The exact message shows that the path rules refused the member, not some other failure on
    // the way.
    EXPECT_EQ(message(r.error()), "Invalid file path") << bad;
    EXPECT_FALSE(holdsTemporary(dir.path(), ".install-")) << bad;
    EXPECT_FALSE(fs::exists(dir.path() / "frontend")) << bad;
  }
}

TEST(Unpack, ADamagedMemberFailsAndKeepsWhatWasThere) {
  testing::tempDir dir;
  const fs::path& root = dir.path();
  testing::writeFile(root / "frontend/keep.txt", "kept");
  fs::path cached = *file(root, "/data/big.json");
  testing::writeFile(cached, "cached");

  std::string big;
  // The varying numbers (0, 7919, 5831, ...) keep DEFLATE from shrinking the text to almost
  // nothing, so there is a compressed stream long enough to damage in its middle.
  for (int i = 0; i < 20000; ++i) big += "{\"n\":" + std::to_string(i * 7919 % 10007) + "},";
  std::string z = zipOf({{"data/big.json", big}, {"index.html", page}});
  // The first member's data follows its local header (30 bytes, the name, the extra field).
  std::size_t nameLen = static_cast<unsigned char>(z[26]) | static_cast<unsigned char>(z[27]) << 8;
  std::size_t extraLen = static_cast<unsigned char>(z[28]) | static_cast<unsigned char>(z[29]) << 8;
  // The compressed size is little-endian at offset 18. Three of its four bytes are enough: the
  // text is at most 20000 times 12 bytes, far below 16 MiB.
  std::size_t compressed = static_cast<unsigned char>(z[18]) | static_cast<unsigned char>(z[19]) << 8 |
                           static_cast<unsigned char>(z[20]) << 16;
  std::size_t data = 30 + nameLen + extraLen;
  // Also catches a header that holds no size, in which case the offset below would not point into
  // the middle of the data.
  ASSERT_GT(compressed, 1000u);
  // XOR with a non-zero value is sure to change each byte. The headers stay intact, so the archive
  // still opens and the failure comes while the member is copied.
  for (std::size_t k = 0; k < 4; ++k) z[data + compressed / 2 + k] ^= 0x5a;

  auto r = unpack(root, bytes(z));
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::readFileText(root / "frontend/keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(root / "frontend/index.html"));
  // The earlier copy survives because a destination is replaced only once its new content has been
  // read completely.
  EXPECT_EQ(testing::readFileText(cached), "cached");
  EXPECT_FALSE(holdsTemporary(cached.parent_path(), ".download-"));
  EXPECT_FALSE(holdsTemporary(root, ".install-"));
}

// Data members go to the content store, named by digest: names Windows would read as devices
// or data streams install there on every system. As frontend files they are refused on Windows.
TEST(Unpack, DataMembersOfAnyValidNameGoToTheStore) {
  testing::tempDir dir;
  // The last name has a folder ending in a dot and a file ending in a blank, endings that Windows
  // path handling drops.
  const std::vector<std::string> names = {"data/es/con.html", "data/x/aux.txt", "content/assets/e/x~$&+,;=@:y.txt",
                                          "data/a./b "};
  std::vector<member> members = {{"index.html", page}};
  // Each content carries its member's name, so two names sharing one store file would show as a
  // wrong text.
  for (const auto& n : names) members.push_back({n, "copy of " + n});
  auto r = unpack(dir.path(), bytes(zipOf(members)));
  ASSERT_TRUE(r) << message(r.error());
  for (const auto& n : names) {
    std::string sitePath = "/" + (n.starts_with("content/") ? n.substr(8) : n);
    EXPECT_EQ(testing::readFileText(*file(dir.path(), sitePath)), "copy of " + n) << n;
  }

  testing::tempDir other;
  // Windows treats aux as a device even with an extension, and a frontend member keeps its own
  // name on disk.
  auto frontendAlias = unpack(other.path(), bytes(zipOf({{"index.html", page}, {"aux.js", "x"}})));
#ifdef _WIN32
  ASSERT_FALSE(frontendAlias);
  EXPECT_EQ(message(frontendAlias.error()), "Invalid file path");
#else
  EXPECT_TRUE(frontendAlias);
#endif
}

// Without an installed frontend the archive is installed in full, and its copies overwrite those
// in the store without comparing age.
TEST(Unpack, ReplacesCopiesFetchedBefore) {
  testing::tempDir dir;
  testing::writeFile(*file(dir.path(), "/data/_core/app-offline-index.json"), "fetched later, newer");
  ASSERT_TRUE(unpack(dir.path(), bytes(sample())));
  EXPECT_EQ(testing::readFileText(*file(dir.path(), "/data/_core/app-offline-index.json")), "{\"schema\":1}");
}

TEST(Unpack, AnArchiveWithoutThePageKeepsTheOldFrontend) {
  testing::tempDir dir;
  testing::writeFile(dir.path() / "frontend/keep.txt", "kept");
  // app.js is written to the install folder first; the missing page is noticed before the swap, so
  // the old folder is untouched.
  auto r = unpack(dir.path(), bytes(zipOf({{"app.js", "x"}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::readFileText(dir.path() / "frontend/keep.txt"), "kept");
  EXPECT_FALSE(holdsTemporary(dir.path(), ".install-"));
}

TEST(Unpack, AnUnreadableArchiveIsAnErrorBeforeAnythingIsMade) {
  testing::tempDir dir;
  std::string junk = "this is not a zip archive at all";
  // Opening the archive comes before the install folder is created, so the root stays empty.
  auto r = unpack(dir.path(), bytes(junk));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(EmbeddedArchive, InstallsTheShippedApplicationAndData) {
  testing::tempDir dir;
  const fs::path& root = dir.path();
  ASSERT_TRUE(unpack(root, embeddedArchive()));

  std::string html = testing::readFileText(root / "frontend/index.html");
  EXPECT_NE(html.find("<head>"), std::string::npos);

  auto shell = parseFirst(testing::readFileText(root / "frontend/app-shell.json"));
  ASSERT_TRUE(shell);
  std::vector<std::string> keys;
  for (auto it = shell->begin(); it != shell->end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "files", "checksums", "htmlSha256", "images"}));
  EXPECT_TRUE(isHexDigest((*shell)["version"].get<std::string>()));
  EXPECT_EQ((*shell)["htmlSha256"], sha256Hex(html));
  // Every listed file is installed and matches its checksum; the page and the manifest itself
  // are not listed.
  std::set<std::string> listed;
  for (const auto& f : (*shell)["files"]) {
    std::string p = f.get<std::string>();
    listed.insert(p);
    EXPECT_EQ((*shell)["checksums"][p], sha256Hex(testing::readFileText(frontend(root, p)))) << p;
  }
  // Each listed path has matched a checksum above, so equal counts mean that no checksum is left
  // without a listed file.
  EXPECT_EQ(listed.size(), (*shell)["checksums"].size());
  EXPECT_FALSE(listed.contains("/index.html"));
  EXPECT_FALSE(listed.contains("/app-shell.json"));
  // An empty object would let the loop below pass without checking anything.
  ASSERT_FALSE((*shell)["images"].empty());
  for (auto it = (*shell)["images"].begin(); it != (*shell)["images"].end(); ++it) {
    EXPECT_TRUE(listed.contains(it.key()));
    EXPECT_EQ(it.value()["bytes"], fs::file_size(frontend(root, it.key())));
  }

  auto index = parseFirst(testing::readFileText(*file(root, "/data/_core/app-offline-index.json")));
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["schema"], 1);
  ASSERT_FALSE((*index)["shards"].empty());
  for (const auto& s : (*index)["shards"])
    EXPECT_EQ(sha256Hex(testing::readFileText(*file(root, s["url"].get<std::string>()))), s["sha256"]);
}

// Returns the names in archive order, or none when the archive cannot be opened, and checks on the
// way that each member is stored with DEFLATE.
std::vector<std::string> memberNames(const std::string& zipBytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* s = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &ze);
  zip_t* za = zip_open_from_source(s, ZIP_RDONLY, &ze);
  std::vector<std::string> names;
  if (!za) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.push_back(zip_get_name(za, i, ZIP_FL_ENC_RAW));
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << names.back();
  }
  zip_discard(za);
  return names;
}

TEST(WritePack, IsDeterministicAndInstallsAsPacked) {
  testing::tempDir dir;
  fs::path app = dir.path() / "app", site = dir.path() / "site";
  testing::writeSampleApp(app);
  testing::writeFile(site / "data/_core/app-offline-index.json", "{\"schema\":1}");
  testing::writeFile(site / "data/_core/app-offline-0.json", "[]");
  testing::writeFile(site / "data/assets/a.png", "A");
  testing::writeFile(site / "images/banner.png", "B");
  testing::writeFile(site / "data/other.json", "not packed");
  // A mix of folders and single files. app-offline-0.json is named twice, by its folder and by
  // itself, and must be packed once.
  const std::vector<std::string> paths = {"/data/_core", "/images/banner.png", "/data/assets",
                                          "/data/_core/app-offline-0.json"};

  ASSERT_TRUE(publish::writePack(dir.path() / "one.zip", app, site, paths));
  // Times and modes of the inputs do not reach the archive.
  fs::last_write_time(app / "app.js", fs::file_time_type::clock::now() - std::chrono::hours(100));
  fs::permissions(site / "data/assets/a.png", fs::perms::owner_read);
  ASSERT_TRUE(publish::writePack(dir.path() / "two.zip", app, site, paths));
  std::string packed = testing::readFileText(dir.path() / "one.zip");
  EXPECT_EQ(packed, testing::readFileText(dir.path() / "two.zip"));

  // The application's files come first in byte order ("app-shell.json" before "app.js", as '-'
  // sorts before '.'), then the paths in the order given, each folder's files sorted. The banner
  // lies outside data/ and so gets the "content/" prefix.
  EXPECT_EQ(memberNames(packed),
            (std::vector<std::string>{"app-shell.json", "app.js", "assets/x.css", "icons/i.png", "index.html",
                                      "data/_core/app-offline-0.json", "data/_core/app-offline-index.json",
                                      "content/images/banner.png", "data/assets/a.png"}));

  fs::path root = dir.path() / "root";
  // unpack expects its root to exist already.
  fs::create_directories(root);
  ASSERT_TRUE(unpack(root, std::as_bytes(std::span(packed.data(), packed.size()))));
  EXPECT_EQ(testing::readFileText(root / "frontend/app.js"), "one");
  EXPECT_EQ(testing::readFileText(root / "frontend/icons/i.png"), "PNGDATA");
  EXPECT_EQ(testing::readFileText(*file(root, "/data/_core/app-offline-index.json")), "{\"schema\":1}");
  EXPECT_EQ(testing::readFileText(*file(root, "/images/banner.png")), "B");
  EXPECT_FALSE(fs::exists(*file(root, "/data/other.json")));
}

}  // namespace
}  // namespace vorix
