#include "web/sniff.h"

#include <cstdint>

namespace vorix::web {
namespace {

using namespace std::string_view_literals;

bool whitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool binaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

struct signature {
  std::string_view pattern;
  std::string_view type;
  // Positions whose mask byte is 0 match any byte; empty means every byte must be equal.
  std::string_view mask = {};
  bool skipWhitespace = false;  // leading whitespace bytes are ignored
  bool caseless = false;        // ASCII letters of the pattern match either case
  bool tagEnd = false;          // the pattern must be followed by a space or ">"
};

bool matches(std::string_view input, const signature& sig) {
  std::size_t s = 0;
  if (sig.skipWhitespace)
    while (s < input.size() && whitespaceByte(static_cast<unsigned char>(input[s]))) ++s;
  if (input.size() - s < sig.pattern.size()) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
    auto want = static_cast<unsigned char>(sig.pattern[p]);
    auto got = static_cast<unsigned char>(input[s]);
    unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[p]);
    if (sig.caseless && want >= 'A' && want <= 'Z') mask = 0xDF;
    if ((got & mask) != want) return false;
  }
  if (sig.tagEnd) return s < input.size() && (input[s] == ' ' || input[s] == '>');
  return true;
}

// Markup is sniffed too: the files served are the publisher's own, never uploads from others,
// and an extensionless page must still render.
constexpr signature markup[] = {
    {"<!DOCTYPE HTML", "text/html; charset=utf-8", {}, true, true, true},
    {"<HTML", "text/html; charset=utf-8", {}, true, true, true},
    {"<HEAD", "text/html; charset=utf-8", {}, true, true, true},
    {"<SCRIPT", "text/html; charset=utf-8", {}, true, true, true},
    {"<IFRAME", "text/html; charset=utf-8", {}, true, true, true},
    {"<H1", "text/html; charset=utf-8", {}, true, true, true},
    {"<DIV", "text/html; charset=utf-8", {}, true, true, true},
    {"<FONT", "text/html; charset=utf-8", {}, true, true, true},
    {"<TABLE", "text/html; charset=utf-8", {}, true, true, true},
    {"<A", "text/html; charset=utf-8", {}, true, true, true},
    {"<STYLE", "text/html; charset=utf-8", {}, true, true, true},
    {"<TITLE", "text/html; charset=utf-8", {}, true, true, true},
    {"<B", "text/html; charset=utf-8", {}, true, true, true},
    {"<BODY", "text/html; charset=utf-8", {}, true, true, true},
    {"<BR", "text/html; charset=utf-8", {}, true, true, true},
    {"<P", "text/html; charset=utf-8", {}, true, true, true},
    {"<!--", "text/html; charset=utf-8", {}, true, false, true},
    {"<?xml", "text/xml; charset=utf-8", {}, true},
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    // A byte-order mark names the text's encoding, so the charset follows it.
    {"\xFE\xFF\0\0"sv, "text/plain; charset=utf-16be", "\xFF\xFF\0\0"sv},
    {"\xFF\xFE\0\0"sv, "text/plain; charset=utf-16le", "\xFF\xFF\0\0"sv},
    {"\xEF\xBB\xBF\0"sv, "text/plain; charset=utf-8", "\xFF\xFF\xFF\0"sv},
};

constexpr signature images[] = {
    {"\0\0\x01\0"sv, "image/x-icon"},
    {"\0\0\x02\0"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "image/webp", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
};

// A bare MP3 frame without an ID3 tag is not sniffed: its header bits are too weak a mark.
constexpr signature audioVideo[] = {
    {"FORM\0\0\0\0AIFF"sv, "audio/aiff", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv},
    {"ID3", "audio/mpeg"},
    {"OggS\0"sv, "application/ogg"},
    {"MThd\0\0\0\x06"sv, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "video/avi", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv},
    {"RIFF\0\0\0\0WAVE"sv, "audio/wave", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv},
};

// Embedded OpenType is left out: its only mark is "LP" at offset 34, which ordinary text hits.
constexpr signature fonts[] = {
    {"\0\x01\0\0"sv, "font/ttf"}, {"OTTO", "font/otf"},   {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},        {"wOF2", "font/woff2"},
};

// RAR is matched by its real marker, "Rar!" then SUB BEL and the format version byte(s).
constexpr signature archives[] = {
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\0"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"},
};

template <std::size_t N>
const signature* firstMatch(std::string_view head, const signature (&table)[N]) {
  for (const auto& sig : table)
    if (matches(head, sig)) return &sig;
  return nullptr;
}

std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view h) {
  if (h.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(h, 0);
  if (h.size() < boxSize || boxSize % 4 != 0) return false;
  if (h.substr(4, 4) != "ftyp") return false;
  if (h.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < boxSize; at += 4)
    if (h.substr(at, 3) == "mp4") return true;
  return false;
}

// The length in bytes of the EBML variable-size integer at h[at].
std::size_t vintLength(std::string_view h, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t n = 1;
  while (n < 8 && n < h.size() && (static_cast<unsigned char>(h[at]) & mask) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
}

// An EBML document whose DocType element (0x42 0x82) within the first 38 bytes says "webm".
bool isWebm(std::string_view h) {
  if (h.size() < 4 || h.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at < h.size() && at < 38; ++at) {
    if (h.substr(at, 2) != "\x42\x82") continue;
    std::size_t i = at + 2;
    if (i >= h.size()) return false;
    i += vintLength(h, i);
    if (i >= h.size() - 4) return false;
    while (i < h.size() && h[i] == '\0') ++i;  // the value may be padded with leading zeros
    if (h.substr(i, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, sniffBytes);
  if (auto* sig = firstMatch(head, markup)) return std::string(sig->type);
  if (auto* sig = firstMatch(head, images)) return std::string(sig->type);
  if (auto* sig = firstMatch(head, audioVideo)) return std::string(sig->type);
  if (isMp4(head)) return "video/mp4";
  if (isWebm(head)) return "video/webm";
  if (auto* sig = firstMatch(head, fonts)) return std::string(sig->type);
  if (auto* sig = firstMatch(head, archives)) return std::string(sig->type);
  for (char c : head)
    if (binaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace vorix::web
