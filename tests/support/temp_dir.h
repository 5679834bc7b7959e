#pragma once
// Files for tests: a fresh folder under the system's temporary folder, removed with everything
// in it at the end of the scope, and whole-file reads and writes.
#ifdef _WIN32
#include "base/platform.h"
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorix::testing {

class tempDir {
 public:
  tempDir() {
#ifdef _WIN32
    auto made = platform::createTempFolder(std::filesystem::temp_directory_path(), "vorix-test-");
    if (!made) std::abort();
    path_ = *made;
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorix-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
#endif
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string readFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes text to p, making the folders it needs.
inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace vorix::testing
