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
  const std::vector<row> rows = {
      {{}, defaultListen, "def", false},
      {{"--listen"}, defaultListen, "def", false},                       // last argument: ignored
      {{"--storage"}, defaultListen, "def", false},
      {{"--listen=127.0.0.1:5000", "--Storage", "x"}, defaultListen, "def", false},
      {{"--listen", "--no-open"}, "--no-open", "def", false},            // value taken whatever it is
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

TEST(Options, RememberedPort) {
  const std::vector<std::pair<std::string, int>> rows = {
      {"48163", 48163}, {" 50000\n", 50000}, {"+2000", 2000}, {"01024", 1024}, {"65535", 65535},
      {"80", 0},       {"70000", 0},        {"1023", 0},     {"", 0},         {"abc", 0},
      {"50000x", 0},   {"-5000", 0},        {"5 0", 0},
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
      {"/", "/"}, {"//", "/"}, {"/srv/library/", "/srv/library"}, {"/srv/./a/../library//", "/srv/library"},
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
  EXPECT_EQ(relative->filename(), "library");
}

}  // namespace
}  // namespace vorix
