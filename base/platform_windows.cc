// Windows implementation of the platform layer (built by scripts/build-windows.sh).
//
// Text inside the program is UTF-8, paths included; the Windows API is called with UTF-16.
// std::filesystem::path on mingw-w64 converts narrow strings through the C library's "C"
// locale, byte by byte, which mangles every non-ASCII name. The definitions of
// std::codecvt<wchar_t, char, mbstate_t> at the end of this file replace libstdc++'s (the
// program links statically), so every narrow <-> wide conversion in the process is UTF-8 <->
// UTF-16 and a path built from a UTF-8 string names the right file.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "base/sha256.h"

namespace vorix::platform {
namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) to UTF-16. Stops at
// an invalid or incomplete sequence; returns the bytes consumed.
struct utf8Step {
  enum { ok, invalid, incomplete } status;
  char32_t cp;
  std::size_t length;
};

utf8Step decodeUtf8(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return {utf8Step::ok, c, 1};
  std::size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return {utf8Step::invalid, 0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    if (p + i >= end) return {utf8Step::incomplete, 0, 0};
    if ((p[i] & 0xC0) != 0x80) return {utf8Step::invalid, 0, 0};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {utf8Step::invalid, 0, 0};
  return {utf8Step::ok, cp, n};
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

error lastError(const std::string& what, DWORD code = GetLastError()) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg;
  if (text) {
    msg = narrow(text);
    LocalFree(text);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.' || msg.back() == ' '))
      msg.pop_back();
  }
  if (msg.empty()) msg = "error " + std::to_string(code);
  error e = failure(what + ": " + msg);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.kind = errorKind::notFound;
  if (code == ERROR_ACCESS_DENIED) e.kind = errorKind::notPermitted;
  e.category = categoryOfSystemCode(code);
  return e;
}

// Whether "access denied" for name can pass: a file a scanner holds or one being deleted gives
// it for a moment, a read-only file or a folder every time.
bool deniedForAMoment(const std::wstring& name) {
  DWORD attrs = GetFileAttributesW(name.c_str());
  return attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Whether a rename or removal that failed with code may succeed in a moment: a virus scanner,
// an indexer or a backup tool opens a new file for a fraction of a second, and a file being
// deleted keeps its name until its last handle closes. "access denied" only while
// transientDenial() says its cause can pass.
template <typename check>
bool busyForAMoment(DWORD code, check transientDenial) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         (code == ERROR_ACCESS_DENIED && transientDenial());
}

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// How long a rename or removal waits out what holds its file before the error is reported.
constexpr ULONGLONG busyWaitMs = 1000;

ULONGLONG busyDeadline() { return GetTickCount64() + busyWaitMs; }

// Tries attempt again, waiting a little longer each time, while mayPass(its error code) and the
// deadline has not come; once it has, one attempt is all. Returns the last error code, 0 on
// success.
template <typename step, typename check>
DWORD retryWhileBusy(step attempt, check mayPass, ULONGLONG deadline) {
  for (DWORD waitMs = 10;; waitMs = std::min<DWORD>(waitMs * 2, 250)) {
    if (attempt()) return 0;
    DWORD code = GetLastError();
    ULONGLONG now = GetTickCount64();
    if (!mayPass(code) || now >= deadline) return code;
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(waitMs, deadline - now)));
  }
}

