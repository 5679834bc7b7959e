#include "transfer/http_client.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "store/atomic_write.h"
#include "transfer/tls_options.h"

// How the client is built. Every upstream request of the process runs in one libcurl multi
// handle, so that all of them share one connection cache: a request reuses an idle connection
// to the content site when there is one, and requests that run at once become streams of one
// HTTP/2 connection where the site offers it. The TLS session cache (and the DNS cache) live in
// a share object the multi handle's transfers all use, so a new connection resumes the session
// instead of a full handshake.
//
// libcurl handles are not to be used by two threads at once, and sharing a connection cache
// between threads through a share object is not supported; so at any moment one thread at most
// calls libcurl on the multi handle and the handles in it: the driver. There is no thread of
// its own for it. A thread that waits for its transfer (its headers, the next bytes, the end)
// becomes the driver when no other thread is, and drives the whole pool while it waits; so the
// common case, one request in flight, costs no hand-off between threads at all: no wake-up, no
// condition variable that anyone sleeps on. A thread that finds another driving queues what it
// needs (a transfer to add, remove or resume) under the client's mutex, wakes the driver with
// curl_multi_wakeup (the one call libcurl allows from any thread) and sleeps on its transfer's
// condition variable, which the driver's callbacks notify. A driver whose wait is over hands
// the role to one of the sleepers, which takes it up when its own wait is not over either.

namespace vorix {
namespace {

// Decoded bytes held per transfer before it pauses; a reader that falls behind costs no more
// than this twice (what it is reading, and what arrived meanwhile).
constexpr std::size_t bufferLimit = 256 * 1024;
// Idle connections the pool keeps open for reuse.
constexpr long idleLimit = 16;
// Longest single wait of the driver on the sockets, and of a reader on its transfer; work and
// cancellation wake both sooner.
constexpr int pollSliceMs = 1000;
// A warm-up that has not connected by then gives up; a request made meanwhile waits for its
// connection no longer than it would for one of its own.
constexpr long warmUpConnectMs = 30000;

using steadyClock = std::chrono::steady_clock;

// An HTTP/1.1 connection that went back into the cache, watched until a request takes it again:
// it must have nothing to say between responses. Bytes an upstream sent beyond its
// Content-Length would otherwise be read as the next response ("Received HTTP/0.9 when not
// allowed"), and curl's own liveness check counts waiting bytes as alive.
struct idleConnection {
  curl_socket_t sock = CURL_SOCKET_BAD;
  int localPort = 0, peerPort = 0;  // what the request callback of a reusing transfer names
};

bool quiet(curl_socket_t sock) {
#ifdef _WIN32
  WSAPOLLFD p{sock, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 0;
#else
  pollfd p{sock, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
#endif
}

// Not a close: curl still owns the socket and closes it itself, so its number cannot be reused
// under curl. Shut down, the connection reads as ended, and curl drops it instead of reusing it.
void silence(curl_socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
}

bool ports(curl_socket_t sock, int& local, int& peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto portOf = [](const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port));
    if (s.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port));
    return 0;
  };
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  local = portOf(a);
  len = sizeof a;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  peer = portOf(a);
  return local != 0;
}

}  // namespace

struct clientCore;

// One request on the wire, shared by the thread that sent it and the driver.
struct transfer {
  clientCore* core = nullptr;
  std::string url;
  CURL* easy = nullptr;  // touched only by the driver once queued
  curl_slist* requestHeaders = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  int localPort = 0, peerPort = 0;  // the driver's: the connection the request went out on
  bool warmUp = false;              // a connection made ready for later requests; no request
  std::condition_variable changed;  // with core->mu: headers, bytes, the end, a cancellation

  // Guarded by core->mu. Written by the driver's callbacks, read by the requesting thread.
  int status = 0;
  std::vector<header> headers;  // a new status line starts a new block (1xx, proxies)
  bool headersDone = false;
  std::optional<steadyClock::time_point> deadline;  // set when the request goes out
  steadyClock::time_point lastByte;                 // when the body last delivered bytes
  std::string incoming;                             // decoded body bytes not yet taken
  bool paused = false, resumeQueued = false, removeQueued = false;
  bool done = false;
  std::uint64_t events = 0;  // counts what the driver delivered: a driver stops waiting on news
  CURLcode code = CURLE_OK;
  std::string failure;  // curl's words for a failed transfer
};

