/*
 * Pins the exact reading of the text the program starts from: arguments, a raw command line, an
 * address, a saved port and a storage folder. Most tests run a table through one parser, using
 * EXPECT so that a wrong row does not hide the later ones; ASSERT stands where the next line
 * dereferences the result. The tests share no state, and only the storage table depends on the
 * system.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace vorix {
namespace {

TEST(Options, ScanQuirks) {
  struct row {
    std::vector<std::string> args;
    std::string listen, storage;
    bool noOpen;
  };
  // "def" is the fallback passed in, so a row expecting it shows that no storage value was taken.
  // After "--listen", "--no-open" is consumed as the address, so noOpen stays false.
  const std::vector<row> rows = {
      {{}, defaultListen, "def", false},
      {{"--listen"}, defaultListen, "def", false},  // last argument: ignored
      {{"--storage"}, defaultListen, "def", false},
      {{"--listen=127.0.0.1:5000", "--Storage", "x"}, defaultListen, "def", false},
      {{"--listen", "--no-open"}, "--no-open", "def", false},  // value taken whatever it is
      {{"--storage", "a", "--storage", "b", "--no-open"}, defaultListen, "b", true},
      {{"x", "--listen", "127.0.0.1:1", "y"}, "127.0.0.1:1", "def", false},
  };
  for (const auto& r : rows) {
    options o = parseOptions(r.args, "def");
    EXPECT_EQ(o.listen, r.listen);
    EXPECT_EQ(o.storage, r.storage);
    EXPECT_EQ(o.noOpen, r.noOpen);
  }
}

// Command lines as cmd, a shortcut or another program pass them. Besides the ordinary ones, a
// quoted folder that ends in a backslash is that folder: the system's parser would read "\""
// as a quote and run the rest of the line into it.
TEST(Options, CommandLinesSplitAsTheSystemDoesButQuotedFoldersKeepTheirLastBackslash) {
  struct row {
    std::string line;
    std::vector<std::string> args;
  };
  // Inside quotes, three backslashes, a quote and a blank are an odd run that ends an argument:
  // "C:\a\\\" keeps two and closes. Two backslashes are an even run and halve to one. In "e\"f"
  // the quote is followed by f, so it stays literal; in D:\" no quoted text is open, so it does
  // too.
  const std::vector<row> rows = {
      {R"(sollaran-vorix.exe)", {}},
      {R"("C:\Program Files\Vorix\sollaran-vorix.exe"   )", {}},
      {R"("C:\Program Files\sollaran-vorix.exe" --no-open)", {"--no-open"}},
      {R"(x.exe --storage "D:\" --no-open)", {"--storage", R"(D:\)", "--no-open"}},
      {R"(x.exe --storage "C:\some folder\" --listen 127.0.0.1:5000)",
       {"--storage", R"(C:\some folder\)", "--listen", "127.0.0.1:5000"}},
      {R"(x.exe --storage "C:\some folder\")", {"--storage", R"(C:\some folder\)"}},
      {"x.exe --storage \"D:\\\"\t--no-open", {"--storage", R"(D:\)", "--no-open"}},
      {R"(x.exe --storage "C:\a\\\" --no-open)", {"--storage", R"(C:\a\\)", "--no-open"}},
      // What the system's parser gives, unchanged:
      {R"(x.exe --storage "C:\some folder\\" --no-open)", {"--storage", R"(C:\some folder\)", "--no-open"}},
      {R"(x.exe --storage D:\ --no-open)", {"--storage", R"(D:\)", "--no-open"}},
      {R"(x.exe --storage \\server\share\lib)", {"--storage", R"(\\server\share\lib)"}},
      {R"(x.exe --storage "C:\a b"\c)", {"--storage", R"(C:\a b\c)"}},
      {R"(x.exe a\\\"b "c\"d" "e\"f)", {R"(a\"b)", R"(c"d)", R"(e"f)"}},
      {R"(x.exe "" "a""b")", {"", R"(a"b)"}},
      {R"(x.exe a"b c"d e)", {"ab cd", "e"}},
      {"x.exe \"Biblioth\xc3\xa8que \xe6\x97\xa5\\\"", {"Biblioth\xc3\xa8que \xe6\x97\xa5\\"}},
      {R"(x.exe D:\" --no-open)", {R"(D:")", "--no-open"}},
  };
  for (const auto& r : rows) EXPECT_EQ(splitCommandLine(r.line), r.args) << r.line;
}

// The brackets of [::1]:80 are taken off the host, while the bare ::1:80 is refused: its colons do
// not show where a port would start.
TEST(Options, SplitHostPort) {
  std::string h, p;
  EXPECT_TRUE(splitHostPort("127.0.0.1:48163", h, p));
  EXPECT_EQ(h, "127.0.0.1");
  EXPECT_EQ(p, "48163");
  EXPECT_TRUE(splitHostPort("[::1]:80", h, p));
  EXPECT_EQ(h, "::1");
  EXPECT_FALSE(splitHostPort("127.0.0.1", h, p));
  EXPECT_FALSE(splitHostPort("::1:80", h, p));
}

// A leading zero does not mean octal: "01024" is 1024, the lowest port accepted. A sign may lead,
// but "-5000" falls below the range, and "5 0" shows that inner white space is not skipped.
TEST(Options, RememberedPort) {
  const std::vector<std::pair<std::string, int>> rows = {
      {"48163", 48163}, {" 50000\n", 50000}, {"+2000", 2000}, {"01024", 1024}, {"65535", 65535},
      {"80", 0},        {"70000", 0},        {"1023", 0},     {"", 0},         {"abc", 0},
      {"50000x", 0},    {"-5000", 0},        {"5 0", 0},
  };
  for (const auto& [text, port] : rows) EXPECT_EQ(rememberedPort(text), port) << text;
}

TEST(Options, StorageRootIsAbsoluteAndCleanAndKeepsARootsSeparator) {
  struct row {
    std::string folder, root;
  };
#ifdef _WIN32
  // Without its separator a drive root would be that drive's current folder.
  const std::vector<row> rows = {
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"D:\\Library\\", "D:\\Library"},
      {"D:\\a\\.\\b\\..\\c\\", "D:\\a\\c"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\server\\share\\Library\\", "\\\\server\\share\\Library"},
      {"//server/share/", "\\\\server\\share\\"},
  };
#else
  const std::vector<row> rows = {
      {"/", "/"},
      {"//", "/"},
      {"/srv/library/", "/srv/library"},
      {"/srv/./a/../library//", "/srv/library"},
  };
#endif
  for (const auto& r : rows) {
    auto root = storageRoot(r.folder);
    ASSERT_TRUE(root) << r.folder;
    EXPECT_EQ(root->string(), r.root) << r.folder;
  }
  auto relative = storageRoot("library/");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->is_absolute());
  // filename() is empty for a path that ends in a separator, so this fails if the one in
  // "library/" is kept.
  EXPECT_EQ(relative->filename(), "library");
}

}  // namespace
}  // namespace vorix