// One removal of a file, or of an empty folder (or a link to one). A read-only flag refuses it
// with the same code as a file held open: the flag is cleared and the code kept, so the next
// attempt succeeds.
bool removeOnce(const std::wstring& name, bool folder) {
  if (folder ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(name.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

std::string randomSuffix() {
  unsigned char bytes[8];
  if (!secureRandom(bytes, sizeof bytes)) {
    // Uniqueness, not secrecy, is what matters here; CREATE_NEW catches a collision.
    static std::atomic<unsigned long long> n{0};
    unsigned long long v = (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^ ++n;
    return toHex(&v, sizeof v);
  }
  return toHex(bytes, sizeof bytes);
}

}  // namespace

namespace {
// The console's output code page before the program changed it; 0 when it was not changed.
std::atomic<UINT> consoleCodePageBefore{0};

// The system's own handler would call ExitProcess, which runs the libraries' clean-up (DLL
// detach, thread-local destructors) and the C runtime's, beside threads that still serve.
BOOL WINAPI onConsoleEvent(DWORD) { endProcess(static_cast<int>(STATUS_CONTROL_C_EXIT)); }
}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  // The console shows what the program prints (paths with any letters) as UTF-8. The console
  // belongs to the user's shell, which keeps it after the program: its code page is put back at
  // exit, also when Ctrl+C or closing the window ends the program.
  UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) consoleCodePageBefore = before;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void restoreConsole() {
  if (UINT before = consoleCodePageBefore.exchange(0)) SetConsoleOutputCP(before);
}

// Windows has no SIGPIPE: a send to a closed connection fails with an error.
void ignoreBrokenPipe() {}

bool fileHandle::valid() const { return native != nullptr && native != INVALID_HANDLE_VALUE; }

path withoutVerbatimPrefix(std::wstring_view name) {
  // "\\?\UNC\server\share" is the share "\\server\share"; cutting only "\\?\" would leave
  // the relative "UNC\server\share".
  if (name.starts_with(LR"(\\?\UNC\)")) return path(LR"(\\)" + std::wstring(name.substr(8)));
  if (name.starts_with(LR"(\\?\)")) return path(name.substr(4));
  return path(name);
}

// Without the long form the API refuses a name of MAX_PATH characters or more (folders: 12
// fewer, room for a file name), unless the machine has long paths switched on, which it does
// not by default. The long form also turns off the API's clean-up of "." and ".." segments and
// "/" separators, and resolves no relative name: the name is made absolute and normal first.
std::wstring apiPath(const path& p) {
  const std::wstring& w = p.native();
  if (w.starts_with(LR"(\\?\)") || w.starts_with(LR"(\\.\)")) return w;
  // The library does not take "\\server\share" for an absolute name.
  const bool share = w.size() > 2 && (w[0] == L'\\' || w[0] == L'/') && (w[1] == L'\\' || w[1] == L'/');
  path full = p;
  if (!share && !p.is_absolute()) {
    std::error_code ec;
    full = std::filesystem::absolute(p, ec);
    if (ec) return w;
  }
  if (full.native().size() < MAX_PATH - 12) return w;
  // Nor does its clean-up keep the two separators in front of a share: "server\share\..." is
  // cleaned as a relative name.
  if (share) return LR"(\\?\UNC\)" + path(w.substr(2)).lexically_normal().make_preferred().native();
  return LR"(\\?\)" + full.lexically_normal().make_preferred().native();
}

result<path> executablePath() {
  // The buffer grows until the name fits: a long-path install can pass MAX_PATH.
  for (DWORD size = MAX_PATH; size <= 32768 * 2; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return fail(lastError("Cannot find the running program"));
    if (n < size) {
      buf.resize(n);
      return withoutVerbatimPrefix(buf);
    }
  }
  return fail(lastError("Cannot find the running program", ERROR_INSUFFICIENT_BUFFER));
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

result<void> openBrowser(const std::string& url) {
  // rundll32 from the system folder, never one found on the search path.
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(lastError("Cannot find the system folder"));
  std::wstring exe = std::wstring(system, n) + L"\\rundll32.exe";
  std::wstring cmd = L"\"" + exe + L"\" url.dll,FileProtocolHandler " + widen(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return fail(lastError("Cannot start rundll32"));
  // Not waited for: the handles are all the program keeps, and it lets them go.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::optional<std::string> registeredContentType(std::string_view extension) {
  std::wstring key = widen(extension);
  wchar_t value[256];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::string type = narrow(value);
  if (type.empty()) return std::nullopt;
  return type;
}

bool registeredTypesOverride() { return true; }

result<tempFile> createTempFile(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    path name = folder / (std::string(prefix) + randomSuffix());
    // Others may read it and rename or remove it (the store's readers never block a switch).
    HANDLE h = CreateFileW(apiPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return tempFile{fileHandle{h}, name};
    if (GetLastError() != ERROR_FILE_EXISTS) return fail(lastError("open " + name.string()));
  }
  return fail(lastError("open " + folder.string(), ERROR_FILE_EXISTS));
}

result<void> makeFolder(const path& p) {
  std::wstring name = apiPath(p);
  if (CreateDirectoryW(name.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  // There a moment ago and gone now: its parent was moved or removed meanwhile.
  if (err == ERROR_ALREADY_EXISTS && attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD now = GetLastError();
    if (now == ERROR_FILE_NOT_FOUND || now == ERROR_PATH_NOT_FOUND) err = now;
  }
  return fail(lastError("mkdir " + p.string(), err));
}

result<path> createTempFolder(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    path name = folder / (std::string(prefix) + randomSuffix());
    if (CreateDirectoryW(apiPath(name).c_str(), nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(lastError("mkdir " + name.string()));
  }
  return fail(lastError("mkdir " + folder.string(), ERROR_ALREADY_EXISTS));
}

result<fileHandle> openForRead(const path& p) {
  // Shared for delete as well, so a file being served never blocks its replacement.
  HANDLE h = CreateFileW(apiPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + p.string()));
  return fileHandle{h};
}

result<fileHandle> openForUpdate(const path& p) {
  // Shared like a temporary: readers may look, and a clear may rename its folder away.
  HANDLE h = CreateFileW(apiPath(p).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + p.string()));
  return fileHandle{h};
}

result<void> truncateFile(fileHandle h, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h.native, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h.native)) return fail(lastError("truncate"));
  return {};
}

result<fileInfo> stat(fileHandle h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.native, &info)) return fail(lastError("stat"));
  ULARGE_INTEGER t{};
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  constexpr std::uint64_t epochTicks = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  std::int64_t ticks = static_cast<std::int64_t>(t.QuadPart - epochTicks);
  fileInfo out;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modified = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
  out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.modifiedNanos = ticks * 100;
  return out;
}

result<std::size_t> readAt(fileHandle h, std::uint64_t offset, char* buf, std::size_t size) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(h.native, buf, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &got, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail(lastError("read"));
  }
  return got;
}

