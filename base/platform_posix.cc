// Linux implementation of the platform layer.
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/platform.h"
#include "base/sha256.h"
#include "base/text.h"

extern char** environ;

namespace vorix::platform {
namespace {

std::string randomSuffix() {
  unsigned char bytes[8];
  if (!secureRandom(bytes, sizeof bytes)) {
    // Uniqueness, not secrecy, is what matters here; O_EXCL catches a collision.
    static std::atomic<unsigned long> n{0};
    unsigned long v = (static_cast<unsigned long>(getpid()) << 20) ^ ++n;
    return toHex(&v, sizeof v);
  }
  return toHex(bytes, sizeof bytes);
}

std::map<std::string, std::string> loadMimeTypes() {
  std::map<std::string, std::string> table;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) {
      table.emplace("." + toLower(ext), type);
    }
  }
  return table;
}

}  // namespace

bool fileHandle::valid() const { return native >= 0; }

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// The program never changes the terminal.
void restoreConsole() {}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

result<path> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(posixError("Cannot find the running program", errno));
  return path(std::string(buf, static_cast<std::size_t>(n)));
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

result<void> openBrowser(const std::string& url) {
  // posix_spawnp returns at once; the child is reaped by a detached waiter so no zombie stays.
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(posixError("Cannot start xdg-open", rc));
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // At the system's limit of threads the opener still runs; only its exit status stays
    // unclaimed (a zombie entry) until this program ends.
  }
  return {};
}

std::optional<std::string> registeredContentType(std::string_view extension) {
  static const std::map<std::string, std::string> table = loadMimeTypes();
  auto it = table.find(std::string(extension));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool registeredTypesOverride() { return false; }

result<tempFile> createTempFile(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    path name = folder / (std::string(prefix) + randomSuffix());
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return tempFile{fileHandle{fd}, name};
    if (errno != EEXIST) return fail(posixError("open " + name.string(), errno));
  }
  return fail(posixError("open " + folder.string(), EEXIST));
}

result<void> makeFolder(const path& p) {
  if (::mkdir(p.c_str(), 0755) == 0) return {};
  int err = errno;
  struct ::stat st {};
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // There a moment ago and gone now: its parent was moved or removed meanwhile.
  if (err == EEXIST && errno == ENOENT) err = ENOENT;
  return fail(posixError("mkdir " + p.string(), err));
}

result<path> createTempFolder(const path& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    path name = folder / (std::string(prefix) + randomSuffix());
    if (::mkdir(name.c_str(), 0755) == 0) return name;
    if (errno != EEXIST) return fail(posixError("mkdir " + name.string(), errno));
  }
  return fail(posixError("mkdir " + folder.string(), EEXIST));
}

result<fileHandle> openForRead(const path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(posixError("open " + p.string(), errno));
  return fileHandle{fd};
}

result<fileHandle> openForUpdate(const path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(posixError("open " + p.string(), errno));
  return fileHandle{fd};
}

result<void> truncateFile(fileHandle h, std::uint64_t size) {
  if (::ftruncate(h.native, static_cast<off_t>(size)) != 0) return fail(posixError("truncate", errno));
  if (::lseek(h.native, static_cast<off_t>(size), SEEK_SET) < 0) return fail(posixError("seek", errno));
  return {};
}

result<fileInfo> stat(fileHandle h) {
  struct ::stat st {};
  if (::fstat(h.native, &st) != 0) return fail(posixError("stat", errno));
  fileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.regular = S_ISREG(st.st_mode);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.modifiedNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

result<std::size_t> readAt(fileHandle h, std::uint64_t offset, char* buf, std::size_t size) {
  while (true) {
    ssize_t n = ::pread(h.native, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(posixError("read", errno));
  }
}

result<void> writeAll(fileHandle h, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(h.native, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("write", errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

result<void> syncFile(fileHandle h) {
  if (::fsync(h.native) != 0) return fail(posixError("sync", errno));
  return {};
}

result<void> closeFile(fileHandle& h) {
  if (h.native < 0) return {};
  int rc = ::close(h.native);
  h.native = -1;
  if (rc != 0) return fail(posixError("close", errno));
  return {};
}

result<void> renameReplace(const path& from, const path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(posixError("rename " + from.string() + " " + to.string(), errno));
  return {};
}

result<void> removeFile(const path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(posixError("remove " + p.string(), errno));
  return {};
}

result<void> removeTree(const path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(posixError("remove " + p.string(), ec.value()));
  return {};
}

bool pathExists(const path& p) {
  struct ::stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isRegularFile(const path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

result<std::vector<folderEntry>> listFolder(const path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  std::vector<folderEntry> out;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // a name removed meanwhile is listed as no folder
    // The type the listing itself gives where the file system reports one: a walk over the whole
    // store then costs no look-up per file. A link is no folder, wherever it points.
    const bool folder = !it->is_symlink(gone) && !gone && it->is_directory(gone);
    out.push_back({it->path().filename().string(), folder});
  }
  if (ec) return fail(posixError("list " + folder.string(), ec.value()));
  return out;
}

namespace {
result<bool> waitFor(std::intptr_t socket, short events, int timeoutMs) {
  pollfd p{static_cast<int>(socket), events, 0};
  while (true) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail(posixError("poll", errno));
  }
}
}  // namespace

result<bool> waitReadable(std::intptr_t socket, int timeoutMs) { return waitFor(socket, POLLIN, timeoutMs); }
result<bool> waitWritable(std::intptr_t socket, int timeoutMs) { return waitFor(socket, POLLOUT, timeoutMs); }

result<bool> waitPeerClosed(std::intptr_t socket, int timeoutMs) {
  pollfd p{static_cast<int>(socket), POLLRDHUP, 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n < 0) return errno == EINTR ? result<bool>(false) : fail(posixError("poll", errno));
  if (n == 0) return false;
  if (p.revents & POLLNVAL) return fail(posixError("poll", EBADF));
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool listenerReuseAddress() { return true; }

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(lim.rlim_cur);
}

// Two pools: threads rarely allocate at the same moment (most of a connection's time is spent
// waiting on the network), and every pool more keeps its own free memory. A fixed threshold for
// mapping large blocks stops glibc raising it to the largest block ever freed (up to 32 MiB),
// after which the 4 MiB verification buffers of a job would stay in the pools once freed.
constexpr int allocatorArenas = 2;
constexpr int mapThresholdBytes = 512 * 1024;
// Long enough for the threads of a burst to exit, which is when their caches go back to the pools.
constexpr std::chrono::seconds trimDelay{1};

void boundAllocator() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, allocatorArenas);
  ::mallopt(M_MMAP_THRESHOLD, mapThresholdBytes);
#endif
}

#ifdef __GLIBC__
namespace {
struct trimmer {
  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  bool started = false, pending = false;
  std::chrono::steady_clock::time_point at;
};

void trimWhenDue(trimmer& t) {
  std::unique_lock lock(t.mu);
  while (true) {
    t.changed.wait(lock, [&] { return t.pending; });
    while (std::chrono::steady_clock::now() < t.at) t.changed.wait_until(lock, t.at);
    t.pending = false;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
}
}  // namespace
#endif

void releaseFreeMemorySoon() {
#ifdef __GLIBC__
  static auto* t = new trimmer;  // never freed: its thread runs to the process's end
  std::unique_lock lock(t->mu);
  t->at = std::chrono::steady_clock::now() + trimDelay;
  t->pending = true;
  if (!t->started) {
    try {
      std::thread([] { trimWhenDue(*t); }).detach();
      t->started = true;
    } catch (const std::system_error&) {
      // No thread to wait in (the system's limit): give the memory back now instead.
      t->pending = false;
      lock.unlock();
      ::malloc_trim(0);
      return;
    }
  }
  t->changed.notify_one();
#endif
}

void abortSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void setLingerZero(std::intptr_t socket) {
  ::linger l{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

result<sharedLibrary> openLibrary(const std::string& name) {
  // Local: its symbols stay out of the program's global scope, so nothing else binds to them.
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail("Cannot load " + name + ": " + ::dlerror());
  return sharedLibrary{lib};
}

void* librarySymbol(sharedLibrary lib, const char* name) { return ::dlsym(lib.native, name); }

result<std::size_t> sendFile(std::intptr_t socket, fileHandle file, std::uint64_t offset, std::size_t size) {
  off_t off = static_cast<off_t>(offset);
  while (true) {
    ssize_t n = ::sendfile(static_cast<int>(socket), file.native, &off, size);
    if (n > 0 || size == 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail("sendfile: the file ended early");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return fail(posixError("sendfile", errno));
  }
}

// Names here are bytes, compared exactly: a path names a file only as written.
result<path> finalPath(const path& p) { return p; }

std::optional<std::string> commandLine() { return std::nullopt; }

std::optional<path> userTemporaryFolder() { return std::nullopt; }

// _exit, not exit: the C library's exit would run static destructors and atexit handlers beside
// request threads that are still serving. Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the
// process by their default action, which runs nothing either.
void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restoreConsole();
  ::_exit(status);
}

result<fileHandle> duplicateHandle(fileHandle h) {
  int fd = ::fcntl(h.native, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(posixError("dup", errno));
  return fileHandle{fd};
}

result<std::int64_t> availableBytes(const path& folder) {
  struct ::statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return fail(posixError("statvfs " + folder.string(), errno));
  // f_bavail, not f_bfree: blocks kept for the superuser are no room for this program.
  unsigned long long bytes = 0;
  if (__builtin_mul_overflow(static_cast<unsigned long long>(v.f_bavail), static_cast<unsigned long long>(v.f_frsize),
                             &bytes) ||
      bytes > static_cast<unsigned long long>(INT64_MAX))
    return INT64_MAX;
  return static_cast<std::int64_t>(bytes);
}

}  // namespace vorix::platform
#endif
