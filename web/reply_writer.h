#pragma once
// Writing a reply to a connection's socket, which is non-blocking: the header leaves in one send
// with the first body bytes, file pieces go by sendfile where it works, a stream goes chunked,
// and every wait for room is bounded by the write stall limit.
#include <chrono>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "web/reply.h"

namespace vorix::web {

// Whether a non-blocking call found nothing to do yet.
bool wouldBlock(const boost::beast::error_code& ec);

// Milliseconds from now until t, never negative; -1 (no limit) for the far end of time.
int millisUntil(std::chrono::steady_clock::time_point t);

// The sending side of a connection. Its socket is non-blocking, so that no send can wait longer
// than the stall limit: each wait for room is bounded by the time since the last byte left.
struct sender {
  boost::asio::ip::tcp::socket& sock;
  std::chrono::milliseconds stall;
  bool stalled = false;  // set when the peer took nothing for the whole limit

  // After a send that took nothing: waits for room until the limit since the last progress.
  bool roomBefore(std::chrono::steady_clock::time_point lastProgress);
};

// Writes every byte of the buffers, as few system calls as the socket takes: Asio's write()
// would cut anything over 64 KiB into separate sends. False when the connection failed or stalled.
bool writeAll(sender& tx, const std::vector<boost::asio::const_buffer>& buffers);

// Writes the reply; false when the connection cannot carry on.
bool writeReply(sender& tx, const incoming& req, reply& r);

}  // namespace vorix::web
