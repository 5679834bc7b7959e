#include "store/paths.h"

#include "base/sha256.h"
#include "base/text.h"

namespace vorix {
namespace {

// Length of the UTF-8 sequence at s[i] and its code point; an invalid sequence reads as one
// byte of U+FFFD, which passes the control-character test.
char32_t decodeAt(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  char32_t cp = len == 4 ? b & 7 : len == 3 ? b & 15 : b & 31;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return U'\uFFFD';
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (c & 63);
  }
  i += len;
  return cp;
}

bool segmentOk(std::string_view seg) {
  if (seg.empty() || seg.front() == '.') return false;
  for (std::size_t i = 0; i < seg.size();) {
    char32_t cp = decodeAt(seg, i);
    if (cp < 0x20 || cp == 0x7F) return false;
  }
  return true;
}

}  // namespace

#ifdef _WIN32
namespace {
bool strictUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Win32 path parsing would make these name another file than the segment says: a trailing "."
// or " " is dropped ("app.js." is "app.js"), ":" opens an alternate data stream of the file
// before it, and a device name (with any extension, in any letter case) is the device.
// Without the "\\?\" prefix of long paths all of this applies, so whether a name aliased
// another would hang on the storage folder's length.
bool aliasFree(std::string_view seg) {
  if (seg.back() == '.' || seg.back() == ' ' || seg.find(':') != std::string_view::npos) return false;
  std::string_view base = seg.substr(0, seg.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string_view digit = std::string_view(upper).substr(3);
    // COM1-COM9 and LPT1-LPT9; Windows also reads superscript one to three as device numbers.
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return false;
    if (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3") return false;
  }
  return true;
}
}  // namespace
#endif

result<void> validSitePath(std::string_view sitePath) {
  if (sitePath.empty() || sitePath.front() != '/' || sitePath.starts_with("//")) return fail(std::string(invalidFilePath));
  if (sitePath.find_first_of(std::string_view("\\?#\0", 4)) != std::string_view::npos)
    return fail(std::string(invalidFilePath));
  for (std::string_view rest = sitePath.substr(1);;) {
    auto slash = rest.find('/');
    if (!segmentOk(rest.substr(0, slash))) return fail(std::string(invalidFilePath));
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash + 1);
  }
}

result<std::filesystem::path> safePath(std::string_view sitePath) {
  if (auto valid = validSitePath(sitePath); !valid) return fail(std::move(valid.error()));
  std::filesystem::path rel;
  std::string_view rest = sitePath.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
#ifdef _WIN32
    // Names there are UTF-16: bytes that are not UTF-8 (an overlong ".", an encoded surrogate)
    // name no file and would make the conversion below throw.
    if (!strictUtf8(seg) || !aliasFree(seg)) return fail(std::string(invalidFilePath));
#endif
    // Site paths are UTF-8; a path made from a u8string decodes them as such on every system.
    rel /= std::filesystem::path(std::u8string(seg.begin(), seg.end()));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return rel;
}

std::filesystem::path under(const std::filesystem::path& folder, const std::filesystem::path& rel) {
  std::filesystem::path out = folder;
  if (!out.empty() && !out.native().ends_with(std::filesystem::path::preferred_separator))
    out += std::filesystem::path::preferred_separator;
  out += rel.native();
  return out;
}

std::filesystem::path contentAddress(std::string_view key) {
  std::string hex = sha256Hex(key);
  return std::filesystem::path("files") / hex.substr(0, 2) / hex.substr(2);
}

}  // namespace vorix