result<void> writeAll(fileHandle h, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(h.native, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &done, nullptr))
      return fail(lastError("write"));
    data += done;
    size -= done;
  }
  return {};
}

result<void> syncFile(fileHandle h) {
  if (!FlushFileBuffers(h.native)) return fail(lastError("sync"));
  return {};
}

result<void> closeFile(fileHandle& h) {
  if (!h.valid()) return {};
  BOOL ok = CloseHandle(h.native);
  h.native = nullptr;
  if (!ok) return fail(lastError("close"));
  return {};
}

// MoveFileEx replaces a file but never a folder: a folder switch renames the folder in place
// away first, then the new one in (transfer/appshell.cc), and each step lands here. Write-through
// returns only once the new name is on the disk.
result<void> renameReplace(const path& from, const path& to) {
  std::wstring source = apiPath(from), target = apiPath(to);
  DWORD code = retryWhileBusy(
      [&] { return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; },
      [&](DWORD c) { return busyForAMoment(c, [&] { return deniedForAMoment(target); }); }, busyDeadline());
  if (code) return fail(lastError("rename " + from.string() + " " + to.string(), code));
  return {};
}

result<void> removeFile(const path& p) {
  std::wstring name = apiPath(p);
  // A read-only flag that removeOnce could clear is gone by the next look.
  DWORD code = retryWhileBusy([&] { return removeOnce(name, false); },
                              [&](DWORD c) { return busyForAMoment(c, [&] { return deniedForAMoment(name); }); },
                              busyDeadline());
  if (gone(code)) return {};
  if (code) return fail(lastError("remove " + p.string(), code));
  return {};
}

namespace {

// The names in folder but "." and ".." with their attributes (links not followed); 0, or the
// error code when the folder cannot be listed. Listed whole before anything is removed: an open
// search handle would keep its folder from going.
DWORD entriesOf(const path& folder, std::vector<std::pair<std::wstring, DWORD>>& out) {
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileExW(apiPath(folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? 0 : code;  // nothing matched: a drive's empty root
  }
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") out.emplace_back(name, found.dwFileAttributes);
  } while (FindNextFileW(h, &found));
  DWORD code = GetLastError();
  FindClose(h);
  return code == ERROR_NO_MORE_FILES ? 0 : code;
}

// One tree removal: its deadline for waiting on busy names, and its first failure.
struct treeRemoval {
  ULONGLONG deadline = busyDeadline();
  DWORD code = 0;
  path failed;
  void note(DWORD c, const path& p) {
    if (!code) code = c, failed = p;
  }
};

bool removeEntry(const path& p, DWORD attrs, treeRemoval& r);

// What folder holds, then folder itself; false when something stayed. A folder whose every name
// went may still hold names the system is deleting (files whose last handle is still open):
// it is waited for within the deadline, like a busy file.
bool removeFolderTree(const path& folder, treeRemoval& r) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  DWORD listed = entriesOf(folder, entries);
  if (gone(listed)) return true;
  bool emptied = listed == 0;
  if (listed) r.note(listed, folder);
  for (const auto& [name, attrs] : entries) emptied = removeEntry(folder / name, attrs, r) && emptied;
  std::wstring name = apiPath(folder);
  DWORD code = retryWhileBusy(
      [&] { return removeOnce(name, true); },
      [&](DWORD c) { return emptied && (c == ERROR_DIR_NOT_EMPTY || busyForAMoment(c, [] { return true; })); }, r.deadline);
  if (!code || gone(code)) return true;
  r.note(code, folder);
  return false;
}

bool removeEntry(const path& p, DWORD attrs, treeRemoval& r) {
  const bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return removeFolderTree(p, r);
  std::wstring name = apiPath(p);
  DWORD code = retryWhileBusy([&] { return removeOnce(name, folder); },
                              [&](DWORD c) { return busyForAMoment(c, [&] { return deniedForAMoment(name); }); }, r.deadline);
  if (!code || gone(code)) return true;
  r.note(code, p);
  return false;
}

// The attributes of p with links and junctions followed; INVALID_FILE_ATTRIBUTES when it cannot
// be examined.
DWORD followedAttributes(const path& p) {
  std::wstring name = apiPath(p);
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return attrs;
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return ok ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

result<void> removeTree(const path& p) {
  DWORD attrs = GetFileAttributesW(apiPath(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (gone(GetLastError())) return {};
    attrs = FILE_ATTRIBUTE_NORMAL;  // a file being deleted cannot be examined: removed as a file
  }
  treeRemoval r;
  if (removeEntry(p, attrs, r)) return {};
  return fail(lastError("remove " + r.failed.string(), r.code));
}

bool pathExists(const path& p) {
  if (GetFileAttributesW(apiPath(p).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = GetLastError();  // a file held or being deleted is there but cannot be examined
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

bool isRegularFile(const path& p) {
  DWORD attrs = followedAttributes(p);
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool isFolder(const path& p) {
  DWORD attrs = followedAttributes(p);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

result<std::vector<folderEntry>> listFolder(const path& folder) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  if (DWORD code = entriesOf(folder, entries)) return fail(lastError("list " + folder.string(), code));
  std::vector<folderEntry> out;
  out.reserve(entries.size());
  for (const auto& [name, attrs] : entries)
    out.push_back({narrow(name), (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)});
  return out;
}

namespace {
result<bool> waitFor(std::intptr_t socket, short events, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), events, 0};
  int n = WSAPoll(&p, 1, timeoutMs);
  if (n > 0) return true;
  if (n == 0) return false;
  return fail(lastError("poll", WSAGetLastError()));
}
}  // namespace

result<bool> waitReadable(std::intptr_t socket, int timeoutMs) { return waitFor(socket, POLLRDNORM, timeoutMs); }
result<bool> waitWritable(std::intptr_t socket, int timeoutMs) { return waitFor(socket, POLLWRNORM, timeoutMs); }

// WSAPoll reports a closed peer as readable: readable with no byte waiting is the close. Bytes
// that wait hide a close behind them; a browser awaiting its reply sends none.
result<bool> waitPeerClosed(std::intptr_t socket, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, timeoutMs);
  if (n < 0) return fail(lastError("poll", WSAGetLastError()));
  if (n == 0) return false;
  if (p.revents & POLLNVAL) return fail(lastError("poll", WSAENOTSOCK));
  if (p.revents & (POLLHUP | POLLERR)) return true;
  u_long waiting = 0;
  if (ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &waiting) != 0) return true;
  if (waiting == 0) return true;
  Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
  return false;
}

// SO_REUSEADDR on Windows lets a second listener steal a port in use; never set it.
bool listenerReuseAddress() { return false; }

// Sockets are not counted against a per-process descriptor limit on Windows.
std::size_t raiseDescriptorLimit() { return 0; }

// The Windows heap has no per-thread pools to bound, and gives freed memory back by itself.
void boundAllocator() {}
void releaseFreeMemorySoon() {}

// shutdown() alone does not wake a blocked accept or recv on Windows. Cancelling the socket's
// I/O does, and leaves the handle open: its owner closes it (closesocket) exactly once, so a
// handle value the system has already given to a new socket is never closed by mistake.
void abortSocket(std::intptr_t socket) {
  auto s = static_cast<SOCKET>(socket);
  shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void setLingerZero(std::intptr_t socket) {
  linger l{1, 0};
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

result<sharedLibrary> openLibrary(const std::string& name) {
  HMODULE lib = LoadLibraryW(widen(name).c_str());
  if (!lib) return fail(lastError("Cannot load " + name));
  return sharedLibrary{lib};
}

void* librarySymbol(sharedLibrary lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib.native), name));
}

result<std::size_t> sendFile(std::intptr_t, fileHandle, std::uint64_t, std::size_t) {
  // TransmitFile wants overlapped sockets and offsets per call; the read + write path serves.
  return fail("sendfile is not used on this system");
}

// TerminateProcess, not ExitProcess (which _exit and exit end in): ExitProcess stops the other
// threads wherever they are, then runs every library's detach and the thread-local clean-up, which
// can meet a lock or a heap that a stopped thread left half changed.
void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restoreConsole();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // TerminateProcess on the own process does not return once it has begun; should it fail,
  // the runtime's quick exit is the next best.
  std::_Exit(status);
}

result<fileHandle> duplicateHandle(fileHandle h) {
  HANDLE process = GetCurrentProcess(), copy = nullptr;
  if (!DuplicateHandle(process, h.native, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return fail(lastError("duplicate handle"));
  return fileHandle{copy};
}

}  // namespace vorix::platform

// UTF-8 <-> UTF-16 for every narrow/wide conversion (see the top of this file). State-free:
// std::filesystem converts whole strings, and a sequence cut at the end of the input is
// reported as partial, never carried over.
namespace std {
using vorix::platform::decodeUtf8;
using vorix::platform::utf8Step;

codecvt_base::result codecvt<wchar_t, char, mbstate_t>::do_in(state_type&, const extern_type* from,
                                                              const extern_type* fromEnd, const extern_type*& fromNext,
                                                              intern_type* to, intern_type* toEnd,
                                                              intern_type*& toNext) const {
  auto* p = reinterpret_cast<const unsigned char*>(from);
  auto* end = reinterpret_cast<const unsigned char*>(fromEnd);
  result r = ok;
  while (p < end) {
    utf8Step s = decodeUtf8(p, end);
    if (s.status != utf8Step::ok) {
      r = s.status == utf8Step::invalid ? error : partial;
      break;
    }
    std::size_t units = s.cp >= 0x10000 ? 2 : 1;
    if (static_cast<std::size_t>(toEnd - to) < units) {
      r = partial;
      break;
    }
    if (units == 2) {
      *to++ = static_cast<wchar_t>(0xD800 + ((s.cp - 0x10000) >> 10));
      *to++ = static_cast<wchar_t>(0xDC00 + ((s.cp - 0x10000) & 0x3FF));
    } else {
      *to++ = static_cast<wchar_t>(s.cp);
    }
    p += s.length;
  }
  fromNext = reinterpret_cast<const extern_type*>(p);
  toNext = to;
  return r;
}

codecvt_base::result codecvt<wchar_t, char, mbstate_t>::do_out(state_type&, const intern_type* from,
                                                               const intern_type* fromEnd, const intern_type*& fromNext,
                                                               extern_type* to, extern_type* toEnd,
                                                               extern_type*& toNext) const {
  result r = ok;
  while (from < fromEnd) {
    char32_t cp = static_cast<char16_t>(*from);
    std::size_t used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (from + 1 >= fromEnd) {
        r = partial;
        break;
      }
      char32_t low = static_cast<char16_t>(from[1]);
      if (low < 0xDC00 || low > 0xDFFF) {
        r = error;
        break;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      used = 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      r = error;
      break;
    }
    unsigned char bytes[4];
    std::size_t n;
    if (cp < 0x80) bytes[0] = static_cast<unsigned char>(cp), n = 1;
    else if (cp < 0x800) bytes[0] = 0xC0 | (cp >> 6), bytes[1] = 0x80 | (cp & 0x3F), n = 2;
    else if (cp < 0x10000)
      bytes[0] = 0xE0 | (cp >> 12), bytes[1] = 0x80 | ((cp >> 6) & 0x3F), bytes[2] = 0x80 | (cp & 0x3F), n = 3;
    else
      bytes[0] = 0xF0 | (cp >> 18), bytes[1] = 0x80 | ((cp >> 12) & 0x3F), bytes[2] = 0x80 | ((cp >> 6) & 0x3F),
      bytes[3] = 0x80 | (cp & 0x3F), n = 4;
    if (static_cast<std::size_t>(toEnd - to) < n) {
      r = partial;
      break;
    }
    for (std::size_t i = 0; i < n; ++i) *to++ = static_cast<char>(bytes[i]);
    from += used;
  }
  fromNext = from;
  toNext = to;
  return r;
}

int codecvt<wchar_t, char, mbstate_t>::do_encoding() const throw() { return 0; }

int codecvt<wchar_t, char, mbstate_t>::do_max_length() const throw() { return 4; }

int codecvt<wchar_t, char, mbstate_t>::do_length(state_type&, const extern_type* from, const extern_type* end,
                                                 size_t max) const {
  auto* p = reinterpret_cast<const unsigned char*>(from);
  auto* e = reinterpret_cast<const unsigned char*>(end);
  size_t units = 0;
  while (p < e) {
    utf8Step s = decodeUtf8(p, e);
    size_t need = s.cp >= 0x10000 ? 2 : 1;
    if (s.status != utf8Step::ok || units + need > max) break;
    units += need;
    p += s.length;
  }
  return static_cast<int>(p - reinterpret_cast<const unsigned char*>(from));
}

}  // namespace std

namespace vorix::platform {

namespace {
// Each name of an absolute path as stored, looked up one folder at a time (FindFirstFileW gives
// a short name's long one, in its stored letter case). Where the handle cannot tell its name:
// Wine's GetFinalPathNameByHandleW fails past MAX_PATH.
result<path> storedNames(const path& p) {
  path whole = withoutVerbatimPrefix(p.native()).lexically_normal();
  if (!whole.is_absolute()) return fail(lastError("Cannot resolve " + p.string(), ERROR_INVALID_NAME));
  std::wstring root = whole.root_path().native();
  if (root.size() >= 2 && root[1] == L':') root[0] = static_cast<wchar_t>(towupper(root[0]));
  path out = root;
  for (const auto& part : whole.relative_path()) {
    if (part.empty()) continue;
    // A pattern would match other names; no stored name holds these characters.
    if (part.native().find_first_of(L"*?<>\"") != std::wstring::npos)
      return fail(lastError("Cannot resolve " + p.string(), ERROR_INVALID_NAME));
    WIN32_FIND_DATAW found;
    HANDLE f = FindFirstFileW(apiPath(out / part).c_str(), &found);
    if (f == INVALID_HANDLE_VALUE) return fail(lastError("Cannot resolve " + p.string()));
    FindClose(f);
    out /= found.cFileName;
  }
  return out;
}
}  // namespace

// The handle's own name: CreateFileW found the file by any letter case or by its short name,
// GetFinalPathNameByHandleW tells the names it is stored under. A volume without a drive letter
// has no DOS name; its GUID name still ends in the same names.
result<path> finalPath(const path& p) {
  HANDLE h = CreateFileW(apiPath(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + p.string()));
  std::wstring name;
  DWORD code = 0;
  for (DWORD volume : {DWORD(VOLUME_NAME_DOS), DWORD(VOLUME_NAME_GUID)}) {
    name.assign(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | volume);
    // Too small: Windows gives the size needed, Wine fails with ERROR_MORE_DATA; the longest
    // name there is fits 32,768.
    if (n >= name.size() || (n == 0 && GetLastError() == ERROR_MORE_DATA)) {
      name.assign(32768, L'\0');
      n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | volume);
    }
    if (n > 0 && n < name.size()) {
      name.resize(n);
      code = 0;
      break;
    }
    code = GetLastError();
    name.clear();
    if (code == ERROR_MORE_DATA) break;
  }
  CloseHandle(h);
  if (name.empty() && code == ERROR_MORE_DATA) return storedNames(p);
  if (name.empty()) return fail(lastError("Cannot resolve " + p.string(), code ? code : ERROR_INVALID_NAME));
  if (name.starts_with(LR"(\\?\Volume{)")) return path(name);
  return withoutVerbatimPrefix(name);
}

std::optional<std::string> commandLine() { return narrow(GetCommandLineW()); }

std::optional<path> userTemporaryFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  auto named = finalPath(path(std::wstring(buf, n)));
  if (!named) return std::nullopt;
  return *named;
}

}  // namespace vorix::platform

#endif

#ifdef _WIN32
namespace vorix::platform {

errorCategory categoryOfSystemCode(unsigned long code) {
  // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers do not name: the user's quota is full.
  constexpr unsigned long diskQuotaExceeded = 1295;
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case diskQuotaExceeded: return errorCategory::diskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return errorCategory::permission;
    default: return errorCategory::other;
  }
}

result<std::int64_t> availableBytes(const path& folder) {
  // The first figure is what this user may still write (a quota counts); the drive's own free
  // bytes can be more.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(apiPath(folder).c_str(), &available, nullptr, nullptr))
    return fail(lastError("free space of " + folder.string()));
  return static_cast<std::int64_t>(std::min<ULONGLONG>(available.QuadPart, INT64_MAX));
}

}  // namespace vorix::platform
#endif