// What a client and its open bodies share, so a body may outlive the client object.
struct clientCore {
  clientSettings settings;
#ifdef _WIN32
  // Schannel takes the bundle as it is; given one, it trusts only the bundle's roots.
  std::string extraPem;
#else
  std::vector<X509*> extraCerts;  // owned
#endif
  std::string caError;  // why the extra bundle could not be loaded; empty when fine

  std::once_flag started;
  std::string startError;  // set once by the start; non-empty when the pool cannot run
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::once_flag warmed;

  std::mutex mu;  // guards the queues below, the role and the fields of every transfer marked so
  std::vector<std::shared_ptr<transfer>> toAdd, toRemove, toResume;
  bool driving = false;  // some thread holds the driver's role
  // Handles of ended transfers, reset, for the next ones: a new handle costs allocations and
  // buffers that a request of a few bytes notices.
  std::vector<CURL*> spareEasy;
  std::vector<transfer*> sleepers;  // transfers whose thread sleeps on changed while another drives

  // The driver's own: only the thread that holds the role touches them; no lock.
  std::unordered_map<CURL*, std::shared_ptr<transfer>> running;
  std::vector<idleConnection> idle;

  ~clientCore();
};

struct httpClient {
  std::shared_ptr<clientCore> core;
};

struct bodyStream {
  std::shared_ptr<clientCore> core;
  std::shared_ptr<transfer> t;
  context* ctx = nullptr;
  bool hooked = false;
  std::uint64_t waker = 0;

  std::string reading;  // bytes taken from the transfer, handed out from pos; this reader's own
  std::size_t pos = 0;
  std::optional<error> sticky;  // once a read failed, every later read fails the same way
  std::string errorText;        // wraps every read error when set
  bool closed = false;

  ~bodyStream() { close(); }
  void close();
};

namespace {

void wake(clientCore& core) { curl_multi_wakeup(core.multi); }

void detach(clientCore& core, transfer& t);

// Gives up the driver's role (held, with core.mu locked): what was queued to be taken out goes
// first, since no thread may come back to drive for it; then one sleeper, if any, is woken to
// take the role up.
void letGo(clientCore& core, std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<transfer>> removes;
  while (!core.toRemove.empty()) {
    removes.swap(core.toRemove);
    lock.unlock();
    for (auto& t : removes) detach(core, *t);
    removes.clear();
    lock.lock();
  }
  core.driving = false;
  if (!core.sleepers.empty()) core.sleepers.front()->changed.notify_all();
}

// Ends the transfer at once: out of the multi handle, which closes an HTTP/1.1 connection in
// mid-response and resets only this stream of an HTTP/2 one. Done here when no thread drives,
// else by the driver.
void stopTransfer(bodyStream& s) {
  clientCore& core = *s.core;
  std::unique_lock lock(core.mu);
  if (s.t->done || s.t->removeQueued) return;
  s.t->removeQueued = true;
  core.toRemove.push_back(s.t);
  if (core.driving) {
    wake(core);
    return;
  }
  core.driving = true;
  letGo(core, lock);
}

}  // namespace

void bodyStream::close() {
  if (closed) return;
  closed = true;
  if (hooked) {
    removeOnCancel(*ctx, waker);
    hooked = false;
  }
  if (t) stopTransfer(*this);
  reading.clear();
  reading.shrink_to_fit();
}

namespace {

// curl's error buffer says what happened in this transfer ("Could not resolve host: x"); the
// code's generic text is the fallback.
std::string curlText(CURLcode code, const char* errbuf) {
  std::string detail(trimSpace(errbuf ? errbuf : ""));
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

// What a failed transfer tells the reader: the site out of reach (no name, no connection, no
// TLS, no answer in time, a connection lost on the way) or a site answering in a way HTTP does
// not allow. Decided by the code, never by curl's words.
errorCategory categoryOfCurl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY: return errorCategory::offline;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_TOO_MANY_REDIRECTS: return errorCategory::site;
    default: return errorCategory::other;
  }
}

