#pragma once
// The zip archive built into the program: the web application and the first set of site data.
#include <cstddef>
#include <span>

namespace vorix {

// The archive's bytes, read-only, valid for the life of the process.
std::span<const std::byte> embeddedArchive();

}  // namespace vorix
