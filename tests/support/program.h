#pragma once
// Starts the real executable as a child process for end-to-end tests, with its standard output
// and error captured to files, and stops it at the end of the scope.
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorix::testing {

// Limits a child starts with. threads is the limit of processes and threads of the user the
// child runs as (RLIMIT_NPROC), which binds only a user other than root: set with user.
struct childLimits {
  std::optional<rlim_t> descriptors, threads;
  std::optional<uid_t> user;  // also the group id
};

class program {
 public:
  // Starts exe with args; logs go to files in logDir. A descriptorLimit sets the child's soft and
  // hard descriptor limit to that number.
  program(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::filesystem::path& logDir,
          std::optional<rlim_t> descriptorLimit = std::nullopt)
      : program(exe, args, logDir, childLimits{descriptorLimit, std::nullopt, std::nullopt}) {}
  program(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::filesystem::path& logDir,
          const childLimits& limits)
      : out_(logDir / ("stdout-" + std::to_string(++counter()))), err_(logDir / ("stderr-" + std::to_string(counter()))) {
    if (limits.descriptors || limits.threads || limits.user) {
      startLimited(exe, args, limits);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return readFileText(out_); }
  std::string err() const { return readFileText(err_); }

  // Waits until standard output holds two lines; false if the process ended or time ran out.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string o = out();
      if (std::count(o.begin(), o.end(), '\n') >= 2) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The port from the first line "Sollaran Vorix: http://127.0.0.1:PORT".
  int port() const {
    std::string o = out();
    auto at = o.find("127.0.0.1:");
    return at == std::string::npos ? -1 : std::atoi(o.c_str() + at + 10);
  }
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // Ends the process at once with SIGKILL, as a crash or a power cut would, and reaps it.
  void killHard() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
  }
  // The exit status, waiting up to limit; -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

 private:
  // fork and exec, so the limit is set in the child before the program runs; between the two
  // only async-signal-safe calls are made.
  void startLimited(const std::filesystem::path& exe, const std::vector<std::string>& args, const childLimits& limits) {
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string exePath = exe.string(), outPath = out_.string(), errPath = err_.string();
    pid_ = ::fork();
    if (pid_ != 0) return;
    int in = ::open("/dev/null", O_RDONLY), out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
        err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (limits.descriptors) {
      rlimit rl{*limits.descriptors, *limits.descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
    }
    if (limits.threads) {
      rlimit rl{*limits.threads, *limits.threads};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(127);
    }
    if (limits.user && (::setgroups(0, nullptr) != 0 || ::setgid(*limits.user) != 0 || ::setuid(*limits.user) != 0))
      ::_exit(127);
    // Descriptors the test process holds open must not count against the child's limit.
    ::close_range(3, ~0U, 0);
    ::execve(exePath.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Figures of a running process read from /proc; -1 where they could not be read.
struct processFigures {
  long threads = -1;
  long descriptors = -1;
  long rssKiB = -1;
};

inline processFigures figuresOf(pid_t pid) {
  processFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) f.rssKiB = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (!ec) f.descriptors = n;
  return f;
}

inline std::ostream& operator<<(std::ostream& os, const processFigures& f) {
  return os << "threads " << f.threads << ", descriptors " << f.descriptors << ", RSS " << f.rssKiB << " KiB";
}

}  // namespace vorix::testing
