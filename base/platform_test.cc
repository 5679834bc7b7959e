// What any platform must do for the program, on this system's file system and sockets (run on
// Linux and, cross-built, under Wine): kinds and listings, tree removal, renames and the atomic
// write made of them, names past MAX_PATH, final paths, free bytes and a full or read-only disk,
// the executable's path, the temporary folder, registered types, and the socket calls the
// server's immediate close and hang-up watch rely on.
#include "base/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorix::platform {
namespace {

// Each test sets up its own folder or connection, calls the platform layer and checks both the
// result and the error it carries. The storage tests share two helpers: writeThroughTemp chains
// the temporary-file calls into one replacing write, and readWhole reads the outcome back through
// readAt. The disk tests need a file system of known size or one that refuses writes, which
// smallDisk supplies or explains the lack of, and then they skip. The socket tests use a
// socketPair, whose two ends live in one process, so one side can be closed or aborted while the
// other is watched.
TEST(PlatformFiles, KindsAndListings) {
  testing::tempDir dir;
  const path root = dir.path();
  testing::writeFile(root / "page.html", "x");
  testing::writeFile(root / "sub" / "inside", "y");
  EXPECT_TRUE(isRegularFile(root / "page.html"));
  EXPECT_FALSE(isFolder(root / "page.html"));
  EXPECT_TRUE(isFolder(root / "sub"));
  EXPECT_FALSE(isRegularFile(root / "sub"));
  // Three ways of being absent: no such name, a missing parent, and a regular file standing where
  // a folder should be. The system may report the last with a different code, yet the answer must
  // still be a plain no.
  for (const char* missing : {"none", "none/deeper", "page.html/under-a-file"}) {
    EXPECT_FALSE(pathExists(root / missing)) << missing;
    EXPECT_FALSE(isRegularFile(root / missing)) << missing;
    EXPECT_FALSE(isFolder(root / missing)) << missing;
  }

  auto listed = listFolder(root);
  // The streamed message is evaluated only when the assertion fails, so error() is never asked of
  // a result that holds a value.
  ASSERT_TRUE(listed) << message(listed.error());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *listed) got.emplace_back(e.name, e.folder);
  // The file system lists names in no promised order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"page.html", false}, {"sub", true}}));
  auto none = listFolder(root / "none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(isNotFound(none.error())) << message(none.error());
}

TEST(PlatformFiles, ATreeGoesWholeAndNothingIsNoFailure) {
  testing::tempDir dir;
  const path tree = dir.path() / ".files-cleared-x";
  // Spreads 50 files over seven folders, 0 to 6: file 8 lands in files/1/8. The removal thus has
  // to empty several levels before the top folder can go.
  for (int i = 0; i < 50; ++i) testing::writeFile(tree / "files" / std::to_string(i % 7) / std::to_string(i), "z");
  testing::writeFile(dir.path() / "beside", "kept");
  auto removed = removeTree(tree);
  EXPECT_TRUE(removed) << message(removed.error());
  EXPECT_FALSE(pathExists(tree));
  EXPECT_TRUE(removeTree(tree)) << "a tree that is not there";
  EXPECT_TRUE(removeTree(dir.path() / "beside")) << "a single file is a tree too";
  EXPECT_FALSE(pathExists(dir.path() / "beside"));
}

#ifndef _WIN32
// A link inside a tree being removed goes itself; what it points to stays.
TEST(PlatformFiles, ALinkInATreeIsRemovedNeverFollowed) {
  testing::tempDir dir;
  const path tree = dir.path() / "tree", elsewhere = dir.path() / "elsewhere";
  testing::writeFile(elsewhere / "precious", "keep");
  testing::writeFile(tree / "a", "x");
  // A removal that went through this link would delete precious, which the last check would show.
  std::filesystem::create_directory_symlink(elsewhere, tree / "folder-link");
  std::filesystem::create_symlink(elsewhere / "precious", tree / "file-link");
  EXPECT_TRUE(pathExists(tree / "folder-link"));
  EXPECT_TRUE(isFolder(tree / "folder-link")) << "followed when examined";
  auto listed = listFolder(tree);
  ASSERT_TRUE(listed);
  // isFolder follows a link but a listing does not, so a caller that descends wherever e.folder is
  // set stays inside the tree.
  for (const auto& e : *listed) EXPECT_EQ(e.folder, false) << e.name << " is no folder to look into";
  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(pathExists(tree));
  EXPECT_EQ(testing::readFileText(elsewhere / "precious"), "keep");
}
#endif

// The platform layer's atomic write as the store uses it: a temporary beside the file, written,
// flushed, closed and renamed over it.
result<void> writeThroughTemp(const path& p, const std::string& text) {
  // Made in the target's own folder because a rename can replace a file in one step only within
  // one file system.
  auto temp = createTempFile(p.parent_path(), ".tmp-");
  if (!temp) return std::unexpected(temp.error());
  auto written = writeAll(temp->handle, text.data(), text.size());
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  if (written) written = syncFile(temp->handle);
  // Closed whether or not the write succeeded, so a failure leaks no handle.
  auto closed = closeFile(temp->handle);
  // The first failure is the one reported; a close error counts only when all went well before it.
  if (written && !closed) written = closed;
  if (written) written = renameReplace(temp->name, p);
  // Also covers a failed rename. The removal's own result is dropped so that the caller gets the
  // error that caused it.
  if (!written) removeFile(temp->name);
  return written;
}

// The whole file through the platform layer; an error when it cannot be opened or read.
result<std::string> readWhole(const path& p) {
  auto h = openForRead(p);
  if (!h) return std::unexpected(h.error());
  closeAtExit closer{*h};
  std::string out;
  char buf[4096];
  for (;;) {
    // What has been collected so far is also the next offset, so short reads need no special care.
    // With full reads, a 5000-byte file takes 4096 bytes at 0, 904 at 4096, and nothing at 5000,
    // which ends the loop.
    auto n = readAt(*h, out.size(), buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(PlatformFiles, AStorageFolderWithAnyLettersAndPastMaxPath) {
  testing::tempDir dir;
  path deep = dir.path();
  // The size is in bytes on Linux and in UTF-16 units on Windows, so each pass adds 28 or 22 with
  // the separator. Either way the loop ends beyond Windows' MAX_PATH of 260.
  while (deep.native().size() < 300) {
    deep /= "\xc3\xa9tag\xc3\xa8re-\xe6\x97\xa5\xe6\x9c\xac-0123456789";
    ASSERT_TRUE(makeFolder(deep));
  }
  auto file = deep / "page.html";
  ASSERT_TRUE(writeThroughTemp(file, "first"));
  // The second write meets an existing file, so it checks replacement and not just creation.
  ASSERT_TRUE(writeThroughTemp(file, "second"));
  auto text = readWhole(file);
  ASSERT_TRUE(text) << message(text.error());
  EXPECT_EQ(*text, "second");
  auto listed = listFolder(deep);
  ASSERT_TRUE(listed) << message(listed.error());
  ASSERT_EQ(listed->size(), 1u) << "the temporaries went with their renames";
  EXPECT_EQ((*listed)[0].name, "page.html");
  auto h = openForRead(file);
  ASSERT_TRUE(h);
  auto info = stat(*h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 6u);
  EXPECT_TRUE(info->regular);
  // Closed before the removals: on Windows a deleted file can keep its name while a handle is
  // open, and the second removeFile could then wait and fail.
  closeFile(*h);
  EXPECT_TRUE(removeFile(file));
  EXPECT_TRUE(removeFile(file)) << "a file that is not there is removed";
}

TEST(PlatformFiles, AFolderIsSwitchedByTwoRenamesNeverOverAnother) {
  testing::tempDir dir;
  auto installed = dir.path() / "frontend", update = dir.path() / ".frontend-update-x",
       previous = dir.path() / "frontend-previous";
  testing::writeFile(installed / "index.html", "v1");
  testing::writeFile(update / "index.html", "v2");
  // Both folders must survive the refusal, since the two renames below start from them. On Windows
  // the denial is reported at once, because a target that is a folder does not count as briefly
  // busy.
  EXPECT_FALSE(renameReplace(update, installed)) << "a folder is never replaced by a rename";
  // Frees the name first; until the next rename, nothing is called frontend.
  ASSERT_TRUE(renameReplace(installed, previous));
  ASSERT_TRUE(renameReplace(update, installed));
  EXPECT_EQ(testing::readFileText(installed / "index.html"), "v2");
  EXPECT_EQ(testing::readFileText(previous / "index.html"), "v1");
}

// An existing file or folder named as it is on the disk keeps that name.
TEST(PlatformFiles, TheFinalPathOfANameAsStoredIsThatName) {
  testing::tempDir dir;
  // The temporary folder may itself be reached through a link or a short name, so it is resolved
  // first and only the names added below are under test.
  auto base = finalPath(dir.path());
  ASSERT_TRUE(base) << message(base.error());
  const path folder = *base / "Library Folder \xc3\xa9t\xc3\xa9 long name";
  testing::writeFile(folder / "Page.HTML", "x");
  for (const auto& p : {folder, folder / "Page.HTML"}) {
    auto named = finalPath(p);
    ASSERT_TRUE(named) << message(named.error());
    // Compared as native strings, because path equality would overlook differences such as doubled
    // separators.
    EXPECT_EQ(named->native(), p.native());
  }
}

// A small file system of its own for the disk tests, or nothing (the test then skips with why).
// On Windows run-wine-tests.sh mounts it (it needs root) and names it by the variable; elsewhere
// the test mounts a tmpfs itself, which also needs root.
struct smallDisk {
  // Exactly one of folder and whyNot is filled by the constructor.
  std::optional<path> folder;
  std::string whyNot;
#ifndef _WIN32
  bool mounted = false;
#endif
  // On Windows only variable matters, and the size and read-only state are those of the disk it
  // names; elsewhere only dir, size and readOnly are used.
  smallDisk(const testing::tempDir& dir, const char* variable, const char* size, bool readOnly) {
#ifdef _WIN32
    (void)dir;
    (void)size;
    (void)readOnly;
    const char* value = std::getenv(variable);
    if (value && *value) folder = path(std::string(value));
    else whyNot = std::string(variable) + " names no small file system (run-wine-tests.sh mounts one as root)";
#else
    (void)variable;
    const path at = dir.path() / "disk";
    std::filesystem::create_directories(at);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
      whyNot = "cannot mount a tmpfs at " + at.string() + " (" + std::strerror(errno) + "); it needs root";
      return;
    }
    mounted = true;
    folder = at;
#endif
  }
  ~smallDisk() {
#ifndef _WIN32
    // Detaching works even if a failed assertion left a file open there. A smallDisk must be
    // declared after its tempDir, so that it is destroyed first and the folder is no longer a
    // mount point when the tempDir goes.
    if (mounted) ::umount2(folder->c_str(), MNT_DETACH);
#endif
  }
  // A copy would unmount the same folder a second time.
  smallDisk(const smallDisk&) = delete;
  smallDisk& operator=(const smallDisk&) = delete;
};

// What the program may still write there, and the failure when nothing more fits, told by the
// system's code whatever language its text is in.
TEST(PlatformDisk, FreeBytesShrinkAsAFileGrowsAndAFullDiskIsToldByItsCode) {
  testing::tempDir dir;
  smallDisk disk(dir, "VORIX_WINE_SMALL_DISK", "4m", false);
  if (!disk.folder) GTEST_SKIP() << disk.whyNot;
  const path& folder = *disk.folder;
  constexpr std::int64_t mib = 1024 * 1024;
  auto before = availableBytes(folder);
  ASSERT_TRUE(before) << message(before.error());
  EXPECT_GT(*before, 3 * mib);
  EXPECT_LE(*before, 4 * mib);

  auto temp = createTempFile(folder, "fill-");
  ASSERT_TRUE(temp) << message(temp.error());
  const std::string piece(static_cast<std::size_t>(mib), 'f');
  ASSERT_TRUE(writeAll(temp->handle, piece.data(), piece.size()));
  // Space may be allocated only when data is flushed, so the free bytes are measured after this.
  ASSERT_TRUE(syncFile(temp->handle));
  auto after = availableBytes(folder);
  ASSERT_TRUE(after) << message(after.error());
  // One MiB is 1,048,576 bytes; the 64 KiB of slack allows for the file system's own bookkeeping.
  EXPECT_NEAR(static_cast<double>(*before - *after), static_cast<double>(mib), 64.0 * 1024);

  result<void> w;
  // Starts as success and stops at the first failure. With one MiB already written, at most three
  // of these eight pieces can fit.
  for (int i = 0; i < 8 && w; ++i) w = writeAll(temp->handle, piece.data(), piece.size());
  ASSERT_FALSE(w) << "four more MiB fitted on a 4 MiB file system";
  EXPECT_EQ(w.error().category, errorCategory::diskFull) << message(w.error());
  // The -1 keeps a failed query from passing for a full disk.
  EXPECT_EQ(availableBytes(folder).value_or(-1), 0);
  closeFile(temp->handle);
  EXPECT_TRUE(removeFile(temp->name));
  EXPECT_FALSE(availableBytes(folder / "no such folder"));
}

TEST(PlatformDisk, AFolderThatCannotBeWrittenIsAPermissionFailure) {
  testing::tempDir dir;
  smallDisk disk(dir, "VORIX_WINE_READONLY_DISK", "1m", true);
  if (!disk.folder) GTEST_SKIP() << disk.whyNot;
  auto temp = createTempFile(*disk.folder, ".download-");
  ASSERT_FALSE(temp) << "a file was made on a read-only file system";
  EXPECT_EQ(temp.error().category, errorCategory::permission) << message(temp.error());
  // The error must come through the helper unchanged: it fails at creating the temporary, before
  // there is anything to clean up.
  auto written = writeThroughTemp(*disk.folder / "page.html", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().category, errorCategory::permission) << message(written.error());
}

TEST(PlatformProcess, ExecutablePathNamesThisProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), "base_tests.exe");
#else
  EXPECT_EQ(exe->filename(), "base_tests");
#endif
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

// Only Windows runs programs from its temporary folder as a matter of course (a zip's contents).
TEST(PlatformProcess, TheTemporaryFolderIsNamedWhereProgramsRunFromIt) {
  auto temp = userTemporaryFolder();
#ifdef _WIN32
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->is_absolute()) << *temp;
  // There must be something below the root, so a bare drive root does not qualify.
  EXPECT_TRUE(temp->has_relative_path()) << *temp;
  // The system may give this folder by a short name or with a trailing separator, so it is
  // resolved the same way before comparing.
  auto named = finalPath(std::filesystem::temp_directory_path());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->native(), temp->native());
#else
  EXPECT_FALSE(temp);
#endif
}

TEST(PlatformTypes, RegisteredTypesReplaceTheTableOnWindowsOnly) {
#ifdef _WIN32
  EXPECT_TRUE(registeredTypesOverride());
#else
  EXPECT_FALSE(registeredTypesOverride());
#endif
  EXPECT_FALSE(registeredContentType(".no-such-extension-here"));
}

#ifdef _WIN32
using nativeSocket = SOCKET;
// SOCKET is unsigned, so failure is tested against this constant and never as a negative number.
constexpr nativeSocket noSocket = INVALID_SOCKET;
void closeSocket(nativeSocket s) { closesocket(s); }
#else
using nativeSocket = int;
constexpr nativeSocket noSocket = -1;
void closeSocket(nativeSocket s) { ::close(s); }
#endif

// A listener on loopback and one connection to it, both ends.
struct socketPair {
  nativeSocket listener = noSocket, client = noSocket, server = noSocket;
  socketPair() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one; getsockname then writes it into a
    // for the connect below.
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 4);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Completes before accept is called, because the system finishes the handshake for a listening
    // socket. That is why one thread can make both ends.
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(listener, nullptr, nullptr);
  }
  ~socketPair() {
    for (nativeSocket s : {listener, client, server})
      if (s != noSocket) closeSocket(s);
  }
};

TEST(PlatformSockets, APeerThatHangsUpIsNoticedAndOneThatWaitsIsNot) {
  socketPair p;
  ASSERT_NE(p.server, noSocket);
  auto waiting = waitPeerClosed(static_cast<std::intptr_t>(p.server), 100);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  closeSocket(p.client);
  // Keeps the destructor from closing it again, when the number might already belong to another
  // socket.
  p.client = noSocket;
  // The timeout is an upper limit; the close should end the wait early.
  auto closed = waitPeerClosed(static_cast<std::intptr_t>(p.server), 2000);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
}

TEST(PlatformSockets, AbortWakesABlockedReceiveAndAcceptAndKeepsTheHandles) {
  using namespace std::chrono_literals;
  socketPair p;
  ASSERT_NE(p.server, noSocket);
  std::atomic<bool> recvDone{false}, acceptDone{false};
  // Both threads are declared after the sockets and flags they use, so they are joined before
  // those are destroyed.
  std::jthread reader([&] {
    char c;
    recv(p.server, &c, 1, 0);
    recvDone = true;
  });
  std::jthread acceptor([&] {
    nativeSocket s = accept(p.listener, nullptr, nullptr);
    if (s != noSocket) closeSocket(s);
    acceptDone = true;
  });
  // Gives both threads time to block inside their calls; an abort that came earlier would not test
  // the waking.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(recvDone);
  abortSocket(static_cast<std::intptr_t>(p.server));
  abortSocket(static_cast<std::intptr_t>(p.listener));
  // Waits at most 100 times 20 ms, two seconds, and stops as soon as both calls have returned.
  for (int i = 0; i < 100 && !(recvDone && acceptDone); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(recvDone);
  EXPECT_TRUE(acceptDone);
  // Still sockets: closing them is their owner's one close each.
  int type = 0;
  socklen_t len = sizeof type;
  // The query fails on a closed handle, so a zero shows that abortSocket left it open for the
  // destructor of p.
  EXPECT_EQ(getsockopt(p.server, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(getsockopt(p.listener, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
}

}  // namespace
}  // namespace vorix::platform
