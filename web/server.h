#pragma once
// The loopback HTTP server: a bound listener, one thread per connection, a read-header
// time-out and an immediate close of the listener and every connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/reply.h"

namespace vorix::web {

// A header must arrive within this time once its first byte has; waiting for a request has no
// limit, so idle keep-alive connections stay open.
inline constexpr std::chrono::seconds readHeaderTimeout{10};
// A request body a handler reads must keep arriving: this long without a byte ends it.
inline constexpr std::chrono::seconds bodyStallTimeout{10};
// A reply must keep leaving: a write that sees no byte accepted by the socket for this long
// ends the connection, so a client that stops reading gives back its thread, its descriptor and
// any lock the reply holds. A client that keeps reading, however slowly, is never cut off.
inline constexpr std::chrono::seconds writeStallTimeout{60};
// Bodies larger than this are refused before the handler runs; the control endpoint has a
// stricter limit of its own.
inline constexpr std::uint64_t requestBodyLimit = 1024 * 1024;
// Header lines are generous: cookies for 127.0.0.1 are shared by every local program's port.
inline constexpr std::uint32_t requestHeaderLimit = 1024 * 1024;

struct server;  // opaque

// Binds a listener on address:port (port 0: chosen by the system). The error is the system's.
result<std::shared_ptr<server>> bindServer(const std::string& address, std::uint16_t port);
std::uint16_t boundPort(const server& s);

using handler = std::function<void(const incoming& req, reply& out)>;

// Accepts and serves connections until closeServer; each connection runs on its own detached
// thread, which keeps the server alive. Returns success when closed by closeServer, the accept error otherwise.
result<void> serve(const std::shared_ptr<server>& s, handler h, std::chrono::milliseconds headerTimeout = readHeaderTimeout);

// Shortens the write stall limit of every connection served from now on (tests); a longer or
// non-positive limit is ignored.
void limitWriteStall(server& s, std::chrono::milliseconds stall);

// Tests: the next accept fails with the system's error code systemError (an errno value, or a
// Winsock code on Windows) instead of waiting for a connection. Serving goes on after an error
// that concerns one connection or a shortage that passes; it ends after a listener's failure.
void failNextAccept(server& s, int systemError);

// Tests: the thread of the next accepted connection fails to start, as at the system's limit of
// threads. That connection is closed unanswered; serving goes on.
void failNextThreadStart(server& s);

// Closes the listener and every open connection at once (unsent data is dropped); callable from
// any thread, idempotent.
void closeServer(server& s);

}  // namespace vorix::web
