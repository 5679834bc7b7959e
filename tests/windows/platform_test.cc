// What only the Windows platform layer does, against the real API (under Wine in CI; what every
// platform must do is tested in base/platform_test.cc): UTF-8 narrow names, long paths and their
// forms, renames, removals and tree removals that meet a file held open (shared for delete or
// not) or refuse for good, a clear and a folder swap that meet one, verbatim names, the console's code page and
// the TLS options.
#include "base/platform.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "control/clear.h"
#include "store/atomic_write.h"
#include "store/commit.h"
#include "store/layout.h"
#include "tests/support/temp_dir.h"
#include "transfer/tls_options.h"

namespace vorix::platform {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Converts a name from narrow to wide and back. The refused strings are an overlong form, a byte
// that UTF-8 never uses, an encoded surrogate and a sequence cut short.
TEST(WindowsNames, NarrowPathsAreUtf8BothWays) {
  const std::string name = "Biblioth\xc3\xa8que \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x97\xba";
  std::filesystem::path p(name);
  // The last character does not fit in 16 bits, so the wide path holds it as a surrogate pair.
  EXPECT_EQ(p.native(), L"Biblioth\u00e8que \u65e5\u672c \U0001F5FA");
  EXPECT_EQ(p.string(), name);
  // Not UTF-8: refused, never read as some other code page.
  for (const char* bad : {"\xc0\xae", "\xff", "\xed\xa0\x80", "a\xe6\x97"})
    EXPECT_THROW(std::filesystem::path{std::string(bad)}, std::system_error) << bad;
}

// Holds path open without delete sharing, as a scanner does, for hold.
std::jthread holdOpen(const std::filesystem::path& p, std::chrono::milliseconds hold, bool& opened) {
  // Sharing only reads lets others open the file to read it, while a rename over it or a removal
  // meets a sharing violation until the handle is closed.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  opened = h != INVALID_HANDLE_VALUE;
  // The jthread joins when destroyed, so the end of the caller's scope waits until the handle is
  // closed.
  return std::jthread([h, hold] {
    std::this_thread::sleep_for(hold);
    CloseHandle(h);
  });
}

TEST(WindowsFiles, RenameAndRemovalWaitOutAFileHeldForAMoment) {
  testing::tempDir dir;
  auto from = dir.path() / "new", to = dir.path() / "page", other = dir.path() / "other";
  testing::writeFile(from, "new");
  testing::writeFile(to, "old");
  testing::writeFile(other, "x");
  bool opened = false;
  {
    auto holder = holdOpen(to, 300ms, opened);
    ASSERT_TRUE(opened);
    // The file is still held when this starts, so it succeeds only by trying again until the 300
    // ms are over.
    auto r = renameReplace(from, to);
    EXPECT_TRUE(r) << message(r.error());
  }
  EXPECT_EQ(testing::readFileText(to), "new");
  {
    auto holder = holdOpen(other, 300ms, opened);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(removeFile(other));
  }
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(WindowsFiles, AFileHeldLongerFailsAfterAboutASecondAsNotPermitted) {
  testing::tempDir dir;
  auto from = dir.path() / "new", to = dir.path() / "page";
  testing::writeFile(from, "new");
  testing::writeFile(to, "old");
  bool opened = false;
  // Held longer than the rename is expected to keep trying. Declared after dir, so it is joined
  // and the file released before the folder is removed.
  auto holder = holdOpen(to, 2000ms, opened);
  ASSERT_TRUE(opened);
  auto began = clock::now();
  auto r = renameReplace(from, to);
  auto took = clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, errorKind::notPermitted) << message(r.error());
  // The lower bound shows that the rename kept trying. The upper one lies under the 2000 ms hold,
  // so it gave up by itself and did not outlast the holder.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1900ms);
  // Works while the file is still held, because the holder shares reading.
  EXPECT_EQ(testing::readFileText(to), "old");
}

// A read-only file or a folder refuses every attempt alike: waiting a second for it helps nobody.
// (Wine replaces a read-only file where Windows refuses; either way nothing waits.)
TEST(WindowsFiles, APermanentRefusalFailsAtOnce) {
  testing::tempDir dir;
  auto from = dir.path() / "new", readOnly = dir.path() / "page", folder = dir.path() / "folder";
  testing::writeFile(from, "new");
  testing::writeFile(readOnly, "old");
  testing::writeFile(folder / "inside", "x");
  ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  for (const auto& to : {folder, readOnly}) {
    auto began = clock::now();
    auto r = renameReplace(from, to);
    auto took = clock::now() - began;
    EXPECT_LT(took, 300ms) << to;
    if (r) {
      EXPECT_EQ(to, readOnly) << "a folder is never replaced";
      continue;
    }
    EXPECT_EQ(r.error().kind, errorKind::notPermitted) << message(r.error());
    EXPECT_EQ(r.error().category, errorCategory::permission) << message(r.error());
    EXPECT_TRUE(std::filesystem::exists(from));
  }
  SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Holds p open from another thread for hold; deleteShared lets others delete it meanwhile, which
// leaves its name in place, "delete pending", until the handle closes.
std::jthread holdFor(const std::filesystem::path& p, std::chrono::milliseconds hold, bool deleteShared) {
  HANDLE h = CreateFileW(apiPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ | (deleteShared ? FILE_SHARE_DELETE : 0), nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
  return std::jthread([h, hold] {
    std::this_thread::sleep_for(hold);
    CloseHandle(h);
  });
}

// A store-like tree: a few folders of files, one of them to be held.
std::filesystem::path makeTree(const std::filesystem::path& tree) {
  for (int i = 0; i < 40; ++i) testing::writeFile(tree / "files" / std::to_string(i % 5) / std::to_string(i), "x");
  return tree / "files" / "3" / "8";
}

std::vector<std::string> namesUnder(const std::filesystem::path& tree) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) out.push_back(it->path().lexically_relative(tree).generic_string());
  return out;
}

TEST(WindowsFiles, ATreeRemovalWaitsOutAFileHeldForAMoment) {
  testing::tempDir dir;
  const auto tree = dir.path() / ".files-cleared-a";
  const auto held = makeTree(tree);
  auto holder = holdFor(held, 500ms, false);
  auto removed = removeTree(tree);
  EXPECT_TRUE(removed) << message(removed.error());
  EXPECT_FALSE(pathExists(tree));
}

// What is held for longer ends the removal with its error after about a second in all, whatever
// the tree holds; everything else is gone by then, and a later removal finishes the work.
TEST(WindowsFiles, ATreeRemovalNeverWaitsLongForWhatStaysHeld) {
  for (bool deleteShared : {false, true}) {
    SCOPED_TRACE(deleteShared ? "held with delete sharing" : "held without delete sharing");
    testing::tempDir dir;
    const auto tree = dir.path() / ".files-cleared-b";
    const auto held = makeTree(tree);
    const auto otherHeld = tree / "files" / "1" / "6";
    {
      auto holder = holdFor(held, 4000ms, deleteShared);
      auto other = holdFor(otherHeld, 4000ms, deleteShared);
      auto began = clock::now();
      auto removed = removeTree(tree);
      auto took = clock::now() - began;
      EXPECT_LT(took, 2500ms);
      if (!removed) {
        // The first failure in the walk: one of the held files, or (delete sharing) the folder
        // that still holds its name.
        const std::string text = message(removed.error());
        EXPECT_TRUE(text.find(held.string()) != std::string::npos || text.find(otherHeld.string()) != std::string::npos ||
                    (deleteShared && text.find(".files-cleared-b") != std::string::npos))
            << text;
      } else {
        EXPECT_TRUE(deleteShared) << "a file held without delete sharing cannot go";
      }
      for (const auto& name : namesUnder(tree))
        EXPECT_TRUE(name == "files/3/8" || name == "files/1/6") << "left although nothing held it: " << name;
    }
    auto again = removeTree(tree);
    EXPECT_TRUE(again) << message(again.error());
    EXPECT_FALSE(pathExists(tree));
  }
}

// A scanner holding a file of a folder that a swap must clear away: the installer's swap ends at
// the removal and leaves the new folder whole; the app-shell update's swap goes on past a
// previous frontend that cannot go, and the rename that it stands in the way of refuses to move
// the installed one, which stays as it was.
TEST(WindowsFiles, AFolderSwapMeetingAFileHeldInTheWayEndsWithTheInstalledOneServing) {
  for (bool keepPrevious : {false, true}) {
    SCOPED_TRACE(keepPrevious ? "keeping the previous folder" : "removing the installed folder");
    testing::tempDir dir;
    const auto installed = dir.path() / "frontend", previous = dir.path() / "frontend.previous",
               fresh = dir.path() / ".frontend-update-x";
    testing::writeFile(installed / "index.html", "v1");
    testing::writeFile(installed / "assets/a.js", "a1");
    testing::writeFile(previous / "assets/a.js", "a0");
    testing::writeFile(fresh / "index.html", "v2");
    const auto held = (keepPrevious ? previous : installed) / "assets/a.js";
    auto holder = holdFor(held, 4000ms, false);
    auto swapped = swapFolder(fresh, installed, keepPrevious ? previous : path());
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().step, keepPrevious ? swapStep::moveAside : swapStep::removal) << message(swapped.error().cause);
    EXPECT_EQ(testing::readFileText(fresh / "index.html"), "v2");
    EXPECT_TRUE(pathExists(held));
    if (keepPrevious) {
      EXPECT_EQ(testing::readFileText(installed / "index.html"), "v1");
      EXPECT_EQ(testing::readFileText(installed / "assets/a.js"), "a1");
    }
  }
}

