// Windows implementation of the platform layer. Not built on Linux; kept to the same contract.
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>

#include <atomic>
#include <ctime>
#include <string>

#include <openssl/rand.h>

#include "app/platform.h"
#include "store/sha256.h"

namespace vorix::platform {
namespace {

// Turns a Windows error code into an error with the system's description in UTF-8. A caller that
// makes another system call before reporting must save the code first and pass it in, since that
// call may replace what GetLastError returns.
error lastError(const std::string& what, DWORD code = GetLastError()) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg;
  if (text) {
    // With length -1 the count includes the terminating zero, so msg takes n - 1 characters and
    // the second call writes that zero onto the string's own terminator.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    msg.resize(n > 0 ? n - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, msg.data(), n, nullptr, nullptr);
    LocalFree(text);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  }
  error e = failure(what + ": " + msg);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.kind = errorKind::notFound;
  if (code == ERROR_ACCESS_DENIED) e.kind = errorKind::notPermitted;
  return e;
}

std::string randomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    static std::atomic<unsigned long long> n{0};
    // Without random bytes, names need only differ: the process id sits above bit 20 and the
    // counter below it, so process 4 gives 4194305 first, then 4194306.
    unsigned long long v = (static_cast<unsigned long long>(GetCurrentProcessId()) << 20) ^ ++n;
    return toHex(&v, sizeof v);
  }
  return toHex(bytes, sizeof bytes);
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

}  // namespace

// Windows has no SIGPIPE: a send to a closed connection fails with an error.
void ignoreBrokenPipe() {}

// Both values mean no file: CreateFileW fails with INVALID_HANDLE_VALUE, and closeFile leaves null
// behind.
bool fileHandle::valid() const { return native != nullptr && native != INVALID_HANDLE_VALUE; }

result<path> executablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut off and n equals the buffer's size, so that counts as failure
  // too.
  if (n == 0 || n >= buf.size()) return fail(lastError("Cannot find the running program"));
  buf.resize(n);
  return path(buf);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

result<void> openBrowser(const std::string& url) {
  // CreateProcessW may write into its command line, so this must be a modifiable buffer. Success
  // means only that rundll32 started, not that a page opened.
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + widen(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    return fail(lastError("Cannot start rundll32"));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::optional<std::string> registeredContentType(std::string_view extension) {
  std::wstring key = widen(std::string(extension));
  wchar_t value[256];
  DWORD size = sizeof value;
  // size is in bytes, not characters. A missing key, a value of another type or one too long for
  // the buffer all give no type.
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring w(value);
  std::string out(w.begin(), w.end());  // registered types are ASCII
  return out;
}

bool registeredTypesOverride() { return true; }

result<tempFile> createTempFile(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    path name = folder / (std::string(prefix) + randomSuffix());
    // CREATE_NEW makes the check for an existing name and the creation one step, so two callers
    // cannot get the same file. Share mode 0 keeps others from opening it until the handle is
    // closed.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return tempFile{fileHandle{h}, name};
    if (GetLastError() != ERROR_FILE_EXISTS) return fail(lastError("open " + name.string()));
  }
  return fail(lastError("open " + folder.string(), ERROR_FILE_EXISTS));
}

result<void> makeFolder(const path& p) {
  if (CreateDirectoryW(p.c_str(), nullptr)) return {};
  // Saved before GetFileAttributesW, which can overwrite it. An existing folder is success; an
  // existing plain file of that name is still an error.
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return fail(lastError("mkdir " + p.string(), err));
}

result<path> createTempFolder(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    path name = folder / (std::string(prefix) + randomSuffix());
    if (CreateDirectoryW(name.c_str(), nullptr)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(lastError("mkdir " + name.string()));
  }
  return fail(lastError("mkdir " + folder.string(), ERROR_ALREADY_EXISTS));
}

result<fileHandle> openForRead(const path& p) {
  // The share flags let others write, rename or delete the file while it is being read; without
  // them such calls fail with a sharing violation.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + p.string()));
  return fileHandle{h};
}

result<fileInfo> stat(fileHandle h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.native, &info)) return fail(lastError("stat"));
  ULARGE_INTEGER t{};
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  // File times count 100-nanosecond ticks from 1601, Unix times seconds from 1970. A tick count of
  // 116444736000000000 divides to 11644473600 seconds, which gives 0, the start of 1970.
  std::int64_t unixSeconds = static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  fileInfo out;
  out.size = size;
  out.modified = unixSeconds;
  out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.modifiedNanos = static_cast<std::int64_t>(t.QuadPart - 116444736000000000ULL) * 100;
  return out;
}

result<std::size_t> readAt(fileHandle h, std::uint64_t offset, char* buf, std::size_t size) {
  // On a handle opened for synchronous use, the structure only carries the offset, split into two
  // 32-bit halves: 4294967312 becomes Offset 16 and OffsetHigh 1. One call reads at most 1 GiB, so
  // callers must accept fewer bytes than they asked for.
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
  // Each round continues after the bytes already taken. On an error, earlier pieces stay in the
  // file.
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(h.native, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &done, nullptr))
      return fail(lastError("write"));
    data += done;
    size -= done;
  }
  return {};
}

// FlushFileBuffers needs a handle with write access, so one from openForRead will not do.
result<void> syncFile(fileHandle h) {
  if (!FlushFileBuffers(h.native)) return fail(lastError("sync"));
  return {};
}

result<void> closeFile(fileHandle& h) {
  if (!h.valid()) return {};
  BOOL ok = CloseHandle(h.native);
  // Cleared even when closing fails, so a second call does nothing instead of closing a number the
  // system may have reused. Copies of the handle are not cleared.
  h.native = nullptr;
  if (!ok) return fail(lastError("close"));
  return {};
}

// Write-through returns only once the move is on the disk. Copying is not allowed, so a move to
// another volume fails.
result<void> renameReplace(const path& from, const path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(lastError("rename " + from.string() + " " + to.string()));
  return {};
}

result<bool> waitReadable(std::intptr_t socket, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, timeoutMs);
  // A hang-up or socket error also counts here: true means that a read will not block, not that
  // data waits.
  if (n > 0) return true;
  if (n == 0) return false;
  return fail(lastError("poll", WSAGetLastError()));
}

// WSAPoll has no way to ask for the peer's close alone without also waking on data that waits;
// here a hang-up is noticed when the reply is written instead.
result<bool> waitPeerClosed(std::intptr_t, int timeoutMs) {
  Sleep(static_cast<DWORD>(timeoutMs));
  return false;
}

// SO_REUSEADDR on Windows lets a second listener steal a port in use; never set it.
bool listenerReuseAddress() { return false; }

// Sockets are not counted against a per-process descriptor limit on Windows.
std::size_t raiseDescriptorLimit() { return 0; }

// shutdown() does not wake a blocked accept or recv on Windows; closing the socket does.
void abortSocket(std::intptr_t socket) { closesocket(static_cast<SOCKET>(socket)); }

void setLingerZero(std::intptr_t socket) {
  // Lingering on with zero seconds makes a later closesocket drop unsent data and reset the
  // connection, so this must come before it.
  linger l{1, 0};
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// Fails before touching the socket or the file, so nothing has been sent when the caller turns to
// another way.
result<std::size_t> sendFile(std::intptr_t, fileHandle, std::uint64_t, std::size_t) {
  // TransmitFile wants overlapped sockets and offsets per call; the read + write path serves.
  return fail("sendfile is not used on this system");
}

}  // namespace vorix::platform
#endif
