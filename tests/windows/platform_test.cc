// The Windows platform layer against the real API (under Wine in CI): UTF-8 names, long paths
// and their forms, renames, removals and tree removals that meet a file held open (shared for
// delete or not) or refuse for good, a clear and a folder swap that meet one, the executable's path,
// the console's code page, the TLS options, and the socket calls
// the server's immediate close and hang-up watch rely on.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "base/platform.h"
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

TEST(WindowsNames, NarrowPathsAreUtf8BothWays) {
  const std::string name = "Biblioth\xc3\xa8que \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x97\xba";
  std::filesystem::path p(name);
  EXPECT_EQ(p.native(), L"Biblioth\u00e8que \u65e5\u672c \U0001F5FA");
  EXPECT_EQ(p.string(), name);
  // Not UTF-8: refused, never read as some other code page.
  for (const char* bad : {"\xc0\xae", "\xff", "\xed\xa0\x80", "a\xe6\x97"})
    EXPECT_THROW(std::filesystem::path{std::string(bad)}, std::system_error) << bad;
}

TEST(WindowsNames, AStorageFolderWithAnyLettersAndPastMaxPath) {
  testing::tempDir dir;
  std::filesystem::path deep = dir.path();
  while (deep.native().size() < 300) deep /= "\xc3\xa9tag\xc3\xa8re-\xe6\x97\xa5\xe6\x9c\xac-0123456789";
  ASSERT_TRUE(makeFolders(deep));
  auto file = deep / "page.html";
  ASSERT_TRUE(writeAtomic(file, "first"));
  ASSERT_TRUE(writeAtomic(file, "second"));
  auto text = readFile(file);
  ASSERT_TRUE(text) << message(text.error());
  EXPECT_EQ(*text, "second");
  auto h = openForRead(file);
  ASSERT_TRUE(h);
  auto info = stat(*h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 6u);
  EXPECT_TRUE(info->regular);
  closeFile(*h);
  EXPECT_TRUE(removeFile(file));
  EXPECT_TRUE(removeFile(file)) << "a file that is not there is removed";
}

// Holds path open without delete sharing, as a scanner does, for hold.
std::jthread holdOpen(const std::filesystem::path& p, std::chrono::milliseconds hold, bool& opened) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  opened = h != INVALID_HANDLE_VALUE;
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
  auto holder = holdOpen(to, 2000ms, opened);
  ASSERT_TRUE(opened);
  auto began = clock::now();
  auto r = renameReplace(from, to);
  auto took = clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, errorKind::notPermitted) << message(r.error());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1900ms);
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

// A folder on a small file system of its own that run-wine-tests.sh mounts (it needs root), named
// by the variable; none when it is not set.
std::optional<std::filesystem::path> mountedFolder(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(std::string(value));
}

// What the program may still write there, and the failure when nothing more fits, told by the
// system's code whatever language its text is in.
TEST(WindowsDisk, FreeBytesShrinkAsAFileGrowsAndAFullDiskIsToldByItsCode) {
  auto folder = mountedFolder("VORIX_WINE_SMALL_DISK");
  if (!folder) GTEST_SKIP() << "VORIX_WINE_SMALL_DISK names no small file system (run-wine-tests.sh mounts one as root)";
  constexpr std::int64_t mib = 1024 * 1024;
  auto before = availableBytes(*folder);
  ASSERT_TRUE(before) << message(before.error());
  EXPECT_GT(*before, 3 * mib);
  EXPECT_LE(*before, 4 * mib);

  auto temp = createTempFile(*folder, "fill-");
  ASSERT_TRUE(temp) << message(temp.error());
  const std::string piece(static_cast<std::size_t>(mib), 'f');
  ASSERT_TRUE(writeAll(temp->handle, piece.data(), piece.size()));
  ASSERT_TRUE(syncFile(temp->handle));
  auto after = availableBytes(*folder);
  ASSERT_TRUE(after) << message(after.error());
  EXPECT_NEAR(static_cast<double>(*before - *after), static_cast<double>(mib), 64.0 * 1024);

  result<void> w;
  for (int i = 0; i < 8 && w; ++i) w = writeAll(temp->handle, piece.data(), piece.size());
  ASSERT_FALSE(w) << "four more MiB fitted on a 4 MiB file system";
  EXPECT_EQ(w.error().category, errorCategory::diskFull) << message(w.error());
  EXPECT_EQ(availableBytes(*folder).value_or(-1), 0);
  closeFile(temp->handle);
  EXPECT_TRUE(removeFile(temp->name));
  EXPECT_FALSE(availableBytes(*folder / "no such folder"));
}

TEST(WindowsDisk, AFolderThatCannotBeWrittenIsAPermissionFailure) {
  auto folder = mountedFolder("VORIX_WINE_READONLY_DISK");
  if (!folder) GTEST_SKIP() << "VORIX_WINE_READONLY_DISK names no read-only file system (run-wine-tests.sh mounts one as root)";
  auto temp = createTempFile(*folder, ".download-");
  ASSERT_FALSE(temp) << "a file was made on a read-only file system";
  EXPECT_EQ(temp.error().category, errorCategory::permission) << message(temp.error());
  auto written = writeAtomic(*folder / "page.html", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().category, errorCategory::permission) << message(written.error());
}

