#pragma once
// Shared set-up of the end-to-end tests: the real executable on a temporary storage folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "store/paths.h"
#include "base/sha256.h"
#include "tests/support/program.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace vorix::testing {

inline const std::filesystem::path executable = VORIX_EXECUTABLE;

// A storage root with an installed frontend, so nothing is installed from the archive.
inline void installFrontend(const std::filesystem::path& root, const std::string& index = "<html><head><title>t</title></head></html>") {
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

}  // namespace vorix::testing
