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

#define VORIX_REQUIRE_LOCAL_SOURCE()                                                   \
  if (contentSourcePort() == 0)                                                        \
  GTEST_SKIP() << "the program was built with content source " << build::contentSource \
               << "; configure with -DVORIX_CONTENT_SOURCE=https://127.0.0.1:PORT (scripts/test.sh does)"

// The program on a fresh storage root with an installed frontend, and the programmable origin on
// the content source's port answering through handle().
class originTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORIX_REQUIRE_LOCAL_SOURCE();
    root_ = dir_.path() / "lib";
    installFrontend(root_);
    origin_ = std::make_unique<testOrigin>([this](const originRequest& r, originConnection& c) { handle(r, c); },
                                           contentSourcePort());
    prog_ = startOn(root_, dir_.path());
    port_ = prog_->port();
  }
  // Before the derived fixture's members go: the origin's threads call into it.
  void TearDown() override {
    prog_.reset();
    if (origin_) origin_->stop();
  }
  virtual void handle(const originRequest& r, originConnection& c) = 0;

  tempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<testOrigin> origin_;
  std::unique_ptr<program> prog_;
  int port_ = 0;
};

}  // namespace vorix::testing
