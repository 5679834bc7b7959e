#include "store/paths.h"

#include <vector>

#include <gtest/gtest.h>

#include "store/layout.h"

namespace vorix {
namespace {

TEST(SafePath, AcceptsPlainAndUnusualSegments) {
  auto p = safePath("/assets/app.js");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::filesystem::path("assets") / "app.js");
  // No decoding: "%41" stays as written; blanks, "*" and other scripts pass, and so do names
  // that merely begin like a device's.
  for (const char* ok : {"/a b/100%25.txt", "/x*z", "/\xce\xb1\xce\xb2/\xe6\x97\xa5.txt", "/a/b..c", "/\xf0\x9f\x97\xba.png",
                         "/CONSOLE.txt", "/icon.png", "/com10.js", "/lpt0", "/a/auxiliary/nul-x.json", "/COM"})
    EXPECT_TRUE(safePath(ok)) << ok;
  // Bytes that are not UTF-8 (an overlong ".", stray continuation bytes) are site paths and
  // names on Linux; Windows names are UTF-16 and cannot hold them, so there they are only keys.
  for (const char* notUtf8 : {"/\xff\xfe", "/a/\xc0\xae", "/\xc0\xae\xc0\xae/x", "/\xed\xa0\x80"}) {
    EXPECT_TRUE(validSitePath(notUtf8)) << notUtf8;
#ifdef _WIN32
    EXPECT_FALSE(safePath(notUtf8)) << notUtf8;
#else
    EXPECT_TRUE(safePath(notUtf8)) << notUtf8;
#endif
  }
}

TEST(SafePath, RefusesWhatCouldEscapeOrHide) {
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "/", "//a", "/a/", "/a//b", "/.", "/..", "/a/../b", "/.hidden", "/a/.download-x",
                                "/a\\b", "/a?b", "/a#b", std::string("/a\0b", 4), "/a\tb", "/a\x7f", "/a\x1f"}) {
    auto p = safePath(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(message(p.error()), "Invalid file path");
    auto valid = validSitePath(bad);
    ASSERT_FALSE(valid) << bad;
    EXPECT_EQ(message(valid.error()), "Invalid file path");
  }
}

// Names Win32 would read as another file: trailing "." or " " (dropped), ":" (a data stream or
// a drive), device names with or without an extension in any letter case. Plain names on Linux;
// valid site paths everywhere, which the content store keeps by their digest.
TEST(SafePath, RefusesWindowsAliasesAsFileNamesOnWindowsOnly) {
  for (const char* alias : {"/app.js.",
                            "/app.js%20",
                            "/app.js ",
                            "/index.html.",
                            "/a./b",
                            "/a /b",
                            "/a/b..",
                            "/index.html:stream",
                            "/index.html::$DATA",
                            "/x:y",
                            "/CON",
                            "/con.txt",
                            "/a/Nul.json",
                            "/aux.tar.gz",
                            "/PRN",
                            "/com1",
                            "/COM9.js",
                            "/lpt5.txt",
                            "/a/LPT1/b",
                            "/NUL .txt",
                            "/com\xc2\xb9.txt",
                            "/LPT\xc2\xb3"}) {
    std::string sitePath = alias;
    if (auto escaped = sitePath.find("%20"); escaped != std::string::npos) sitePath.replace(escaped, 3, " ");
    EXPECT_TRUE(validSitePath(sitePath)) << sitePath;
    auto p = safePath(sitePath);
#ifdef _WIN32
    ASSERT_FALSE(p) << sitePath;
    EXPECT_EQ(message(p.error()), "Invalid file path");
#else
    EXPECT_TRUE(p) << sitePath;
#endif
  }
}

TEST(SafePath, JoinedUnderAFolderNeverLeavesIt) {
  // On Windows "D:x" names a drive; joined with "/" it would replace the folder. There safePath
  // refuses ":" itself.
  for (const char* sitePath : {"/D:x", "/C:/a", "/a/D:b", "/x:y*z"}) {
    auto rel = safePath(sitePath);
#ifdef _WIN32
    EXPECT_FALSE(rel) << sitePath;
    continue;
#endif
    ASSERT_TRUE(rel) << sitePath;
    std::filesystem::path joined = under("/root/frontend", *rel);
    EXPECT_TRUE(joined.native().starts_with((std::filesystem::path("/root/frontend") / "").native())) << joined;
  }
}

TEST(ContentAddress, IsTheDigestOfThePathText) {
  EXPECT_EQ(contentAddress("/index.html"),
            std::filesystem::path("files/21/3456c5dc963e03ec1f27600c46c954c70224985fa62603db2fb2ab1ca06d35"));
  EXPECT_EQ(contentAddress("/data/_core/app-offline-index.json"),
            std::filesystem::path("files/dc/4d93da80e62a08d6632d188db57ac844949aa10e8b4a97d55f7f291a663a72"));
  EXPECT_NE(contentAddress("/A.txt"), contentAddress("/a.txt"));
  EXPECT_NE(contentAddress("/%41.txt"), contentAddress("/A.txt"));
}

TEST(File, RefusesWhatSafePathRefuses) {
  // A site path that is no file name of its own on Windows still has its copy in the store.
  for (const char* key : {"/data/es/con.html", "/data/x/aux.txt", "/assets/e/x~$&+,;=@:y.txt"}) {
    auto stored = file("/root", key);
    ASSERT_TRUE(stored) << key;
    EXPECT_EQ(*stored, std::filesystem::path("/root") / contentAddress(key));
#ifdef _WIN32
    EXPECT_EQ(frontend("/root", key), std::filesystem::path()) << key;
#else
    EXPECT_NE(frontend("/root", key), std::filesystem::path()) << key;
#endif
  }
  auto f = file("/root", "/a/../b");
  ASSERT_FALSE(f);
  EXPECT_EQ(message(f.error()), "Invalid file path");
  EXPECT_EQ(frontend("/root", "/a/../b"), std::filesystem::path());
  EXPECT_EQ(frontend("/root", "/a/b.js"), std::filesystem::path("/root/frontend/a/b.js"));
}

}  // namespace
}  // namespace vorix