// A transfer that curl ended with an error, as this program's error.
error transferFailure(const transfer& t) { return categorized(failure(t.failure), categoryOfCurl(t.code)); }

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

bool isFollowable(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The callbacks below run on the driver thread, inside curl.

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  std::lock_guard guard(t.core->mu);
  // After the final headers only trailers come; they are not part of the response's headers.
  if (t.headersDone) return n;
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t.status = code;
    }
    return n;
  }
  if (trimSpace(line).empty()) {
    // 1xx answers (100 Continue, 103 Early Hints) come before the real one.
    if (t.status >= 200) {
      t.headersDone = true;
      ++t.events;
      t.changed.notify_all();
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().value += " " + std::string(trimSpace(line));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.push_back({std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1)))});
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  size_t n = size * count;
  std::lock_guard guard(t.core->mu);
  // Refused bytes are kept by curl and offered again after curl_easy_pause(CONT).
  if (t.incoming.size() >= bufferLimit) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.incoming.append(data, n);
  t.lastByte = steadyClock::now();
  ++t.events;
  t.changed.notify_all();
  return n;
}

// Runs just before the request is written on a fresh or reused connection: the header deadline
// counts from here, so connecting, a proxy tunnel and waiting for a stream are not part of it.
int onRequest(void* user, char*, char*, int peerPort, int localPort) {
  auto& t = *static_cast<transfer*>(user);
  // Connected and through the TLS handshake: that was all a warm-up wanted. Ended before any
  // request, the transfer leaves an HTTP/2 connection in the cache for the next request; an
  // HTTP/1.1 one is closed, since it cannot be handed on without a request.
  if (t.warmUp) return CURL_PREREQFUNC_ABORT;
  auto& idle = t.core->idle;
  t.localPort = localPort;
  t.peerPort = peerPort;
  // The connection is in use again: bytes on it are this response's, not left-overs.
  std::erase_if(idle, [&](const idleConnection& c) { return c.localPort == localPort && c.peerPort == peerPort; });
  std::lock_guard guard(t.core->mu);
  t.deadline = steadyClock::now() + t.core->settings.headerTimeout;
  return CURL_PREREQFUNC_OK;
}

// curl closes every socket through here, whichever transfer opened it.
int onCloseSocket(void* user, curl_socket_t sock) {
  auto& core = *static_cast<clientCore*>(user);
  std::erase_if(core.idle, [&](const idleConnection& c) { return c.sock == sock; });
#ifdef _WIN32
  return ::closesocket(sock);
#else
  return ::close(sock);
#endif
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<clientCore*>(user)->shareLocks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) { static_cast<clientCore*>(user)->shareLocks[data].unlock(); }

#ifdef _WIN32
void loadBundle(clientCore& core) {
  const std::string& path = core.settings.caBundle;
  if (path.empty()) return;
  auto text = readFile(std::filesystem::path(path));
  if (!text) {
    core.caError = "Cannot read the CA bundle " + path + ": " + message(text.error());
    return;
  }
  if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    core.caError = "The CA bundle " + path + " holds no certificate";
  else core.extraPem = std::move(*text);
}
#else
// Adds the extra CA to the trust store curl built from the system bundle, keeping both.
CURLcode onTlsContext(CURL*, void* sslctx, void* user) {
  auto& core = *static_cast<clientCore*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (X509* cert : core.extraCerts) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a certificate already in the store is not a failure
  return CURLE_OK;
}

void loadBundle(clientCore& core) {
  const std::string& path = core.settings.caBundle;
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    core.caError = "Cannot read the CA bundle " + path + ": " + std::strerror(errno);
    return;
  }
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) core.extraCerts.push_back(cert);
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  std::fclose(f);
  if (core.extraCerts.empty()) core.caError = "The CA bundle " + path + " holds no certificate";
}
#endif

bool hasHeader(const std::vector<header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return true;
  return false;
}

// Whether a transfer other than t has its request out on that connection: within one
// curl_multi_perform a connection that one transfer gave back may already carry the next.
bool carriesRequest(const clientCore& core, const idleConnection& c, const transfer* t) {
  for (const auto& [easy, other] : core.running)
    if (other.get() != t && other->localPort == c.localPort && other->peerPort == c.peerPort) return true;
  return false;
}

