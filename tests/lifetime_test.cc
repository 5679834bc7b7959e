// The real program's lifetime: "quit" ends it promptly every time, whatever runs beside it, and a
// system that will not start another thread neither ends it nor stops it serving for good.
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"

namespace vorix::testing {
namespace {

using namespace std::chrono_literals;

// Quit after plain serving and after pause and clear (the clear's removal may still run), with
// idle keep-alive connections and a request that is being read: each time the process is gone
// within a few seconds, with status 0 (never a signal from destructors that ran beside threads).
TEST(Lifetime, EveryQuitEndsTheProcessPromptlyWithStatusZero) {
  tempDir dir;
  for (int round = 0; round < 20; ++round) {
    auto root = dir.path() / ("lib" + std::to_string(round));
    installFrontend(root);
    for (int i = 0; i < 200; ++i) storeCopy(root, "/data/f" + std::to_string(i) + ".txt", std::string(4096, 'x'));
    auto p = startOn(root, dir.path());
    const int port = p->port();
    const std::string token = controlToken(port);
    ASSERT_EQ(token.size(), 64u) << "round " << round;
    std::vector<plainConnection> idle;
    for (int i = 0; i < 8; ++i) idle.emplace_back(port);
    plainConnection halfRequest(port);
    halfRequest.send("GET /data/f1.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    if (round % 2 == 1) {
      ASSERT_TRUE(controlAction(port, token, "pause").ok);
      ASSERT_TRUE(controlAction(port, token, "clear").ok);
    }
    auto quit = controlAction(port, token, "quit");
    ASSERT_TRUE(quit.ok) << quit.error;
    auto asked = std::chrono::steady_clock::now();
    int status = p->wait(5s);
    EXPECT_EQ(status, 0) << "round " << round << ": " << p->err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "round " << round;
    if (status != 0) return;
  }
}

// Under a limit of one thread for its user (the process itself), the browser launcher and every
// connection's thread are refused; under a limit of a few, connections held open beyond it. Run
// as a user of its own: the limit does not bind root and counts every process of the user.
TEST(Lifetime, AtTheSystemsThreadLimitConnectionsAreClosedAndServingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user of its own";
  constexpr uid_t user = 64321;
  tempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                               std::filesystem::perms::group_exec);
  auto startLimited = [&](const std::string& name, rlim_t threads, bool open) {
    auto root = dir.path() / name;
    installFrontend(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      EXPECT_EQ(::chown(e.path().c_str(), user, user), 0);
    EXPECT_EQ(::chown(root.c_str(), user, user), 0);
    std::vector<std::string> args{"--storage", root.string(), "--listen", "127.0.0.1:0"};
    if (!open) args.push_back("--no-open");
    auto p = std::make_unique<program>(executable, args, dir.path(), childLimits{std::nullopt, threads, user});
    EXPECT_TRUE(p->waitReady()) << p->err();
    return p;
  };

  {
    auto p = startLimited("none", 1, true);
    const int port = p->port();
    // The browser launcher's thread was refused: a line for the reader, and the program serves on.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (p->err().find("in your browser: ") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(p->err().find("Open http://127.0.0.1:" + std::to_string(port) +
                            " in your browser: Cannot start the browser: Resource temporarily unavailable"),
              std::string::npos)
        << p->err();
    EXPECT_FALSE(get(port, "/").ok) << "no thread can serve it";
    EXPECT_FALSE(get(port, "/").ok);
    EXPECT_FALSE(p->exited()) << p->err();
  }

  auto p = startLimited("few", 24, false);
  const int port = p->port();
  ASSERT_EQ(get(port, "/").res.result_int(), 200);
  // More connections than threads: those past the limit are closed unanswered.
  std::vector<plainConnection> held;
  for (int i = 0; i < 60; ++i) held.emplace_back(port);
  int closed = 0;
  for (auto& c : held) closed += c.readUntilClosed(50ms).closed;
  EXPECT_GT(closed, 0);
  EXPECT_FALSE(p->exited()) << p->err();
  EXPECT_NE(p->err().find("Refusing connections for now: Resource temporarily unavailable"), std::string::npos) << p->err();
  held.clear();
  // Once the held connections' threads have ended, requests are served again.
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < until;) {
    served = get(port, "/").res.result_int() == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  const std::string token = controlToken(port);
  ASSERT_TRUE(controlAction(port, token, "quit").ok);
  EXPECT_EQ(p->wait(5s), 0) << p->err();
}

}  // namespace
}  // namespace vorix::testing
