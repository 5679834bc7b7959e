// Names under Windows rules against the real API (under Wine in CI): the file system's own name
// for a file or folder (letter case, 8.3 short names), frontend lookups that take only a file's
// own name, the command line split as the system splits it but for quoted folders ending in a
// backslash.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "base/platform.h"
#include "store/layout.h"
#include "store/paths.h"
#include "tests/support/temp_dir.h"

namespace vorix::platform {
namespace {

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
  return s;
}

std::wstring shortName(const std::filesystem::path& p) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetShortPathNameW(p.c_str(), buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

TEST(WindowsFinalPath, IsTheNameOnTheDiskWhateverTheSpelling) {
  testing::tempDir dir;
  auto base = finalPath(dir.path());
  ASSERT_TRUE(base) << message(base.error());
  EXPECT_FALSE(base->native().starts_with(LR"(\\?\)")) << base->native();
  const std::filesystem::path folder = *base / "Library Folder \xc3\xa9t\xc3\xa9 long name";
  testing::writeFile(folder / "Page.HTML", "x");

  std::vector<std::filesystem::path> spellings = {folder, upper(folder.native()), folder / "." / ".." / folder.filename()};
  if (std::wstring s = shortName(folder); !s.empty() && s != folder.native()) spellings.push_back(s);
  for (const auto& spelling : spellings) {
    auto named = finalPath(spelling);
    ASSERT_TRUE(named) << spelling;
    EXPECT_EQ(named->native(), folder.native()) << spelling;
  }
  auto file = finalPath(upper((folder / "page.html").native()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->native(), (folder / "Page.HTML").native());

  // Past MAX_PATH the name is still given without the prefix the call needs there.
  std::filesystem::path deep = folder;
  while (deep.native().size() < 300) deep /= "Nested-Folder-0123456789";
  ASSERT_TRUE(std::filesystem::create_directories(LR"(\\?\)" + deep.native()));
  auto deepNamed = finalPath(upper(deep.native()));
  ASSERT_TRUE(deepNamed) << message(deepNamed.error());
  EXPECT_EQ(deepNamed->native(), deep.native());

  auto drive = finalPath(base->root_path());
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->native(), base->root_path().native()) << "a drive root keeps its separator";
  EXPECT_FALSE(finalPath(folder / "missing")) << "only what exists has a name";
}

// Windows opens a frontend file by any letter case and by its 8.3 short name, a hidden one
// included ("_TMP~EDI" for ".tmp-secret123456"): a lookup takes only the file's own name.
TEST(WindowsFinalPath, AFrontendLookupTakesOnlyTheFilesOwnName) {
  testing::tempDir dir;
  auto root = finalPath(dir.path());
  ASSERT_TRUE(root);
  testing::writeFile(*root / "frontend/index.html", "<head>");
  testing::writeFile(*root / "frontend/app-sw.js", "sw");
  testing::writeFile(*root / "frontend/.tmp-secret123456", "secret");
  testing::writeFile(*root / "frontend/assets/Long-Script-Name.js", "js");
  EXPECT_EQ(local(*root, "/index.html"), *root / "frontend/index.html");
  EXPECT_EQ(installed(*root, "/assets/Long-Script-Name.js"), *root / "frontend/assets/Long-Script-Name.js");

  std::vector<std::string> others = {"/INDEX.HTML", "/APP-SW.JS", "/Assets/Long-Script-Name.js",
                                     "/assets/long-script-name.js"};
  for (const char* name : {"frontend/.tmp-secret123456", "frontend/assets/Long-Script-Name.js"}) {
    std::filesystem::path full = *root / name;
    std::filesystem::path shortened = shortName(full);
    if (shortened.empty() || shortened.filename() == full.filename()) continue;  // no short names here
    std::string sitePath = "/" + shortened.lexically_relative(shortName(*root / "frontend")).generic_string();
    others.push_back(sitePath);
  }
  EXPECT_GT(others.size(), 4u) << "Wine and NTFS give long names a short one";
  for (const auto& other : others) {
    EXPECT_TRUE(std::filesystem::exists(*root / "frontend" / other.substr(1))) << other << " opens a file";
    EXPECT_EQ(local(*root, other), std::filesystem::path()) << other;
    EXPECT_EQ(installed(*root, other), std::filesystem::path()) << other;
  }
}

// The system's parser is the reference: every command line but a quoted folder ending in a
// backslash is split as it splits it.
TEST(WindowsCommandLine, SplitAsTheSystemSplitsItButForQuotedFolders) {
  std::vector<std::string> ordinary = {
      R"("C:\Program Files\Vorix\sollaran-vorix.exe" --no-open)",
      R"(sollaran-vorix.exe --storage D:\ --listen 127.0.0.1:5000)",
      R"(x.exe --storage "C:\some folder\\" --no-open)",
      R"(x.exe --storage \\server\share\lib "\\server\share\other lib")",
      R"(x.exe --storage "C:\a b"\c)",
      R"(x.exe a\\\"b "c\"d" "e\"f)",
      R"(x.exe "" "a""b" """" "x"""y)",
      R"(x.exe a"b c"d e	f   )",
      "x.exe \"Biblioth\xc3\xa8que \xe6\x97\xa5\" --no-open",
      R"(x.exe D:\" --no-open)",
      R"(x.exe "D:\"x" y)",
  };
  auto system = [](const std::string& line) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(std::filesystem::path(line).c_str(), &n);
    std::vector<std::string> out;
    for (int i = 1; i < n; ++i) out.push_back(std::filesystem::path(wide[i]).string());
    LocalFree(wide);
    return out;
  };
  for (const auto& line : ordinary) EXPECT_EQ(splitCommandLine(line), system(line)) << line;

  const std::string folders = R"(x.exe --storage "D:\" --listen "127.0.0.1:5000" --storage "C:\some folder\")";
  EXPECT_EQ(system(folders),
            (std::vector<std::string>{"--storage", R"(D:" --listen 127.0.0.1:5000 --storage C:\some)", R"(folder")"}))
      << "what the system's parser makes of it";
  EXPECT_EQ(splitCommandLine(folders), (std::vector<std::string>{"--storage", R"(D:\)", "--listen", "127.0.0.1:5000",
                                                                 "--storage", R"(C:\some folder\)"}));
}

}  // namespace
}  // namespace vorix::platform