TEST(WindowsFiles, AFolderIsSwitchedByTwoRenamesNeverOverAnother) {
  testing::tempDir dir;
  auto installed = dir.path() / "frontend", update = dir.path() / ".frontend-update-x",
       previous = dir.path() / "frontend-previous";
  testing::writeFile(installed / "index.html", "v1");
  testing::writeFile(update / "index.html", "v2");
  EXPECT_FALSE(renameReplace(update, installed)) << "a folder is never replaced by a rename";
  ASSERT_TRUE(renameReplace(installed, previous));
  ASSERT_TRUE(renameReplace(update, installed));
  EXPECT_EQ(testing::readFileText(installed / "index.html"), "v2");
  EXPECT_EQ(testing::readFileText(previous / "index.html"), "v1");
}

// Holds p open from another thread for hold; deleteShared lets others delete it meanwhile, which
// leaves its name in place, "delete pending", until the handle closes.
std::jthread holdFor(const std::filesystem::path& p, std::chrono::milliseconds hold, bool deleteShared) {
  HANDLE h = CreateFileW(apiPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ | (deleteShared ? FILE_SHARE_DELETE : 0),
                         nullptr, OPEN_EXISTING, 0, nullptr);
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
    EXPECT_EQ(swapped.error().step, keepPrevious ? swapStep::moveAside : swapStep::removal)
        << message(swapped.error().cause);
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
  for (const auto& c : cases) EXPECT_EQ(apiPath(std::filesystem::path(c.given)), c.expected) << std::filesystem::path(c.given).string();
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

TEST(WindowsProcess, ExecutablePathNamesThisProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "windows_platform_tests.exe");
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

TEST(WindowsProcess, VerbatimNamesBecomePlainOnes) {
  EXPECT_EQ(withoutVerbatimPrefix(LR"(\\?\UNC\server\share\Vorix\sollaran-vorix.exe)").native(),
            LR"(\\server\share\Vorix\sollaran-vorix.exe)");
  EXPECT_EQ(withoutVerbatimPrefix(LR"(\\?\C:\Vorix\sollaran-vorix.exe)").native(), LR"(C:\Vorix\sollaran-vorix.exe)");
  EXPECT_EQ(withoutVerbatimPrefix(LR"(D:\Vorix\sollaran-vorix.exe)").native(), LR"(D:\Vorix\sollaran-vorix.exe)");
  // The default storage folder beside a program on a share is on that share.
  auto beside = storageRoot((withoutVerbatimPrefix(LR"(\\?\UNC\server\share\Vorix\x.exe)").parent_path() /
                             libraryFolderName).string());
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

struct socketPair {
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  socketPair() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 4);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(listener, nullptr, nullptr);
  }
  ~socketPair() {
    for (SOCKET s : {listener, client, server})
      if (s != INVALID_SOCKET) closesocket(s);
  }
};

TEST(WindowsSockets, APeerThatHangsUpIsNoticedAndOneThatWaitsIsNot) {
  socketPair p;
  ASSERT_NE(p.server, INVALID_SOCKET);
  auto waiting = waitPeerClosed(static_cast<std::intptr_t>(p.server), 100);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  closesocket(p.client);
  p.client = INVALID_SOCKET;
  auto closed = waitPeerClosed(static_cast<std::intptr_t>(p.server), 2000);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
}

TEST(WindowsSockets, AbortWakesABlockedReceiveAndAcceptAndKeepsTheHandles) {
  socketPair p;
  ASSERT_NE(p.server, INVALID_SOCKET);
  std::atomic<bool> recvDone{false}, acceptDone{false};
  std::jthread reader([&] {
    char c;
    recv(p.server, &c, 1, 0);
    recvDone = true;
  });
  std::jthread acceptor([&] {
    SOCKET s = accept(p.listener, nullptr, nullptr);
    if (s != INVALID_SOCKET) closesocket(s);
    acceptDone = true;
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(recvDone);
  abortSocket(static_cast<std::intptr_t>(p.server));
  abortSocket(static_cast<std::intptr_t>(p.listener));
  for (int i = 0; i < 100 && !(recvDone && acceptDone); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(recvDone);
  EXPECT_TRUE(acceptDone);
  // Still sockets: closing them is their owner's one closesocket each.
  int type = 0, len = sizeof type;
  EXPECT_EQ(getsockopt(p.server, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(getsockopt(p.listener, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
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

TEST(WindowsTypes, RegisteredTypesReplaceTheTable) {
  EXPECT_TRUE(registeredTypesOverride());
  EXPECT_FALSE(registeredContentType(".no-such-extension-here"));
}

}  // namespace
}  // namespace vorix::platform