// The driver's side of a transfer's end: what the reader will learn, and whether the
// connection it leaves in the cache may serve again.
void finish(clientCore& core, transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    curl_socket_t sock = CURL_SOCKET_BAD;
    long version = 0;
    // Only while the handle is still in the multi handle does curl find the cached connection.
    curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &sock);
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    // HTTP/2 frames every byte, and an idle HTTP/2 connection may rightly hear from the server
    // (settings, pings), so only HTTP/1 connections are watched.
    if (sock != CURL_SOCKET_BAD && version != CURL_HTTP_VERSION_2_0) {
      // The request callback named the connection already; asking the socket costs two calls.
      idleConnection c{sock, t.localPort, t.peerPort};
      if (c.localPort == 0 && !ports(sock, c.localPort, c.peerPort)) {
        silence(sock);  // it could not be told from a reused one later
      } else if (!carriesRequest(core, c, &t)) {
        if (quiet(sock)) core.idle.push_back(c);
        else silence(sock);
      }
    }
  }
  std::lock_guard guard(core.mu);
  t.done = true;
  t.code = code;
  if (code != CURLE_OK) t.failure = curlText(code, t.errbuf);
  ++t.events;
  t.changed.notify_all();
}

// Takes the transfer out of the multi handle (when it is there) and keeps or frees its handle.
void detach(clientCore& core, transfer& t) {
  if (!t.easy) return;
  core.running.erase(t.easy);
  curl_multi_remove_handle(core.multi, t.easy);
  curl_easy_reset(t.easy);
  {
    std::lock_guard guard(core.mu);
    if (core.spareEasy.size() < static_cast<std::size_t>(idleLimit)) {
      core.spareEasy.push_back(t.easy);
      t.easy = nullptr;
    }
  }
  if (t.easy) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.requestHeaders);
  t.requestHeaders = nullptr;
}

void add(clientCore& core, const std::shared_ptr<transfer>& t) {
  if (!t->easy) return;  // its reader gave up before the driver saw it
  curl_easy_setopt(t->easy, CURLOPT_SHARE, core.share);
  CURLMcode mc = curl_multi_add_handle(core.multi, t->easy);
  if (mc != CURLM_OK) {
    std::lock_guard guard(core.mu);
    t->done = true;
    t->code = CURLE_FAILED_INIT;
    t->failure = curl_multi_strerror(mc);
    ++t->events;
    t->changed.notify_all();
    return;
  }
  core.running.emplace(t->easy, t);
}

