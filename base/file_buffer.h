#pragma once
#include <cstddef>
#include <memory>

namespace vorix {

// Memory that file reads land in, aligned to a page and left uninitialised. The alignment is for
// speed: the kernel copies from the page cache, whose pages are aligned, and on some processors
// (measured on AMD EPYC) a copy into a destination that is not aligned the same way runs at
// little more than half the speed.
inline constexpr std::size_t fileBufferAlignment = 4096;

struct fileBufferFree {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{fileBufferAlignment}); }
};
using fileBuffer = std::unique_ptr<char[], fileBufferFree>;

inline fileBuffer newFileBuffer(std::size_t bytes) {
  return fileBuffer(new (std::align_val_t{fileBufferAlignment}) char[bytes]);
}

}  // namespace vorix
