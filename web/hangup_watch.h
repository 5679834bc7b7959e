#pragma once
// Ending a request's work when its browser goes away.
#include <cstdint>

#include "web/reply.h"

namespace vorix::web {

// While it lives, a peer that hangs up on the request's connection cancels the request's
// context within about 10 ms, so a fetch made for a browser that went away ends at once. Ending
// it never waits for a connection.
class hangupWatch {
 public:
  explicit hangupWatch(const incoming& req);
  ~hangupWatch();
  hangupWatch(const hangupWatch&) = delete;
  hangupWatch& operator=(const hangupWatch&) = delete;

 private:
  std::uint64_t id_ = 0;  // in the watcher's table; 0 when nothing is watched
};

}  // namespace vorix::web