// One round of the driver (the role held, core.mu not): what was queued, then whatever the
// sockets have ready. Callbacks deliver into the transfers and wake their sleepers.
void service(clientCore& core) {
  std::vector<std::shared_ptr<transfer>> adds, removes, resumes;
  {
    std::lock_guard guard(core.mu);
    adds.swap(core.toAdd);
    removes.swap(core.toRemove);
    resumes.swap(core.toResume);
  }
  for (auto& t : removes) detach(core, *t);
  for (auto& t : resumes) {
    if (!t->easy || !core.running.contains(t->easy)) continue;
    {
      std::lock_guard guard(core.mu);
      t->paused = false;
      t->resumeQueued = false;
    }
    // May call onBody right here with the bytes it refused before.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
  if (!adds.empty()) {
    // Checked again just before a request may take one: excess bytes may have come late.
    std::erase_if(core.idle, [&](const idleConnection& c) {
      if (carriesRequest(core, c, nullptr)) return true;
      if (quiet(c.sock)) return false;
      silence(c.sock);
      return true;
    });
    for (auto& t : adds) add(core, t);
  }

  int runningCount = 0;
  curl_multi_perform(core.multi, &runningCount);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(core.multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    auto it = core.running.find(m->easy_handle);
    if (it == core.running.end()) continue;
    auto t = it->second;
    finish(core, *t, m->data.result);
    // Every byte has been delivered (a paused transfer is not done), so the handle can go.
    detach(core, *t);
  }
}

// A thread's wait for its transfer t, with core.mu held through lock. Each step() waits at most
// the time given and returns with the lock held; the caller checks what it waits for between
// steps. While no other thread drives, the waiter drives the pool itself and keeps the role
// from step to step; the end of the wait gives it up.
struct poolWait {
  clientCore& core;
  transfer& t;
  std::unique_lock<std::mutex>& lock;
  bool driving = false;

  poolWait(clientCore& c, transfer& tr, std::unique_lock<std::mutex>& l) : core(c), t(tr), lock(l) {}
  poolWait(const poolWait&) = delete;
  poolWait& operator=(const poolWait&) = delete;
  // Every way out of a wait holds the lock; the role must never stay taken.
  ~poolWait() {
    if (!lock.owns_lock()) lock.lock();
    if (driving) letGo(core, lock);
    else if (!core.driving && !core.sleepers.empty()) core.sleepers.front()->changed.notify_all();
  }

  void step(std::chrono::milliseconds wait) {
    if (!driving && core.driving) {
      core.sleepers.push_back(&t);
      t.changed.wait_for(lock, wait);
      std::erase(core.sleepers, &t);
      return;
    }
    driving = core.driving = true;
    const std::uint64_t seen = t.events;
    lock.unlock();
    service(core);
    lock.lock();
    if (t.events != seen) return;
    lock.unlock();
    // A cancellation, work queued by another thread and curl's own timers end this sooner.
    curl_multi_poll(core.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    lock.lock();
  }
};

// Rouses whoever waits for t: its own thread when it sleeps, the pool when t's thread drives it.
void rouse(clientCore& core, transfer& t) {
  std::lock_guard guard(core.mu);
  t.changed.notify_all();
  if (core.driving) wake(core);
}

// Here rather than when the client is made: on Linux the first call loads libcurl, and a start
// that never fetches anything should not pay for loading it.
void startPool(clientCore& core) {
  std::call_once(core.started, [&core] {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    core.multi = curl_multi_init();
    core.share = curl_share_init();
    if (!core.multi || !core.share) {
      // The text says why: on Linux, when libcurl could not be loaded, it names the load failure.
      core.startError = std::string("Cannot create an HTTP transfer: ") + curl_easy_strerror(CURLE_FAILED_INIT);
      if (core.multi) curl_multi_cleanup(core.multi);
      if (core.share) curl_share_cleanup(core.share);
      core.multi = nullptr;
      core.share = nullptr;
      return;
    }
    curl_multi_setopt(core.multi, CURLMOPT_MAXCONNECTS, idleLimit);
    curl_share_setopt(core.share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(core.share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(core.share, CURLSHOPT_USERDATA, &core);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  });
}

// Builds the transfer's easy handle on the sending thread; the driver has not seen it yet.
result<void> prepare(clientCore& core, transfer& t, const std::vector<header>& headers) {
  {
    std::lock_guard guard(core.mu);
    if (!core.spareEasy.empty()) {
      t.easy = core.spareEasy.back();
      core.spareEasy.pop_back();
    }
  }
  if (!t.easy) t.easy = curl_easy_init();
  if (!t.easy) return fail(std::string("Cannot create an HTTP transfer: ") + curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &core);
  // Requests sent at once wait for the connection being opened to say whether it multiplexes,
  // rather than each opening its own: with HTTP/2 they become streams of that one connection.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // A proxy's "200 Connection established" must not pass for the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Decoded gzip would make a byte range meaningless, so a ranged request offers no coding.
  bool ranged = hasHeader(headers, "Range");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ranged ? nullptr : "gzip");
#ifdef _WIN32
  if (!core.extraPem.empty()) {
    curl_blob blob{core.extraPem.data(), core.extraPem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, schannelSslOptions);
  // An https proxy's certificate is checked by Schannel too, with its own options.
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, schannelSslOptions);
#else
  if (!core.extraCerts.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &core);
  }
#endif
  for (const auto& h : headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.requestHeaders = curl_slist_append(t.requestHeaders, line.c_str());
  }
  // curl's own "Accept: */*" is not something this client sends.
  if (!hasHeader(headers, "Accept")) t.requestHeaders = curl_slist_append(t.requestHeaders, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.requestHeaders);
  return {};
}

result<void> awaitHeaders(bodyStream& s) {
  transfer& t = *s.t;
  std::unique_lock lock(s.core->mu);
  poolWait pool(*s.core, t, lock);
  for (;;) {
    // Asked under the lock that the cancel waker takes, so its wake-up cannot slip past.
    if (cancelled(*s.ctx)) return fail(cancellation());
    if (t.headersDone) return {};
    if (t.done) {
      if (t.code != CURLE_OK) return fail(transferFailure(t));
      return fail("The connection ended before the response headers", errorCategory::offline);
    }
    auto wait = std::chrono::milliseconds(pollSliceMs);
    if (t.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - steadyClock::now());
      if (left.count() <= 0)
        return fail("No response headers arrived within " + durationText(s.core->settings.headerTimeout),
                    errorCategory::offline);
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    pool.step(wait);
  }
}

std::string getPrefix(std::string_view s) { return "Get \"" + std::string(s) + "\": "; }

// The absolute URL a Location value names, resolved against the request's URL the way curl
// resolves it for a redirect it does not follow itself; "" when there is none. Done here rather
// than asked of curl, which knows it only once the redirect's body has been read.
std::string redirectTarget(const std::string& url, const std::string& location) {
  if (location.empty()) return "";
  CURLU* u = curl_url();
  if (!u) return "";
  std::string target;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
    target = text;
  curl_free(text);
  curl_url_cleanup(u);
  return target;
}

}  // namespace

// No thread is left to drive: every waiter and every body held the core.
clientCore::~clientCore() {
  if (multi) {
    for (auto& t : toRemove) detach(*this, *t);
    for (auto& t : toAdd) detach(*this, *t);
    while (!running.empty()) {
      auto t = running.begin()->second;
      detach(*this, *t);
    }
    for (CURL* e : spareEasy) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }
#ifndef _WIN32
  for (X509* c : extraCerts) X509_free(c);
#endif
}

std::shared_ptr<httpClient> newHttpClient(const clientSettings& settings) {
  auto core = std::make_shared<clientCore>();
  core->settings = settings;
  loadBundle(*core);
  return std::make_shared<httpClient>(httpClient{std::move(core)});
}

std::string headerValue(const response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (equalFold(h.name, name)) return std::string(trimSpace(h.value));
  return "";
}

namespace {

// One read without the sticky error and the caller's prefix: every error is the raw cause.
result<std::size_t> pull(bodyStream& s, char* out, std::size_t size) {
  // Only time spent waiting inside this read counts: a reader that took its time before
  // asking again is not the upstream stalling.
  const auto asked = steadyClock::now();
  transfer& t = *s.t;
  for (;;) {
    if (cancelled(*s.ctx)) {
      stopTransfer(s);
      return fail(cancellation());
    }
    if (s.pos < s.reading.size()) {
      std::size_t n = std::min(size, s.reading.size() - s.pos);
      std::memcpy(out, s.reading.data() + s.pos, n);
      s.pos += n;
      return n;
    }
    if (size == 0) return 0;
    bool stalled = false;
    {
      std::unique_lock lock(s.core->mu);
      poolWait pool(*s.core, t, lock);
      // Bytes refused while the buffer was full come once curl is told to go on: by whoever
      // drives, at once when another thread does, else at this reader's next wait.
      auto queueResume = [&] {
        t.resumeQueued = true;
        s.core->toResume.push_back(s.t);
        if (s.core->driving && !pool.driving) wake(*s.core);
      };
      for (;;) {
        if (cancelled(*s.ctx)) break;
        if (!t.incoming.empty()) {
          // The emptied buffer goes back, so its capacity serves the next bytes.
          s.reading.clear();
          s.pos = 0;
          s.reading.swap(t.incoming);
          if (t.paused && !t.resumeQueued && !t.done) queueResume();
          break;
        }
        if (t.done) {
          if (t.code == CURLE_OK) return 0;
          return fail(transferFailure(t));
        }
        if (t.paused && !t.resumeQueued) {
          queueResume();
          continue;
        }
        const auto stall = s.core->settings.bodyStallTimeout;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::max(t.lastByte, asked) + stall - steadyClock::now());
        if (left.count() <= 0) {
          stalled = true;
          break;
        }
        pool.step(std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(pollSliceMs)));
      }
    }
    if (stalled) {
      stopTransfer(s);
      return fail("The download stopped: no data arrived for " + durationText(s.core->settings.bodyStallTimeout),
                  errorCategory::offline);
    }
  }
}

}  // namespace