// Drive and share names past MAX_PATH take the long form, made absolute and normal; short ones
// and names already in a long or device form stay as they are.
TEST(WindowsFiles, LongNamesTakeTheLongForm) {
  std::wstring deep;
  for (int i = 0; i < 5; ++i) deep += L"\\" + std::wstring(60, L'a' + i);
  struct formCase {
    std::wstring given, expected;
  };
  const formCase cases[] = {
      {LR"(C:\Library\files\ab\cd)", LR"(C:\Library\files\ab\cd)"},
      {LR"(\\server\share\Library)", LR"(\\server\share\Library)"},
      {L"C:" + deep, LR"(\\?\C:)" + deep},
      {L"C:/x/../y" + deep, LR"(\\?\C:\y)" + deep},
      {LR"(\\server\share)" + deep, LR"(\\?\UNC\server\share)" + deep},
      {LR"(\\server\share\.\x\..)" + deep, LR"(\\?\UNC\server\share)" + deep},
      {LR"(\\?\C:)" + deep, LR"(\\?\C:)" + deep},
      {LR"(\\?\UNC\server\share)" + deep, LR"(\\?\UNC\server\share)" + deep},
      {LR"(\\.\pipe\x)", LR"(\\.\pipe\x)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apiPath(std::filesystem::path(c.given)), c.expected) << std::filesystem::path(c.given).string();
  // A relative name is taken from the current folder, whose own name can make it long.
  auto relative = apiPath(std::filesystem::path(deep.substr(1)));
  EXPECT_TRUE(relative.starts_with(LR"(\\?\)")) << std::filesystem::path(relative).string();
  EXPECT_TRUE(relative.ends_with(deep)) << std::filesystem::path(relative).string();
}

// Past MAX_PATH every operation of the store works: folders, temporaries and renames, listings,
// the checks of what is there, the sweep of leftovers and the removal of a whole tree.
TEST(WindowsFiles, EveryFileOperationReachesADeepTree) {
  testing::tempDir dir;
  const std::string segment = "Biblioth\xc3\xa8que-0123456789-abcdefghij";
  std::filesystem::path root = dir.path() / segment;
  while (root.native().size() < 280) root /= segment;
  const auto store = root / "files" / "ab";
  ASSERT_TRUE(writeAtomic(store / "cdef", "saved"));
  ASSERT_TRUE(writeAtomic(root / "portal-north.json", "{}"));
  ASSERT_TRUE(makeFolders(root / ".install-0123" / "assets"));
  EXPECT_GT((store / "cdef").native().size(), 300u);
  EXPECT_TRUE(pathExists(store / "cdef"));
  EXPECT_TRUE(isRegularFile(store / "cdef"));
  EXPECT_TRUE(isFolder(store));
  auto listed = listFolder(store);
  ASSERT_TRUE(listed) << message(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "cdef");
  EXPECT_EQ(savedPortals(root), (std::map<std::string, bool>{{"north", true}}));
  EXPECT_EQ(removeLeftovers(root), 1);
  EXPECT_FALSE(pathExists(root / ".install-0123"));
  ASSERT_TRUE(renameReplace(root / "files", root / ".files-cleared-1"));
  EXPECT_EQ(readFile(root / ".files-cleared-1" / "ab" / "cdef").value_or(""), "saved");
  auto removed = removeTree(root / ".files-cleared-1");
  EXPECT_TRUE(removed) << message(removed.error());
  EXPECT_FALSE(pathExists(root / ".files-cleared-1"));
  removed = removeTree(dir.path() / segment);
  EXPECT_TRUE(removed) << message(removed.error());
  EXPECT_FALSE(pathExists(dir.path() / segment));
}

// A clear that meets a saved file held for a moment still ends well; one held for long leaves
// only that file in the moved store, for the sweep, and the clear ends at once.
TEST(WindowsFiles, AClearMeetingAHeldFileEndsPromptly) {
  for (auto hold : {500ms, 4000ms}) {
    SCOPED_TRACE(std::to_string(hold.count()) + " ms");
    testing::tempDir dir;
    const auto root = dir.path();
    const auto held = makeTree(root);
    testing::writeFile(root / "full-edition.json", "{}");
    std::jthread holder = holdFor(held, hold, false);
    auto began = clock::now();
    auto cleared = control::removeSaved(root);
    auto took = clock::now() - began;
    EXPECT_LT(took, 3000ms);
    EXPECT_FALSE(pathExists(root / "full-edition.json"));
    if (!cleared) {
      // Where the system refuses to move a folder that holds an open file, the clear fails
      // with the store in place; nothing claims it is saved any more.
      EXPECT_EQ(hold, 4000ms) << message(cleared.error());
      EXPECT_TRUE(pathExists(root / "files"));
    } else {
      EXPECT_FALSE(pathExists(root / "files"));
    }
    holder.join();
    control::removeClearedStores(root);
    for (const auto& e : std::filesystem::directory_iterator(root))
      EXPECT_FALSE(e.path().filename().string().starts_with(".files-cleared-")) << e.path();
  }
}

TEST(WindowsProcess, VerbatimNamesBecomePlainOnes) {
  EXPECT_EQ(withoutVerbatimPrefix(LR"(\\?\UNC\server\share\Vorix\sollaran-vorix.exe)").native(),
            LR"(\\server\share\Vorix\sollaran-vorix.exe)");
  EXPECT_EQ(withoutVerbatimPrefix(LR"(\\?\C:\Vorix\sollaran-vorix.exe)").native(), LR"(C:\Vorix\sollaran-vorix.exe)");
  EXPECT_EQ(withoutVerbatimPrefix(LR"(D:\Vorix\sollaran-vorix.exe)").native(), LR"(D:\Vorix\sollaran-vorix.exe)");
  // The default storage folder beside a program on a share is on that share.
  auto beside =
      storageRoot((withoutVerbatimPrefix(LR"(\\?\UNC\server\share\Vorix\x.exe)").parent_path() / libraryFolderName).string());
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->native(), LR"(\\server\share\Vorix\Sollaran Vorix Library)");
}

// The console belongs to the shell that started the program: its code page must be the same
// after the program as before.
TEST(WindowsProcess, TheConsoleGetsItsCodePageBack) {
  if (!GetConsoleWindow() && !AllocConsole()) GTEST_SKIP() << "no console can be had here";
  const UINT before = 437;
  if (!SetConsoleOutputCP(before) || GetConsoleOutputCP() != before) GTEST_SKIP() << "this console keeps one code page";
  char name[] = "windows_platform_tests.exe";
  char* argv[] = {name, nullptr};
  arguments(1, argv);
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  restoreConsole();
  EXPECT_EQ(GetConsoleOutputCP(), before);
  restoreConsole();
  EXPECT_EQ(GetConsoleOutputCP(), before) << "a second call changes nothing";
}

// What Wine can show of the revocation setting: it is in the options the client sets and the
// library takes it with the Schannel backend. An unreachable revocation server itself is a test
// for Windows.
TEST(WindowsTls, RevocationIsCheckedBestEffortBySchannel) {
  EXPECT_TRUE(schannelSslOptions & CURLSSLOPT_REVOKE_BEST_EFFORT);
  EXPECT_FALSE(schannelSslOptions & CURLSSLOPT_NO_REVOKE) << "revocation is still checked";
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, schannelSslOptions), CURLE_OK);
  // An https proxy's connection is Schannel's too, and takes the same options.
  EXPECT_TRUE(info->features & CURL_VERSION_HTTPS_PROXY) << "this libcurl talks TLS to a proxy";
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, schannelSslOptions), CURLE_OK);
  curl_easy_cleanup(h);
}

}  // namespace
}  // namespace vorix::platform
