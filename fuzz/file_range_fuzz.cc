// The Range header of file serving, single and multipart, with If-Range: whatever the header,
// every piece of the reply lies inside the file and the ranged parts never add up to more than
// the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "web/file_serving.h"

namespace {

constexpr std::uint64_t sizes[] = {0, 1, 2, 10, 1000, 262144};

struct files {
  vorix::testing::tempDir dir;
  std::filesystem::path path[std::size(sizes)];
  std::string date[std::size(sizes)];
  files() {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      path[i] = dir.path() / ("f" + std::to_string(i) + ".bin");
      vorix::testing::writeFile(path[i], std::string(sizes[i], 'x'));
      struct stat st {};
      ::stat(path[i].c_str(), &st);
      date[i] = vorix::web::httpDate(st.st_mtime);
    }
  }
};

std::string headerText(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorix::web;
  static files f;
  if (size < 1) return 0;
  // The first byte picks the file, HEAD, and an If-Range that matches or one taken from the input.
  std::size_t which = data[0] % std::size(sizes);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto nl = text.find('\n');

  incoming req;
  req.msg.method(data[0] & 0x80 ? http::verb::head : http::verb::get);
  req.msg.target("/f.bin");
  req.msg.set(http::field::range, headerText(text.substr(0, nl)));
  if (nl != std::string_view::npos) req.msg.set(http::field::if_range, headerText(text.substr(nl + 1)));
  else if (data[0] & 0x40) req.msg.set(http::field::if_range, f.date[which]);

  reply out;
  serveFile(req, f.path[which], out);
  const std::uint64_t fileSize = sizes[which];
  std::uint64_t fromFile = 0;
  std::size_t filePieces = 0;
  for (const auto& p : out.body) {
    if (!p.fromFile) continue;
    ++filePieces;
    if (p.length == 0 || p.offset >= fileSize || p.length > fileSize - p.offset) std::abort();
    fromFile += p.length;
  }
  if (out.status == 206 && (filePieces == 0 || fromFile > fileSize)) std::abort();
  if (out.status == 200 && fromFile != fileSize) std::abort();
  if (out.status != 200 && out.status != 206 && out.status != 416) std::abort();
  return 0;
}
