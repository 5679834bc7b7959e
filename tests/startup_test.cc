// The real executable started as a process: command line, storage root, remembered port and the
// hand-off to an instance that serves the same storage root.
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "tests/e2e.h"

namespace vorix::testing {
namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A clear cut off by a kill leaves its moved store behind: start-up removes it beside serving,
// and the first page does not wait for it.
TEST(Startup, RemovesTheStoresEarlierClearsLeftBehindWhileItServes) {
  tempDir dir;
  auto root = dir.path() / "lib";
  installFrontend(root);
  for (int i = 0; i < 2000; ++i)
    writeFile(root / ".files-cleared-0123abcd/files" / std::to_string(i % 256) / std::to_string(i), std::string(4096, 'x'));
  writeFile(root / ".files-cleared-ffff/files/ab/cd", "x");
  writeFile(root / "files/ab/kept", "saved");
  auto p = startOn(root, dir.path());
  EXPECT_EQ(get(p->port(), "/").res.result_int(), 200);
  bool swept = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !swept && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    swept = !std::filesystem::exists(root / ".files-cleared-0123abcd") &&
            !std::filesystem::exists(root / ".files-cleared-ffff");
  EXPECT_TRUE(swept) << "a moved store is still there 10 s after the start";
  EXPECT_EQ(readFileText(root / "files/ab/kept"), "saved");
}

TEST(Startup, RefusesAnythingButTheLoopbackAddressBeforeTouchingTheDisk) {
  tempDir dir;
  for (std::vector<std::string> listen : {std::vector<std::string>{"--listen", "localhost:5000"},
                                          {"--listen", "127.0.0.2:5000"},
                                          {"--listen", "127.0.0.1"},
                                          {"--listen", "[::1]:5000"},
                                          {"--listen", "--no-open"}}) {
    auto root = dir.path() / "lib";
    listen.insert(listen.begin(), {"--storage", root.string()});
    program p(executable, listen, dir.path());
    EXPECT_EQ(p.wait(), 1) << listen[3];
    EXPECT_TRUE(datedLine(firstLine(p.err()), "The desktop app only listens on 127.0.0.1")) << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_FALSE(std::filesystem::exists(root));
  }
}

TEST(Startup, AnUnwritableStorageFolderIsFatal) {
  tempDir dir;
  writeFile(dir.path() / "plain", "a file where a folder should be");
  program p(executable, {"--storage", (dir.path() / "plain/lib").string(), "--no-open"}, dir.path());
  EXPECT_EQ(p.wait(), 1);
  std::string line = firstLine(p.err());
  EXPECT_NE(line.find(" Choose a writable folder for Sollaran Vorix: "), std::string::npos) << line;
}

TEST(Startup, PrintsItsLinesAndRemembersThePort) {
  tempDir dir;
  auto root = dir.path() / "lib";
  installFrontend(root);
  int port;
  {
    auto p = startOn(root, dir.path());
    port = p->port();
    EXPECT_EQ(p->out(), "Sollaran Vorix: http://127.0.0.1:" + std::to_string(port) + "\nFiles: " + root.string() + "\n");
    EXPECT_EQ(readFileText(root / "local-port"), std::to_string(port));
  }
  // The next start with the default address takes the remembered port; a relative --storage is
  // made absolute.
  // Run it from the temporary folder so "lib/" resolves there.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  program second(executable, {"--storage", "lib/", "--no-open", "--listen", "127.0.0.1:48163"}, dir.path());
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(second.waitReady()) << second.err();
  EXPECT_EQ(second.port(), port);
  EXPECT_NE(second.out().find("Files: " + root.string() + "\n"), std::string::npos) << second.out();
}

TEST(Startup, UnusableRememberedPortsAreIgnored) {
  tempDir dir;
  auto root = dir.path() / "lib";
  installFrontend(root);
  for (std::string text : {"80", "70000", "1023", "", "letters"}) {
    writeFile(root / "local-port", text);
    // A non-default --listen never reads the file; it is rewritten with the bound port.
    auto p = startOn(root, dir.path());
    EXPECT_EQ(readFileText(root / "local-port"), std::to_string(p->port())) << text;
  }
}

TEST(Startup, HandsOffToAnInstanceOfTheSameStorageRoot) {
  tempDir dir;
  auto root = dir.path() / "lib";
  installFrontend(root);
  auto first = startOn(root, dir.path());
  std::string at = "127.0.0.1:" + std::to_string(first->port());

  program same(executable, {"--storage", root.string(), "--listen", at, "--no-open"}, dir.path());
  EXPECT_EQ(same.wait(), 0);
  EXPECT_EQ(same.out(), "");
  EXPECT_EQ(same.err(), "");

  // Another storage root gets a port of its own and remembers it.
  auto otherRoot = dir.path() / "other";
  installFrontend(otherRoot);
  program another(executable, {"--storage", otherRoot.string(), "--listen", at, "--no-open"}, dir.path());
  ASSERT_TRUE(another.waitReady()) << another.err();
  EXPECT_NE(another.port(), first->port());
  EXPECT_EQ(readFileText(otherRoot / "local-port"), std::to_string(another.port()));
}

TEST(Startup, FallsBackWhenAnotherProgramHoldsThePort) {
  tempDir dir;
  auto root = dir.path() / "lib";
  installFrontend(root);
  // A listener that never answers: the probe gives up after a second.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int taken = silent.local_endpoint().port();
  auto began = std::chrono::steady_clock::now();
  program p(executable, {"--storage", root.string(), "--listen", "127.0.0.1:" + std::to_string(taken), "--no-open"},
            dir.path());
  ASSERT_TRUE(p.waitReady()) << p.err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_NE(p.port(), taken);
  EXPECT_EQ(readFileText(root / "local-port"), std::to_string(p.port()));
}

TEST(Startup, DefaultsToTheLibraryBesideTheExecutableAndReportsAFailedBrowserLaunch) {
  tempDir dir;
  auto exe = dir.path() / "sollaran-vorix";
  std::filesystem::copy_file(executable, exe);
  auto root = dir.path() / "Sollaran Vorix Library";
  installFrontend(root);
  writeFile(root / "local-port", "0");  // unusable, so the default port is tried
  // An empty PATH: the browser opener cannot be started, which must not stop serving.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  program p(exe, {}, dir.path());
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(p.waitReady()) << p.err();
  EXPECT_NE(p.out().find("\nFiles: " + root.string() + "\n"), std::string::npos);
  if (p.port() == 48163) {
    EXPECT_EQ(readFileText(root / "local-port"), "48163");
  }
  std::string expected = "Open http://127.0.0.1:" + std::to_string(p.port()) + " in your browser: ";
  for (int i = 0; i < 200 && p.err().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string line = firstLine(p.err());
  EXPECT_TRUE(datedLine(line.substr(0, 20 + expected.size()), expected)) << line;
  EXPECT_EQ(get(p.port(), "/_vorix/identity").res.body(), sha256Hex(root.string()));
}

}  // namespace
}  // namespace vorix::testing
