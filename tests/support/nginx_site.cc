/*
 * Runs a real nginx as a child process that serves a folder, or passes requests on to an upstream,
 * over TLS on 127.0.0.1. The constructor chooses a port and calls start(), which writes nginx.conf
 * into the prefix_ folder, spawns the binary and polls until the port accepts. Only then are pid_
 * and port_ set, which stop() and url() depend on. The logs are read back from the same folder,
 * and the destructor stops the process. On Windows the members are stubs: available() is false and
 * construction throws.
 */
#include "tests/support/nginx_site.h"

#ifdef _WIN32
#include <stdexcept>

// Under Wine the Linux nginx cannot be started from the test process; the tests that need it
// skip (VORIX_SKIP_WITHOUT_NGINX), so only the declarations have to link.
namespace vorix::testing {
bool nginxSite::available() { return false; }
nginxSite::nginxSite(std::filesystem::path root, std::vector<std::pair<std::string, std::string>> cacheControl,
                     unsigned short port)
    : nginxSite(nginxConfig{std::move(root), std::move(cacheControl), port, false, {}}) {}
// The other constructor delegates here, so both throw, and a test that did not check available()
// fails at once.
nginxSite::nginxSite(const nginxConfig&) { throw std::runtime_error("nginx cannot be started here"); }
nginxSite::~nginxSite() = default;
std::string nginxSite::url() const { return {}; }
std::string nginxSite::errorLog() const { return {}; }
std::string nginxSite::accessLog() const { return {}; }
void nginxSite::stop() {}
}  // namespace vorix::testing
#else
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/test_origin.h"

// POSIX leaves the declaration of environ to the program; start() passes it on so that nginx
// inherits the test's environment.
extern char** environ;

