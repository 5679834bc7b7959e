#pragma once
// Shared set-up of the end-to-end tests: the real executable on a temporary storage folder.
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "store/paths.h"
#include "tests/support/program.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace vorix::testing {

inline const std::filesystem::path executable = VORIX_EXECUTABLE;

// A storage root with an installed frontend, so nothing is installed from the archive.
inline void installFrontend(const std::filesystem::path& root,
                            const std::string& index = "<html><head><title>t</title></head></html>") {
  writeFile(root / "frontend/index.html", index);
}

// Puts text into the content store as the copy of sitePath.
inline void storeCopy(const std::filesystem::path& root, const std::string& sitePath, const std::string& text) {
  writeFile(root / contentAddress(sitePath), text);
}

// True when line has the form "YYYY/MM/DD hh:mm:ss message".
inline bool datedLine(const std::string& line, const std::string& message) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(line, stamp) && line.substr(20) == message;
}

// Starts the program on root with --no-open and a system-chosen port, waiting for its lines.
inline std::unique_ptr<program> startOn(const std::filesystem::path& root, const std::filesystem::path& logs,
                                        std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--storage", root.string(), "--listen", "127.0.0.1:0", "--no-open"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = std::make_unique<program>(executable, args, logs);
  if (!p->waitReady()) ADD_FAILURE() << "the program did not start: " << p->err();
  return p;
}

// The control token written into the index page of the program on port; empty when none.
inline std::string controlToken(int port) {
  auto page = get(port, "/");
  std::smatch m;
  static const std::regex token("\"token\":\"([0-9a-f]{64})\"");
  return std::regex_search(page.res.body(), m, token) ? m[1].str() : "";
}

// POSTs {"action": action} to the control path with the token.
inline httpResult controlAction(int port, const std::string& token, const std::string& action) {
  std::string body = "{\"action\":\"" + action + "\"}";
  rawClient c(port);
  return c.exchange("POST /_vorix/desktop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Vorix-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace vorix::testing
