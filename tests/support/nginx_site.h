#pragma once
// Debian's nginx as a real content site for tests: serves a folder over TLS (the test CA's
// server certificate) on 127.0.0.1, with gzip, byte ranges and per-prefix "Cache-Control".
// Runs in the foreground as a single process in its own temporary prefix; the destructor stops it.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorix::testing {

inline constexpr const char* nginxBinary = "/usr/sbin/nginx";

struct nginxConfig {
  std::filesystem::path root;  // the folder served as "/"
  // Location prefix (e.g. "/data/") -> "Cache-Control" value sent for everything under it.
  std::vector<std::pair<std::string, std::string>> cacheControl;
  unsigned short port = 0;  // 0 = a free port
  bool http2 = false;       // also offer HTTP/2 through ALPN
  // When set (e.g. "https://127.0.0.1:4443"), everything is relayed to that origin instead of
  // served from root: nginx speaks HTTP/2 to the client, and a programmable origin behind it
  // decides each stream's pace and faults.
  std::string proxyTo;
};

class nginxSite {
 public:
  // Whether nginxBinary can be run here; tests skip when it cannot (VORIX_SKIP_WITHOUT_NGINX).
  static bool available();

  // Starts nginx and waits until the port accepts connections. Throws std::runtime_error (with
  // nginx's error log) when it does not come up.
  explicit nginxSite(const nginxConfig& config);
  explicit nginxSite(std::filesystem::path root, std::vector<std::pair<std::string, std::string>> cacheControl = {},
                     unsigned short port = 0);
  ~nginxSite();
  nginxSite(const nginxSite&) = delete;
  nginxSite& operator=(const nginxSite&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const;  // "https://127.0.0.1:<port>"
  std::string errorLog() const;
  // A line per request: "<method> <uri> <protocol> <status> <bytes sent> <connection number>
  // <TLS session reused: r or .>".
  std::string accessLog() const;
  // Stops nginx (idempotent); the destructor does it too.
  void stop();

 private:
  bool start(const nginxConfig& config, unsigned short port, std::string& why);

  tempDir prefix_;
  int pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace vorix::testing

// In a test body: skip the test, saying why, when nginx is not installed.
#ifdef _WIN32
// The Windows tests run under Wine, which cannot start the Linux nginx.
#define VORIX_SKIP_WITHOUT_NGINX() GTEST_SKIP() << "nginx runs on Linux; this test needs it started beside the process"
#else
#define VORIX_SKIP_WITHOUT_NGINX()                                                       \
  do {                                                                                   \
    if (!::vorix::testing::nginxSite::available())                                       \
      GTEST_SKIP() << "nginx is not installed at " << ::vorix::testing::nginxBinary      \
                   << " (apt-get install nginx-light); skipping the test against nginx"; \
  } while (0)
#endif
