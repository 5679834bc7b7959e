/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes digests as lowercase hex. One object
 * takes its input through successive update calls, then finishHex ends the hash; the context
 * accepts no more data after that.
 */
#include "store/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vorix {

struct sha256::state {
  EVP_MD_CTX* ctx = nullptr;
};

sha256::sha256() : s_(std::make_unique<state>()) {
  s_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a hash context is not a condition the program can recover from.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

sha256::~sha256() { EVP_MD_CTX_free(s_->ctx); }

void sha256::update(const void* data, std::size_t size) {
  // An empty piece leaves the digest unchanged, so a null pointer with size 0 stays out of
  // OpenSSL.
  if (size) EVP_DigestUpdate(s_->ctx, data, size);
}

std::string sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, digest, &len);
  return toHex(digest, len);
}

std::string sha256Hex(std::string_view bytes) {
  sha256 h;
  h.update(bytes);
  return h.finishHex();
}

std::string toHex(const void* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // High four bits first: byte 0x3A becomes "3a".
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

bool isHexDigest(std::string_view text) {
  // A 32-byte digest takes 64 hex digits; uppercase passes too, although toHex writes lowercase.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace vorix
