// Client side of bench/startup.sh and bench/idle.sh (POSIX only):
//
//   probe first-answer PORT PATH COMMAND [ARGS...]
//       starts COMMAND and asks 127.0.0.1:PORT for PATH over and over until a 200 answer comes
//       back; prints seconds=<exec to that answer>, then ends COMMAND (SIGTERM) and waits for it.
//       Refuses a PORT that answers before COMMAND runs, gives up after 30 seconds, and as soon
//       as COMMAND's standard output names another port ("http://127.0.0.1:N", as the program's
//       first line does): PORT was taken, so whatever answers there is not COMMAND.
//   probe idle PORT PATH COUNT
//       opens COUNT keep-alive connections, makes one request on each and reads its answer,
//       prints "ready" and holds them open, idle, until its standard input closes. An answer
//       that does not come within 10 seconds ends it.
//   probe blocks PORT PATH INDEX...
//       asks for the 256 KiB map blocks of those indexes all at once, each on its own connection
//       (as a browser does), and prints seconds=<until the last whole answer> once all are 206.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::chrono::seconds firstAnswerLimit{30};
// A server that accepts but never answers must not hold the probe for good.
constexpr timeval answerLimit{10, 0};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &answerLimit, sizeof answerLimit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads the answer's header and a Content-Length body; the status, or 0.
int ask(int fd, int port, const std::string& path, bool keepAlive, const std::string& extra = "") {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                    (keepAlive ? "" : "Connection: close\r\n") + extra + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string got;
  char buf[16384];
  std::size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  if (auto at = got.find("\r\nContent-Length: "); at != std::string::npos && at < end)
    length = std::strtoull(got.c_str() + at + 18, nullptr, 10);
  std::size_t have = got.size() - end - 4;
  while (have < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    have += static_cast<std::size_t>(n);
  }
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

// The port COMMAND says it serves on, from what it has written so far; 0 while it has named none.
int announcedPort(const std::string& output) {
  static const std::string marker = "http://127.0.0.1:";
  auto at = output.find(marker);
  if (at == std::string::npos) return 0;
  auto end = output.find_first_not_of("0123456789", at + marker.size());
  if (end == std::string::npos) return 0;  // the number may not be complete yet
  return std::atoi(output.c_str() + at + marker.size());
}

int firstAnswer(int port, const std::string& path, char** command) {
  // Whatever answers before COMMAND runs is another program's, and would be timed instead.
  if (int fd = connectTo(port); fd >= 0) {
    ::close(fd);
    std::fprintf(stderr, "probe: port %d is taken by another program\n", port);
    return 1;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execvp(command[0], command);
    std::perror("exec");
    std::_Exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  auto stop = [&](const char* why) {
    std::fprintf(stderr, "probe: %s\n", why);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return 1;
  };
  std::string output;
  while (true) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "probe: the command ended before answering\n");
      return 1;
    }
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    if (int other = announcedPort(output); other != 0 && other != port) {
      std::string why = "the command serves on port " + std::to_string(other) + ", not on " + std::to_string(port) +
                        ": that port is taken by another program";
      return stop(why.c_str());
    }
    if (std::chrono::steady_clock::now() - start > firstAnswerLimit) {
      std::string why = "no 200 answer for " + path + " from 127.0.0.1:" + std::to_string(port) + " within " +
                        std::to_string(firstAnswerLimit.count()) + " seconds";
      return stop(why.c_str());
    }
    int fd = connectTo(port);
    if (fd >= 0) {
      int code = ask(fd, port, path, false);
      ::close(fd);
      if (code == 200) break;
    }
    ::usleep(100);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.6f\n", seconds);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}

int idle(int port, const std::string& path, int count) {
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || ask(fd, port, path, true) != 200) {
      std::fprintf(stderr, "probe: connection %d to 127.0.0.1:%d was not answered\n", i, port);
      return 1;
    }
    open.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : open) ::close(fd);
  return 0;
}

int blocks(int port, const std::string& path, const std::vector<long long>& indexes) {
  constexpr long long blockBytes = 262144;
  std::vector<int> fds;
  for (std::size_t i = 0; i < indexes.size(); ++i) fds.push_back(connectTo(port));
  std::vector<int> codes(indexes.size());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < indexes.size(); ++i)
    askers.emplace_back([&, i] {
      long long first = indexes[i] * blockBytes;
      std::string range = "Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + blockBytes - 1) + "\r\n";
      codes[i] = fds[i] < 0 ? 0 : ask(fds[i], port, path, false, range);
    });
  for (auto& t : askers) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] != 206) {
      std::fprintf(stderr, "block %lld was answered %d\n", indexes[i], codes[i]);
      return 1;
    }
  std::printf("seconds=%.6f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "first-answer" && argc > 4) return firstAnswer(std::atoi(argv[2]), argv[3], argv + 4);
  if (mode == "idle" && argc == 5) return idle(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  if (mode == "blocks" && argc > 4) {
    std::vector<long long> indexes;
    for (int i = 4; i < argc; ++i) indexes.push_back(std::atoll(argv[i]));
    return blocks(std::atoi(argv[2]), argv[3], indexes);
  }
  std::fprintf(
      stderr,
      "usage: probe first-answer PORT PATH COMMAND... | probe idle PORT PATH COUNT | probe blocks PORT PATH INDEX...\n");
  return 2;
}
