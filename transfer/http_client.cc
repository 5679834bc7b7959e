#include "transfer/http_client.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "store/atomic_write.h"
#include "store/text.h"
#include "transfer/tls_options.h"

namespace vorix {
namespace {

// Decoded bytes held per transfer before it pauses; a reader that falls behind costs no more.
constexpr std::size_t bufferLimit = 256 * 1024;
// Idle handle pairs (each with its connection cache) kept for reuse.
constexpr std::size_t idleLimit = 16;
// Longest single wait on the sockets; cancellation and the header deadline wake it sooner.
constexpr int pollSliceMs = 1000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A multi handle with the one easy handle it runs. Connections stay in the multi handle's cache
// between transfers, so keeping the pair is what makes connection reuse work.
struct handlePair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The connection the last transfer left in the cache, CURL_SOCKET_BAD when none is known.
  curl_socket_t sock = CURL_SOCKET_BAD;
};

// A kept connection must have nothing to say between responses. Bytes an upstream sent beyond
// its Content-Length would otherwise be read as the next response ("Received HTTP/0.9 when not
// allowed"), and curl's own liveness check counts waiting bytes as alive.
bool quiet(const handlePair& h) {
  if (h.sock == CURL_SOCKET_BAD) return true;
#ifdef _WIN32
  WSAPOLLFD p{h.sock, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 0;
#else
  pollfd p{h.sock, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
#endif
}

void destroy(handlePair& h) {
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
  h = {};
}

}  // namespace

struct handlePool {
  std::mutex mu;
  std::vector<handlePair> idle;  // guarded by mu

  ~handlePool() {
    for (auto& h : idle) destroy(h);
  }

  handlePair take() {
    for (;;) {
      handlePair h;
      {
        std::lock_guard guard(mu);
        if (idle.empty()) break;
        h = idle.back();
        idle.pop_back();
      }
      // Checked again here: excess bytes may have come after the pair was given back.
      if (quiet(h)) return h;
      destroy(h);
    }
    // Here rather than when the client is made: on Linux the first call loads libcurl, and a
    // start that never fetches anything should not pay for loading it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handlePair h{curl_multi_init(), curl_easy_init()};
    if (!h.multi || !h.easy) destroy(h);
    return h;
  }

  void give(handlePair h) {
    if (!quiet(h)) {
      destroy(h);
      return;
    }
    {
      std::lock_guard guard(mu);
      if (idle.size() < idleLimit) {
        idle.push_back(h);
        return;
      }
    }
    destroy(h);
  }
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
  std::string caError;            // why the extra bundle could not be loaded; empty when fine
  handlePool pool;

#ifndef _WIN32
  ~clientCore() {
    for (X509* c : extraCerts) X509_free(c);
  }
#endif
};

struct httpClient {
  std::shared_ptr<clientCore> core;
};

struct bodyStream {
  std::shared_ptr<clientCore> core;
  context* ctx = nullptr;
  std::string url;
  handlePair h;
  bool attached = false;  // easy is in multi
  bool hooked = false;
  std::uint64_t waker = 0;
  curl_slist* requestHeaders = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response headers as they arrive; a new status line starts a new block (1xx, proxies).
  int status = 0;
  std::vector<header> headers;
  bool headersDone = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set when the request goes out

  std::chrono::steady_clock::time_point lastByte;  // when the body last delivered bytes
  std::string buf;  // decoded body bytes not yet read, from pos
  std::size_t pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode code = CURLE_OK;
  std::optional<error> sticky;  // once a read failed, every later read fails the same way
  std::string errorText;        // wraps every read error when set
  bool closed = false;

  ~bodyStream() { close(); }

  void close() {
    if (closed) return;
    closed = true;
    if (hooked) {
      removeOnCancel(*ctx, waker);
      hooked = false;
    }
    if (attached) {
      // Only while the handle is in its multi handle does curl find the cached connection.
      h.sock = CURL_SOCKET_BAD;
      if (done && code == CURLE_OK) curl_easy_getinfo(h.easy, CURLINFO_ACTIVESOCKET, &h.sock);
      curl_multi_remove_handle(h.multi, h.easy);
      attached = false;
    }
    if (h.easy) {
      // Only a finished transfer leaves a connection worth keeping (and a handle in a clean
      // state); an abandoned one has its connection closed by curl anyway.
      if (done && code == CURLE_OK) core->pool.give(h);
      else destroy(h);
      h = {};
    }
    curl_slist_free_all(requestHeaders);
    requestHeaders = nullptr;
    buf.clear();
    buf.shrink_to_fit();
  }
};

namespace {

// curl's error buffer says what happened in this transfer ("Could not resolve host: x"); the
// code's generic text is the fallback.
std::string curlText(CURLcode code, const char* errbuf) {
  std::string detail(trim(errbuf ? errbuf : ""));
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<bodyStream*>(user);
  size_t n = size * count;
  // After the final headers only trailers come; they are not part of the response's headers.
  if (s.headersDone) return n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    s.headers.clear();
    s.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      s.status = code;
    }
    return n;
  }
  if (trim(line).empty()) {
    // 1xx answers (100 Continue, 103 Early Hints) come before the real one.
    if (s.status >= 200) s.headersDone = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !s.headers.empty()) {
    s.headers.back().value += " " + std::string(trim(line));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  s.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<bodyStream*>(user);
  size_t n = size * count;
  // Refused bytes are kept by curl and offered again after curl_easy_pause(CONT).
  if (s.buf.size() - s.pos >= bufferLimit) {
    s.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s.pos > 0 && s.pos == s.buf.size()) {
    s.buf.clear();
    s.pos = 0;
  }
  s.buf.append(data, n);
  s.lastByte = std::chrono::steady_clock::now();
  return n;
}

// Runs just before the request is written on a fresh or reused connection: the header deadline
// counts from here, so connecting and a proxy tunnel are not part of it.
int onRequest(void* user, char*, char*, int, int) {
  auto& s = *static_cast<bodyStream*>(user);
  s.deadline = std::chrono::steady_clock::now() + s.core->settings.headerTimeout;
  return CURL_PREREQFUNC_OK;
}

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
  else
    core.extraPem = std::move(*text);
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

void drainMessages(bodyStream& s) {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(s.h.multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == s.h.easy) {
      s.done = true;
      s.code = m->data.result;
    }
  }
}

result<void> perform(bodyStream& s) {
  int running = 0;
  CURLMcode mc = curl_multi_perform(s.h.multi, &running);
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  drainMessages(s);
  return {};
}

result<void> waitSockets(bodyStream& s, int timeoutMs) {
  CURLMcode mc = curl_multi_poll(s.h.multi, nullptr, 0, timeoutMs, nullptr);
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  return {};
}

void resume(bodyStream& s) {
  s.paused = false;
  // May call onBody right here with the bytes it refused before.
  curl_easy_pause(s.h.easy, CURLPAUSE_CONT);
}

result<void> start(bodyStream& s, const std::vector<header>& headers) {
  // The text says why: on Linux, when libcurl could not be loaded, it names the load failure.
  if (!s.h.easy) return fail(std::string("Cannot create an HTTP transfer: ") + curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* e = s.h.easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
  // A proxy's "200 Connection established" must not pass for the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Decoded gzip would make a byte range meaningless, so a ranged request offers no coding.
  bool ranged = hasHeader(headers, "Range");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ranged ? nullptr : "gzip");
#ifdef _WIN32
  if (!s.core->extraPem.empty()) {
    curl_blob blob{s.core->extraPem.data(), s.core->extraPem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, schannelSslOptions);
#else
  if (!s.core->extraCerts.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, s.core.get());
  }
#endif
  for (const auto& h : headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    s.requestHeaders = curl_slist_append(s.requestHeaders, line.c_str());
  }
  // curl's own "Accept: */*" is not something this client sends.
  if (!hasHeader(headers, "Accept")) s.requestHeaders = curl_slist_append(s.requestHeaders, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.requestHeaders);

  CURLMcode mc = curl_multi_add_handle(s.h.multi, e);
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  s.attached = true;
  CURLM* multi = s.h.multi;
  s.waker = onCancel(*s.ctx, [multi] { curl_multi_wakeup(multi); });
  s.hooked = true;
  return {};
}

result<void> awaitHeaders(bodyStream& s) {
  for (;;) {
    if (cancelled(*s.ctx)) return fail(cancellation());
    if (auto r = perform(s); !r) return r;
    if (s.headersDone) return {};
    if (s.done) {
      if (s.code != CURLE_OK) return fail(curlText(s.code, s.errbuf));
      return fail("The connection ended before the response headers");
    }
    int wait = pollSliceMs;
    if (s.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return fail("No response headers arrived within " + durationText(s.core->settings.headerTimeout));
      wait = static_cast<int>(std::min<long long>(wait, left.count() + 1));
    }
    if (auto r = waitSockets(s, wait); !r) return r;
  }
}

bool isFollowable(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string getPrefix(std::string_view s) { return "Get \"" + std::string(s) + "\": "; }

}  // namespace

std::shared_ptr<httpClient> newHttpClient(const clientSettings& settings) {
  auto core = std::make_shared<clientCore>();
  core->settings = settings;
  loadBundle(*core);
  return std::make_shared<httpClient>(httpClient{std::move(core)});
}

std::string headerValue(const response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (equalFold(h.name, name)) return std::string(trim(h.value));
  return "";
}

namespace {

// Stops the transfer at once rather than when the caller gets round to closing.
void stopTransfer(bodyStream& s) {
  if (!s.attached) return;
  curl_multi_remove_handle(s.h.multi, s.h.easy);
  s.attached = false;
}

// One read without the sticky error and the caller's prefix: every error is the raw cause.
result<std::size_t> pull(bodyStream& s, char* out, std::size_t size) {
  // Only time spent waiting inside this read counts: a reader that took its time before
  // asking again is not the upstream stalling.
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    if (cancelled(*s.ctx)) {
      stopTransfer(s);
      return fail(cancellation());
    }
    if (s.pos < s.buf.size()) {
      std::size_t n = std::min(size, s.buf.size() - s.pos);
      std::memcpy(out, s.buf.data() + s.pos, n);
      s.pos += n;
      if (s.pos == s.buf.size()) {
        s.buf.clear();
        s.pos = 0;
        if (s.paused) resume(s);
      }
      return n;
    }
    if (size == 0) return 0;
    if (s.done) {
      if (s.code == CURLE_OK) return 0;
      return fail(curlText(s.code, s.errbuf));
    }
    if (s.paused) resume(s);
    if (auto p = perform(s); !p) return std::unexpected(p.error());
    if (s.pos < s.buf.size() || s.done || s.paused) continue;
    const auto stall = s.core->settings.bodyStallTimeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(s.lastByte, asked) + stall -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stopTransfer(s);
      return fail("The download stopped: no data arrived for " + durationText(stall));
    }
    // Only an unpaused transfer is watched by curl_multi_poll; a paused one would stall here.
    if (auto w = waitSockets(s, static_cast<int>(std::min<long long>(pollSliceMs, left.count() + 1))); !w)
      return std::unexpected(w.error());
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
  std::string url = req.url;
  for (int sent = 1;; ++sent) {
    auto s = std::make_shared<bodyStream>();
    s->core = core;
    s->ctx = &ctx;
    s->url = url;
    s->h = core->pool.take();
    if (auto started = start(*s, req.headers); !started) return std::unexpected(wrap(started.error(), getPrefix(url)));
    if (auto got = awaitHeaders(*s); !got) {
      s->close();
      return std::unexpected(wrap(got.error(), getPrefix(url)));
    }
    response r{s->status, s->headers, s};
    if (!req.allowRedirect || !isFollowable(r.status)) return r;
    char* target = nullptr;
    if (curl_easy_getinfo(s->h.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return r;
    std::string next = target;
    std::string location = headerValue(r, "Location");
    closeBody(r);
    if (auto allowed = req.allowRedirect(next, location, sent); !allowed)
      return std::unexpected(wrap(allowed.error(), getPrefix(location)));
    url = next;
  }
}

}  // namespace vorix
