#pragma once
// End-to-end tests against a content origin: the program is built with its content source on
// 127.0.0.1, and these tests start the programmable TLS origin on exactly that port.
#include <atomic>
#include <charconv>

#include "build_config.h"
#include "tests/e2e.h"
#include "tests/support/test_origin.h"

namespace vorix::testing {

// The content source's port when it is an origin on this machine; 0 otherwise.
inline unsigned short contentSourcePort() {
  std::string_view src = build::contentSource;
  constexpr std::string_view local = "https://127.0.0.1:";
  if (!src.starts_with(local)) return 0;
  unsigned short port = 0;
  auto rest = src.substr(local.size());
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  return ec == std::errc() && p == rest.data() + rest.size() ? port : 0;
}

#define VORIX_REQUIRE_LOCAL_SOURCE()                                                                   \
  if (contentSourcePort() == 0)                                                                        \
  GTEST_SKIP() << "the program was built with content source " << build::contentSource                \
               << "; configure with -DVORIX_CONTENT_SOURCE=https://127.0.0.1:PORT (scripts/test.sh does)"

}  // namespace vorix::testing