result<std::size_t> readBody(response& r, char* out, std::size_t size) {
  if (!r.body) return 0;
  bodyStream& s = *r.body;
  if (s.closed) return fail("The response body was already closed");
  if (!s.sticky) {
    auto n = pull(s, out, size);
    if (n) return n;
    s.sticky = s.errorText.empty() ? n.error() : wrap(n.error(), s.errorText);
  }
  return fail(*s.sticky);
}

void explainBodyErrors(response& r, std::string text) {
  if (r.body) r.body->errorText = std::move(text);
}

void closeBody(response& r) {
  if (r.body) r.body->close();
}

byteReader bodyReader(response& r) {
  return [body = r.body](char* buf, std::size_t size) -> result<std::size_t> {
    response view;
    view.body = body;
    return readBody(view, buf, size);
  };
}

result<response> send(httpClient& client, context& ctx, const fetchRequest& req) {
  const auto& core = client.core;
  if (!core->caError.empty()) return fail(core->caError);
  startPool(*core);
  std::string url = req.url;
  for (int sent = 1;; ++sent) {
    if (!core->startError.empty()) return fail(wrap(failure(core->startError), getPrefix(url)));
    auto s = std::make_shared<bodyStream>();
    s->core = core;
    s->ctx = &ctx;
    s->t = std::make_shared<transfer>();
    s->t->core = core.get();
    s->t->url = url;
    if (auto ready = prepare(*core, *s->t, req.headers); !ready) {
      curl_easy_cleanup(s->t->easy);
      curl_slist_free_all(s->t->requestHeaders);
      s->t.reset();
      return fail(wrap(ready.error(), getPrefix(url)));
    }
    transfer* tp = s->t.get();
    clientCore* cp = core.get();
    s->waker = onCancel(ctx, [tp, cp] { rouse(*cp, *tp); });
    s->hooked = true;
    {
      std::lock_guard guard(core->mu);
      core->toAdd.push_back(s->t);
      // The driver adds it; none there, awaitHeaders takes the role and does.
      if (core->driving) wake(*core);
    }
    if (auto got = awaitHeaders(*s); !got) {
      s->close();
      return fail(wrap(got.error(), getPrefix(url)));
    }
    response r;
    {
      std::lock_guard guard(core->mu);
      r.status = s->t->status;
      r.headers = s->t->headers;
    }
    r.body = s;
    if (!req.allowRedirect || !isFollowable(r.status)) return r;
    std::string location = headerValue(r, "Location");
    std::string next = redirectTarget(url, location);
    if (next.empty()) return r;
    closeBody(r);
    if (auto allowed = req.allowRedirect(next, location, sent); !allowed)
      return fail(wrap(allowed.error(), getPrefix(location)));
    url = next;
  }
}

void warmUp(httpClient& client, const std::string& url) {
  clientCore& core = *client.core;
  std::call_once(core.warmed, [&] {
    if (!core.caError.empty()) return;
    startPool(core);
    if (!core.startError.empty()) return;
    auto t = std::make_shared<transfer>();
    t->core = &core;
    t->url = url;
    t->warmUp = true;
    if (auto ready = prepare(core, *t, {}); !ready) {
      curl_easy_cleanup(t->easy);
      curl_slist_free_all(t->requestHeaders);
      return;
    }
    curl_easy_setopt(t->easy, CURLOPT_CONNECTTIMEOUT_MS, warmUpConnectMs);
    std::unique_lock lock(core.mu);
    core.toAdd.push_back(t);
    if (core.driving) wake(core);
    poolWait pool(core, *t, lock);
    while (!t->done) pool.step(std::chrono::milliseconds(pollSliceMs));
  });
}

}  // namespace vorix
