#pragma once
// The one HTTPS client of the process (libcurl underneath): GETs with streamed bodies, a
// response-header deadline, manual redirects and per-request cancellation. Proxies come from the
// environment ("https_proxy", "no_proxy", ...); TLS peers are always verified; no cookies, no
// overall time-out.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/atomic_write.h"

namespace vorix {

struct clientSettings {
  std::string caBundle;                            // extra CA bundle (PEM) trusted besides the system store; may be empty
  std::chrono::milliseconds headerTimeout{45000};  // request written -> final response headers
  // A body read that sees no byte for this long fails as a body that broke off; a body that
  // keeps arriving, however slowly, is never cut off.
  std::chrono::milliseconds bodyStallTimeout{60000};
};

// Opaque; safe for concurrent use by any number of threads. All requests of one client share its
// connection pool: a request takes an idle connection to its host when there is one (never one
// that sent bytes beyond its last reply), new connections resume an earlier TLS session, and
// requests that run at once share one HTTP/2 connection as streams where the server offers
// HTTP/2 through ALPN. The pool has no thread of its own: the threads that wait for their
// requests drive it in turn.
struct httpClient;

// Never fails: a CA bundle that cannot be loaded makes every send() fail with the reason instead.
std::shared_ptr<httpClient> newHttpClient(const clientSettings& settings);

struct header {
  std::string name, value;
};

// Opaque: one transfer in progress. Used by one thread at a time.
struct bodyStream;

struct response {
  int status = 0;
  std::vector<header> headers;  // the final response's headers, in order, as received (a
                                // "Content-Encoding: gzip" stays although the body is decoded)
  std::shared_ptr<bodyStream> body;
};

// The whole value of the first header line of that name (any letter case), trimmed; "" when
// absent. A list such as "public, no-store" stays whole, so later members still count.
std::string headerValue(const response& r, std::string_view name);

// Pulls up to size decoded bytes into buf; 0 at the end. Once the context is cancelled every
// read fails with an error for which isCancelled holds; a body that breaks off fails too.
result<std::size_t> readBody(response& r, char* buf, std::size_t size);
// Ends the transfer and gives its connection back. A body not read to its end ends only its own
// transfer: the HTTP/1.1 connection that carried it is closed, an HTTP/2 stream is reset and the
// connection kept. Idempotent; the destructor of the last owner of the body does it as well.
// Close the body before the context it was sent with goes away.
void closeBody(response& r);
// readBody as a byteReader (for writeAtomic); it shares ownership of the body.
byteReader bodyReader(response& r);
// From now on every failed read of r's body returns wrap(cause, text): the user learns what a
// broken-off download means, and a cancellation stays recognisable.
void explainBodyErrors(response& r, std::string text);

struct fetchRequest {
  std::string url;
  std::vector<header> headers;  // sent as given, e.g. {"Range", "bytes=0-262143"}, {"User-Agent", ...}
  // Called before a redirect is followed: target = the absolute URL the client resolved,
  // location = the raw "Location" value, sent = requests already sent in this chain (>= 1).
  // An error refuses the redirect; absent, no redirect is followed.
  std::function<result<void>(std::string_view target, std::string_view location, int sent)> allowRedirect;
};

// Sends one GET and returns once the final response's headers are in; the body is left to
// readBody. gzip is offered (and decoded) only when headers hold no "Range". A refused redirect
// fails with `Get "<Location>": ` wrapping allowRedirect's error; an unfollowed redirect is
// returned as the response. Transport failures, the header deadline and cancellation are errors.
result<response> send(httpClient& client, context& ctx, const fetchRequest& req);

// Opens a connection to the host of url (an "https://host[:port]" prefix is enough) and goes
// through the TLS handshake, but sends no request, so that the first request can go out at once.
// Where the site speaks HTTP/2 the connection stays in the pool for it; over HTTP/1.1 it closes
// again (a TLS 1.3 session ticket comes only after the handshake, so not even the session is
// kept), and the first request opens its own. Returns once connected or
// failed (a connection not made within 30 seconds is given up). Only the first call for a client
// does anything; a failure is neither reported nor tried again.
void warmUp(httpClient& client, const std::string& url);

}  // namespace vorix
