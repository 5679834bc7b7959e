#pragma once
// A small web application folder, as the publisher packs one: an index page, a script, an icon,
// a style sheet and a stale manifest the publisher replaces.
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vorix::testing {

inline void writeSampleApp(const std::filesystem::path& app) {
  writeFile(app / "index.html", "<!doctype html><head></head>");
  writeFile(app / "app.js", "one");
  writeFile(app / "icons/i.png", "PNGDATA");
  writeFile(app / "assets/x.css", "b{}");
  writeFile(app / "app-shell.json", "stale");
}

}  // namespace vorix::testing