namespace vorix::testing {
namespace {

// A string literal for nginx.conf.
std::string quoted(const std::string& s) {
  // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b" and cannot end the
  // literal early.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A file that cannot be opened gives an empty string, so the logs can be asked for before nginx
// has created them.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Port and address go in as network byte order, as the socket calls expect.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that was free a moment ago; nginx cannot report one it picked itself.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Binding to port 0 lets the system choose a free port, and getsockname() reads back which one
  // it was. If any step fails, port stays 0.
  sockaddr_in a = loopback(0);
  unsigned short port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  // A completed connect is enough to show that something listens; no TLS handshake is attempted.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string config(const nginxConfig& c, const std::filesystem::path& dir, unsigned short port) {
  std::string d = dir.string();
  std::string ca = testCaDir;
  std::ostringstream o;
  // Without daemon mode and a master process, nginx stays the very process that was spawned, so
  // the pid from posix_spawn is the one to wait for and to signal. The pid file, logs and
  // temporary folders all lie under dir, which keeps instances apart and needs no system folders.
  o << "daemon off;\n"
       "master_process off;\n"
       "worker_processes 1;\n"
    << "pid " << quoted(d + "/nginx.pid") << ";\n"
    << "error_log " << quoted(d + "/error.log") << " warn;\n"
    << "events { worker_connections 1024; }\n"
       "http {\n"
    << "  log_format tests '$request_method $request_uri $server_protocol $status $bytes_sent $connection "
       "$ssl_session_reused';\n"
    << "  access_log " << quoted(d + "/access.log") << " tests;\n"
    << "  client_body_temp_path " << quoted(d + "/client_body") << ";\n"
    << "  proxy_temp_path " << quoted(d + "/proxy") << ";\n"
    << "  fastcgi_temp_path " << quoted(d + "/fastcgi") << ";\n"
    << "  uwsgi_temp_path " << quoted(d + "/uwsgi") << ";\n"
    << "  scgi_temp_path " << quoted(d + "/scgi")
    << ";\n"
       "  types {\n"
       "    text/html html htm;\n"
       "    text/css css;\n"
       "    text/javascript js mjs;\n"
       "    application/json json;\n"
       "    text/plain txt;\n"
       "    image/svg+xml svg;\n"
       "    image/png png;\n"
       "    image/jpeg jpg jpeg;\n"
       "    image/webp webp;\n"
       "    font/woff2 woff2;\n"
       "    application/wasm wasm;\n"
       "  }\n"
       "  default_type application/octet-stream;\n"
       "  sendfile on;\n"
       "  keepalive_requests 100000;\n"
       "  output_buffers 2 1m;\n"
       "  gzip on;\n"
       "  gzip_min_length 1;\n"
       "  gzip_types application/json text/css text/javascript application/javascript text/plain image/svg+xml;\n"
       "  server {\n"
    << "    listen 127.0.0.1:" << port << " ssl" << (c.http2 ? " http2" : "") << ";\n"
    << "    server_name localhost 127.0.0.1;\n"
    << "    ssl_certificate " << quoted(ca + "/server.pem") << ";\n"
    << "    ssl_certificate_key " << quoted(ca + "/server-key.pem") << ";\n"
    << "    root " << quoted(c.root.string()) << ";\n";
  // A caller's "/" prefix already produces a location for the root. nginx refuses a configuration
  // with the same location twice, so the plain one below is then left out.
  bool haveRoot = false;
  for (const auto& [prefix, value] : c.cacheControl) {
    if (prefix == "/") haveRoot = true;
    // For example, {"/data/", "no-cache"} gives location ^~ "/data/" { add_header Cache-Control
    // "no-cache" always; }. "always" puts the header on error replies too, which nginx otherwise
    // leaves without it.
    o << "    location ^~ " << quoted(prefix) << " { add_header Cache-Control " << quoted(value) << " always; }\n";
  }
  if (!c.proxyTo.empty()) {
    // Unbuffered, so the upstream's pace and faults reach the client as they happen; an
    // upstream that breaks off ends only the stream that carried it.
    o << "    location / {\n"
      << "      proxy_pass " << c.proxyTo << ";\n"
      << "      proxy_buffering off;\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_read_timeout 30s;\n"
      << "    }\n";
  } else if (!haveRoot) {
    o << "    location / { }\n";
  }
  o << "  }\n}\n";
  return o.str();
}

}  // namespace

bool nginxSite::available() { return ::access(nginxBinary, X_OK) == 0; }

nginxSite::nginxSite(std::filesystem::path root, std::vector<std::pair<std::string, std::string>> cacheControl,
                     unsigned short port)
    : nginxSite(nginxConfig{std::move(root), std::move(cacheControl), port, false, {}}) {}

nginxSite::nginxSite(const nginxConfig& c) {
  std::string why;
  // A free port can be taken by someone else before nginx binds it; try a few.
  int attempts = c.port == 0 ? 5 : 1;
  waitOutTimeWait(c.port);
  for (int i = 0; i < attempts; ++i) {
    unsigned short port = c.port != 0 ? c.port : freePort();
    if (start(c, port, why)) return;
  }
  // why holds the reason of the last attempt only.
  throw std::runtime_error("nginx did not start: " + why);
}

nginxSite::~nginxSite() { stop(); }

std::string nginxSite::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string nginxSite::errorLog() const { return readAll(prefix_.path() / "error.log"); }

std::string nginxSite::accessLog() const { return readAll(prefix_.path() / "access.log"); }

// Makes one attempt on one port. On failure the child, if there was one, has been reaped, why is
// filled in, and pid_ and port_ are untouched, so the constructor can simply call again.
bool nginxSite::start(const nginxConfig& c, unsigned short port, std::string& why) {
  const auto& dir = prefix_.path();
  std::filesystem::path conf = dir / "nginx.conf";
  {
    // The inner scope closes the stream, so the configuration is completely on disk before nginx
    // reads it.
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    out << config(c, dir, port);
  }
  // An earlier attempt may have left its log here; removing it keeps old errors out of why.
  std::filesystem::remove(dir / "error.log");

  // argv holds bare pointers into these strings, so they must be named variables that outlive the
  // spawn.
  std::string prefixArg = dir.string() + "/", confArg = conf.string(), errorArg = (dir / "error.log").string();
  std::string output = (dir / "output.log").string();
  const char* argv[] = {nginxBinary, "-p", prefixArg.c_str(), "-c", confArg.c_str(), "-e", errorArg.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: stdout is opened on the file first, then stderr
  // is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, nginxBinary, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    why = std::string("cannot run ") + nginxBinary + ": " + std::strerror(rc);
    return false;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // nginx ended on its own, for instance because the port was taken or the configuration was
    // refused. waitpid has already reaped it, so no kill is needed.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      why = errorLog() + readAll(output);
      return false;
    }
    if (accepts(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Built after the kill and the wait, so the log no longer grows while it is read.
  why = "port " + std::to_string(port) + " did not accept within 10 s; " + errorLog();
  return false;
}

void nginxSite::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop(). It also keeps
  // 0 and -1 away from kill(), which would signal the whole process group or every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Once reaped, the pid can be given to another process, so it must be forgotten before
      // stop() can run again.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The wait above blocks, but SIGKILL cannot be ignored, so it ends and leaves no zombie behind.
  pid_ = -1;
}

}  // namespace vorix::testing
#endif
