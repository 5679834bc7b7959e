// The first-run installer on arbitrary zip archives: hostile, duplicate and NUL-bearing member
// names, wrong sizes and CRCs. Whatever the archive, nothing is written outside the storage root,
// no temporary or install folder is left behind, and success means an installed page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "app/install/install.h"
#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorix::testing::tempDir dir;
  std::filesystem::path root = dir.path() / "root";
  std::filesystem::create_directory(root);
  auto done = vorix::unpack(root, std::span(reinterpret_cast<const std::byte*>(data), size));

  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename() != "root") std::abort();  // written beside the root
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".")) std::abort();  // a temporary left over
  if (done && !std::filesystem::is_regular_file(root / "frontend" / "index.html")) std::abort();
  return 0;
}
