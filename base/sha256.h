#pragma once
// SHA-256, secure random bytes and lowercase hexadecimal text: OpenSSL on Linux, the CNG
// (BCrypt) provider on Windows, behind the same functions.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vorix {

// Incremental hasher; not copyable. finishHex() may be called once.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string finishHex();  // 64 lowercase hexadecimal characters

 private:
  struct state;
  std::unique_ptr<state> s_;
};

std::string sha256Hex(std::string_view bytes);
// Lowercase hexadecimal, two characters per byte, high nibble first.
std::string toHex(const void* data, std::size_t size);
// True when text decodes as hexadecimal (either letter case) to exactly 32 bytes.
bool isHexDigest(std::string_view text);

// Fills out with size bytes from the system's cryptographically secure source. False (out's
// content unspecified) when that source fails.
bool secureRandom(void* out, std::size_t size);
// Compares two secrets in time that depends only on their lengths, not on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorix
