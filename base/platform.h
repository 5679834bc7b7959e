#pragma once
// The operating system behind one interface: files, sockets, processes, the console and shared
// libraries. The rest of the program reaches the OS through these functions (or through the C++
// standard library, Asio, libcurl, libzip and OpenSSL, which are portable themselves; every
// opening, examining, listing, renaming and removing of a file or folder comes here, since only
// these take Windows' long names and wait out files held open), except in
// a few places that are about a library's or a format's own difference between the systems and
// say so where they are: base/sha256.cc (the system's hash provider on Windows),
// store/paths.cc (Windows file-name rules), app/options.cc (Windows share and "\\?\" paths),
// transfer/http_client.cc (the sockets curl hands over) and transfer/tls_options.h (Schannel's
// options), and web/server.cc (accept errors only Linux reports).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorix::platform {

using path = std::filesystem::path;

// The program's arguments (without its own name) as UTF-8. On Windows they are read from the
// UTF-16 command line, and the console is told to show UTF-8 output until restoreConsole.
// Call once at start.
std::vector<std::string> arguments(int argc, char** argv);
// Gives the console back the output code page it had before arguments (Windows; nothing
// elsewhere). Call before the process ends; Ctrl+C and closing the console window do it too.
void restoreConsole();

// Makes a write to a connection the peer has closed an error instead of a signal that ends the
// process (a browser may go away in the middle of any reply). Call once at start.
void ignoreBrokenPipe();

// The running executable's absolute path.
result<path> executablePath();
#ifdef _WIN32
// A name the system gave with the "\\?\" prefix ("\\?\C:\x", "\\?\UNC\server\share\x") in
// its plain form ("C:\x", "\\server\share\x"); other names as they are.
path withoutVerbatimPrefix(std::wstring_view name);
// The name every file operation gives the API for p: a name near or past MAX_PATH (260) takes
// the long form, "\\?\C:\..." or "\\?\UNC\server\share\...", made absolute and normalised
// first (the long form turns off the API's own clean-up); shorter names stay as they are.
std::wstring apiPath(const path& p);
#endif

// The local calendar time of t.
std::tm localTime(std::time_t t);

// Asks the OS to open url in the user's default browser; does not wait for the browser.
// Fails only when the opener cannot be started.
result<void> openBrowser(const std::string& url);

// The content type the system registers for an extension (".woff2", lower case), if any.
std::optional<std::string> registeredContentType(std::string_view extension);
// Whether the system's registered types replace the program's own table (true on Windows);
// elsewhere they only fill gaps.
bool registeredTypesOverride();

// A native file handle, owned by whoever holds it; closeFile releases it.
struct fileHandle {
#ifdef _WIN32
  void* native = nullptr;
#else
  int native = -1;
#endif
  bool valid() const;
};

struct fileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the Unix epoch
  bool regular = false;
  // Tells one file from another at the same path: a replacement by rename gives a new file.
  std::uint64_t device = 0, inode = 0;
  std::int64_t modifiedNanos = 0;
};

// A new file named prefix + a unique random suffix in folder, readable and writable by its
// owner only.
struct tempFile {
  fileHandle handle;
  path name;
};
result<tempFile> createTempFile(const path& folder, std::string_view prefix);
// Creates one folder with permission bits 0755 (less the process's umask); success when a
// folder is already there.
result<void> makeFolder(const path& p);
// A new folder named prefix + a unique random suffix in folder.
result<path> createTempFolder(const path& folder, std::string_view prefix);

result<fileHandle> openForRead(const path& p);
// Opens p for reading and writing, creating it (owner-only permissions) when it is missing; an
// existing file keeps its bytes. Writes start at its beginning until truncateFile moves them.
result<fileHandle> openForUpdate(const path& p);
// Cuts the file (or extends it with zeros) to size bytes; the next writeAll goes to its end.
result<void> truncateFile(fileHandle h, std::uint64_t size);
result<fileInfo> stat(fileHandle h);
// Reads up to size bytes at offset; 0 at the end of the file.
result<std::size_t> readAt(fileHandle h, std::uint64_t offset, char* buf, std::size_t size);
result<void> writeAll(fileHandle h, const char* data, std::size_t size);
// Flushes the file's data to stable storage.
result<void> syncFile(fileHandle h);
result<void> closeFile(fileHandle& h);
// Closes h when the scope ends, on every way out; closing it earlier as well is fine.
struct closeAtExit {
  fileHandle& h;
  ~closeAtExit() { closeFile(h); }
};
// Renames from over to, replacing a file that is there (never a folder). On Windows the rename
// is written through to the disk, and a rename or removal refused as "access denied" or as a
// sharing violation (a scanner holding the file for a moment) is tried again for about a
// second before the error is returned.
result<void> renameReplace(const path& from, const path& to);
// Removes a file; success when there is none. On Windows retried as renameReplace is.
result<void> removeFile(const path& p);
// Removes p with everything under it; a symbolic link or junction is removed, never followed.
// Success when nothing is there. Every entry is tried, and the first failure is returned only
// after everything else that could go is gone. On Windows a sharing violation, an "access
// denied" that can pass and a folder still holding a name being deleted are tried again for
// about a second in all, for the whole tree; after that each entry gets one attempt, so a file
// held open for long (or one the system is still deleting) ends the removal with its error
// instead of keeping it waiting.
result<void> removeTree(const path& p);

// Whether anything is at p (a symbolic link is something, whatever it points to).
bool pathExists(const path& p);
// Whether p names a regular file, or a folder; symbolic links followed. A path that cannot be
// examined is neither.
bool isRegularFile(const path& p);
bool isFolder(const path& p);
// One name in a folder.
struct folderEntry {
  std::string name;     // UTF-8, without the folder
  bool folder = false;  // a folder to look into: a link to a folder is not one
};
// The names in folder but "." and "..", in the system's order. An error when it cannot be
// listed (notFound when it is missing).
result<std::vector<folderEntry>> listFolder(const path& folder);

// Waits until the socket has data to read (or its peer closed it). timeoutMs < 0 waits without
// limit. Returns false on time-out.
result<bool> waitReadable(std::intptr_t socket, int timeoutMs);
// Waits until the socket has room for at least one byte to send (or is closed or broken, which
// the next send reports). timeoutMs < 0 waits without limit. Returns false on time-out.
result<bool> waitWritable(std::intptr_t socket, int timeoutMs);
// Waits up to timeoutMs for the peer to close or reset the connection; data waiting to be read
// does not count. Returns whether it did; an error when the handle is no longer a socket.
result<bool> waitPeerClosed(std::intptr_t socket, int timeoutMs);
// Whether listeners should set SO_REUSEADDR: on Linux it only skips TIME_WAIT; on Windows it
// would let a second program take a port that is in use, which the hand-off depends on.
bool listenerReuseAddress();

// Raises the process's soft limit of open descriptors to its hard limit and returns the limit
// now in force; 0 where the system has no such per-process limit on sockets.
std::size_t raiseDescriptorLimit();

// Keeps the memory allocator from holding on to what the program freed: with a thread per
// connection, glibc's allocator makes a pool (arena) per concurrently allocating thread, up to
// eight per core, and memory freed in one stays in it. Bounds the pools to a few and has large
// blocks mapped and unmapped on their own. Nothing where the allocator has no such pools
// (Windows). Call once at start, before any other thread runs.
void boundAllocator();
// Gives the allocator's free memory back to the system where it holds on to it (glibc; nothing
// elsewhere), once, about a second after the last call: threads that have just finished return
// what they cached only as they exit. Returns at once. Costs a walk over the free memory: call
// it when a burst has ended, not per request.
void releaseFreeMemorySoon();

// A shared library opened while the program runs, for a dependency that most starts do not need
// (loading a library with many dependencies of its own costs milliseconds at every start).
struct sharedLibrary {
  void* native = nullptr;
};
// Opens the library by its file name ("libcurl.so.4"), searched for as the system's loader does.
result<sharedLibrary> openLibrary(const std::string& name);
// The address of an exported function or object; nullptr when the library has none by that name.
void* librarySymbol(sharedLibrary lib, const char* name);

// Socket helpers for the HTTP server's immediate close. Takes the native socket handle.
// Ends every blocked accept/recv/send on the socket at once; the handle stays open.
void abortSocket(std::intptr_t socket);
// Makes a later close drop unsent data instead of lingering.
void setLingerZero(std::intptr_t socket);
// Copies size bytes of the file from offset straight to the socket (sendfile where the OS has
// it); returns the bytes sent, which may be fewer, and 0 when a non-blocking socket has no room
// for any now. An error if the OS has no such call or the file ends before offset + size.
result<std::size_t> sendFile(std::intptr_t socket, fileHandle file, std::uint64_t offset, std::size_t size);

// Names as the file system has them, and the command line as the system handed it over.

// The name the file system has for an existing file or folder p: on Windows its final path,
// every name as stored on the disk (letter case, long names for 8.3 short ones; links and
// substituted drives resolved), without the "\\?\" prefix ("\\?\Volume{...}\" kept for a
// volume without a drive letter). Elsewhere p as given, without asking: names there are
// compared byte for byte by the file system itself.
result<path> finalPath(const path& p);

// The whole command line as UTF-8, program name included, where a program gets one line and
// splits it itself (Windows); nullopt where it gets its arguments already split.
std::optional<std::string> commandLine();

// The user's folder for temporary files as finalPath names it, where programs are run from
// there as a matter of course (Windows runs a program opened inside a zip from a copy in it);
// nullopt elsewhere or when it cannot be found.
std::optional<path> userTemporaryFolder();

// Ends the process at once with status, from any thread. Standard output and error are flushed
// and the console is restored (restoreConsole); nothing else runs: no static destructors, no
// atexit handlers, no library or thread-local clean-up (on Windows no DLL detach either), since
// other threads may still be using what those would tear down. On Windows, Ctrl+C, Ctrl+Break and
// closing the console end the program this way too, with the system's status for them.
[[noreturn]] void endProcess(int status);

// A second handle to the same open file (same position and sharing), owned by the caller: it
// stays usable after h is closed, and after the file is renamed, moved with its folder or removed.
result<fileHandle> duplicateHandle(fileHandle h);

// The bytes the program may still write on the drive that holds folder: those available to
// this user (what df shows as available; a quota on Windows counts), never more than INT64_MAX.
result<std::int64_t> availableBytes(const path& folder);
#ifdef _WIN32
// The category of a Windows system error code (a full disk or quota, access refused).
errorCategory categoryOfSystemCode(unsigned long code);
#endif

}  // namespace vorix::platform
