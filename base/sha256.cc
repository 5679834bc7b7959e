#include "base/sha256.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

#include <cstdlib>

namespace vorix {

#ifdef _WIN32
namespace {
// One algorithm provider for the process: opening it is the costly step, and CNG providers
// may be shared between threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return provider;
}
}  // namespace

struct sha256::state {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

sha256::sha256() : s_(std::make_unique<state>()) {
  // Without a hash object the program cannot verify anything; not a recoverable condition.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &s_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}

sha256::~sha256() {
  if (s_->hash) BCryptDestroyHash(s_->hash);
}

void sha256::update(const void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size) {  // BCryptHashData takes a 32-bit length
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(s_->hash, p, chunk, 0))) std::abort();
    p += chunk;
    size -= chunk;
  }
}

std::string sha256::finishHex() {
  unsigned char digest[32];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(s_->hash, digest, sizeof digest, 0))) std::abort();
  return toHex(digest, sizeof digest);
}

bool secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}
#else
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
  if (size) EVP_DigestUpdate(s_->ctx, data, size);
}

std::string sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, digest, &len);
  return toHex(digest, len);
}

bool secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size) {  // RAND_bytes takes an int length
    int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return true;
}
#endif

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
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
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace vorix
