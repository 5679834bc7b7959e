#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/handoff.h"
#include "app/install/install.h"
#include "app/options.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/sha256.h"
#include "build_config.h"
#include "control/background.h"
#include "control/clear.h"
#include "control/endpoint.h"
#include "control/jobs.h"
#include "state/desktop.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "transfer/remote.h"
#include "web/gate.h"
#include "web/server.h"

namespace vorix {
namespace {

int fatal(const std::string& message) {
  logLine(message);
  return 1;
}

result<std::string> newToken() {
  unsigned char bytes[32];
  // There is no fallback as in the temporary names: a token must be unguessable, so the start
  // fails instead.
  if (!secureRandom(bytes, sizeof bytes)) return fail("The secure random source failed");
  return toHex(bytes, sizeof bytes);
}

// A setting for tests of the real executable only, kept out of the command line: a shorter
// write stall limit in milliseconds, so that a test can watch a stalled reader being dropped
// without waiting a minute. It can only shorten the limit, never lift it.
std::chrono::milliseconds testWriteStall() {
  const char* v = std::getenv("VORIX_TEST_WRITE_STALL_MS");
  return std::chrono::milliseconds(v ? std::strtol(v, nullptr, 10) : 0);
}

// Whether folder is inside (or is) the user's temporary folder. Explorer runs a program opened
// inside a zip from a copy there ("...\Temp\Temp1_<zip>\") and empties it later, so the
// storage folder beside that copy would go, and everything saved in it.
bool inTemporaryFolder(const std::filesystem::path& folder) {
  auto temp = platform::userTemporaryFolder();
  if (!temp || !temp->has_relative_path()) return false;  // a whole drive is no temporary folder
  auto named = platform::finalPath(folder);
  if (!named) return false;
  const auto& inside = named->native();
  const auto& t = temp->native();
  return inside.starts_with(t) &&
         (inside.size() == t.size() || inside[t.size()] == std::filesystem::path::preferred_separator);
}

constexpr const char* extractFirst =
    "Sollaran Vorix is running from inside a zip file, in a temporary folder that Windows empties later together "
    "with everything saved beside the program: extract the zip first and start the program from the extracted folder.";

// The browser takes a second or more to ask for anything: time enough to have the content
// site's connection open, so that the first file fetched costs one round trip rather than three
// (TCP, TLS, the request). Silent and tried once: a start without a network changes nothing.
void warmUpInBackground(desktop& d) {
  try {
    std::thread([&d] { warmUp(*d.client, d.source); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first request opens its connection itself.
  }
}

}  // namespace

int legacyMain(const std::vector<std::string>& args, std::span<const std::byte> archive) {
  platform::ignoreBrokenPipe();
  auto exe = platform::executablePath();
  if (!exe) return fatal(message(exe.error()));
  const std::string besideProgram = (exe->parent_path() / libraryFolderName).string();
  options opt = parseOptions(args, besideProgram);

  auto rootPath = storageRoot(opt.storage);
  if (!rootPath) return fatal(message(rootPath.error()));

  std::string host, portText;
  if (!splitHostPort(opt.listen, host, portText) || host != "127.0.0.1")
    return fatal("The desktop app only listens on 127.0.0.1");

  if (auto made = makeFolders(*rootPath); !made)
    return fatal("Choose a writable folder for Sollaran Vorix: " + message(made.error()));
  // One folder, one text: where the file system finds a folder by other spellings (letter case,
  // short names on Windows), the identity, the console line and every later use take the name
  // it has on the disk, so two spellings are one instance. Where that cannot be asked, as typed.
  const std::filesystem::path root = platform::finalPath(*rootPath).value_or(*rootPath);
  const bool fromTemporaryFolder = opt.storage == besideProgram && inTemporaryFolder(exe->parent_path());

  if (auto installed = unpack(root, archive); !installed) return fatal(message(installed.error()));

  std::string listen = opt.listen;
  const std::string portFile = readFile(root / names::localPort).value_or("");
  if (listen == defaultListen)
    if (int remembered = rememberedPort(portFile)) listen = "127.0.0.1:" + std::to_string(remembered);
  splitHostPort(listen, host, portText);

  std::shared_ptr<web::server> server;
  int port = -1;
  if (!portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos && portText.size() <= 5)
    port = std::stoi(portText);
  auto bound = port >= 0 && port <= 65535 ? web::bindServer(host, static_cast<std::uint16_t>(port))
                                          : result<std::shared_ptr<web::server>>(fail("unknown port " + portText));
  if (bound) {
    server = *bound;
  } else {
    if (web::instanceIdentity(root.string()) == probeIdentity(listen)) {
      if (!opt.noOpen) (void)platform::openBrowser("http://" + listen);
      return 0;
    }
    auto fallback = web::bindServer(host, 0);
    if (!fallback) return fatal(message(fallback.error()));
    server = *fallback;
  }
  const std::string portNow = std::to_string(web::boundPort(*server));
  // Rewritten (and flushed) only when it changed: most starts bind the remembered port.
  if (portFile != portNow) (void)writeAtomic(root / names::localPort, portNow);

  auto token = newToken();
  if (!token) return fatal(message(token.error()));

  // The one server context; never freed, since detached request threads use it to the end.
  auto* d = new desktop;
  d->root = root;
  d->source = build::contentSource;
  d->token = *token;
  d->host = "127.0.0.1:" + portNow;
  d->client = newHttpClient(clientSettings{build::caBundle});
  d->inTemporaryFolder = fromTemporaryFolder;
  d->status = initialStatus(root);
  control::offerResume(*d);
  d->shutdown = [server] { web::closeServer(*server); };
  d->answerControl = control::action;

  std::cout << "Sollaran Vorix: http://" << d->host << "\n"
            << "Files: " << root.string() << "\n"
            << std::flush;
  if (fromTemporaryFolder) logLine(extractFirst);

  if (!opt.noOpen) {
    const std::string url = "http://" + d->host;
    auto tellUser = [url](const error& e) { logLine("Open " + url + " in your browser: " + message(e)); };
    try {
      std::thread([url, tellUser] {
        if (auto opened = platform::openBrowser(url); !opened) tellUser(opened.error());
      }).detach();
    } catch (const std::system_error& e) {
      // At the system's limit of threads: serving goes on, and the reader opens the page.
      tellUser(failure("Cannot start the browser: " + e.code().message()));
    }
  }

  warmUpInBackground(*d);
  control::countKeptOfPause(*d);

  web::limitWriteStall(*server, testWriteStall());
  // A clear cut off by a kill, or one that met a file held open, left its moved store behind.
  // It goes beside serving: a large one takes a while, and the first page should not wait.
  if (auto sweep = control::runInBackground([root] { control::removeClearedStores(root); }); !sweep)
    logLine("Cleared files are removed at a later start: " + message(sweep.error()));
  auto served = web::serve(server, [d](const web::incoming& req, web::reply& out) { web::ServeHTTP(*d, req, out); });
  if (!served) return fatal(message(served.error()));
  return 0;
}

}  // namespace vorix
