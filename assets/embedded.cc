#include "assets/embedded.h"

// Defined by embedded.S, which includes the archive file as it was built.
extern "C" const unsigned char vorix_embedded_archive_begin[];
extern "C" const unsigned char vorix_embedded_archive_end[];

namespace vorix {

std::span<const std::byte> embeddedArchive() {
  auto* begin = reinterpret_cast<const std::byte*>(vorix_embedded_archive_begin);
  auto* end = reinterpret_cast<const std::byte*>(vorix_embedded_archive_end);
  return {begin, end};
}

}  // namespace vorix
