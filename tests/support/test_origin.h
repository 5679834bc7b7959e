#pragma once
// A programmable HTTPS origin for tests: listens on 127.0.0.1, serves each TCP connection on its
// own thread with the test CA's server certificate, and hands every request to a handler that
// decides what goes on the wire (normal replies, delays, slow or broken bodies, chunking, gzip,
// wrong lengths). Keep-alive is supported; stop() (and the destructor) closes everything at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorix::testing {

// The folder made at configure time by make-test-ca.sh: ca.pem, ca-key.pem, server.pem,
// server-key.pem (server certificate for IP 127.0.0.1 and DNS localhost).
inline constexpr const char* testCaDir = VORIX_TEST_CA_DIR;
std::string testCaFile();  // testCaDir + "/ca.pem"

using headerList = std::vector<std::pair<std::string, std::string>>;

struct originRequest {
  std::string method;
  std::string target;  // the raw request target, e.g. "/a%20b.json?x=1"
  std::string path;    // target up to "?"
  headerList headers;  // in the order received
  int connection = 0;  // which TCP connection carried it (1 = first accepted)

  // The first value of the named header (any letter case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct originConnectionState;

// What a handler writes with. Every call is a no-op once the connection is closed, a write failed
// or the origin is stopping; ok() tells which.
class originConnection {
 public:
  explicit originConnection(originConnectionState& state) : state_(state) {}

  // A whole reply. "Content-Length" is added unless headers already hold "Content-Length" or
  // "Transfer-Encoding".
  void respond(int status, const headerList& headers, std::string_view body);
  void respond(int status, std::string_view body, std::string_view contentType = "text/plain");
  // The status line and exactly these headers, nothing added; the body follows by sendRaw,
  // sendSlowly or sendChunk.
  void sendHead(int status, const headerList& headers);
  void sendRaw(std::string_view bytes);
  // body in pieces of piece bytes, waiting gap before each piece after the first.
  void sendSlowly(std::string_view body, std::size_t piece, std::chrono::milliseconds gap);
  // One chunk of a "Transfer-Encoding: chunked" body, and the last chunk.
  void sendChunk(std::string_view data);
  void endChunks();
  // Waits, returning early when the origin stops.
  void sleep(std::chrono::milliseconds d);
  // Ends the TCP connection after what was written (without a TLS close), e.g. to break a body off.
  void close();
  bool ok() const;

 private:
  originConnectionState& state_;
};

using originHandler = std::function<void(const originRequest&, originConnection&)>;

// gzip ("Content-Encoding: gzip") form of data.
std::string gzipBytes(std::string_view data);

// A fixed port lies in the range the system hands out to outgoing connections, so a client of
// anything on the machine may have had it as its own end and left it in TCP's TIME_WAIT, which
// blocks a listener for up to a minute even with SO_REUSEADDR. Waits (up to 65 s) while that is
// all that keeps 127.0.0.1:port from being bound; returns at once when it can be bound, or when
// something listens there (a real owner, for the caller to report).
void waitOutTimeWait(unsigned short port);

class testOrigin {
 public:
  // Listens on 127.0.0.1:port (0 = a free port). Throws std::runtime_error when it cannot.
  // The handler runs on the connection's thread; if it writes nothing the reply is a 500.
  explicit testOrigin(originHandler handler, unsigned short port = 0);
  ~testOrigin();
  testOrigin(const testOrigin&) = delete;
  testOrigin& operator=(const testOrigin&) = delete;

  unsigned short port() const;
  std::string url() const;  // "https://127.0.0.1:<port>"; "https://localhost:<port>" on Windows
  // Requests seen for a path (target up to "?"), and in all.
  int requests(std::string_view path) const;
  int requests() const;
  int connections() const;         // TCP connections accepted so far
  int resumedConnections() const;  // of those, the ones whose TLS handshake resumed a session
  // Closes the listener and every connection at once and joins all threads; idempotent.
  void stop();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace vorix::testing
