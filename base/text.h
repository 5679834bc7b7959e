#pragma once
// ASCII letter-case helpers for names that match without regard to case (HTTP header names,
// JSON keys, file extensions), the trimming of header text, the percent-decoding of URL paths
// and UTF-8 checks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorix {

// True when a and b are equal once ASCII letters are folded to lower case.
bool equalFold(std::string_view a, std::string_view b);
// text without the spaces and tabs at either end, nor the CR and LF of a line end after it: an
// HTTP header line, name or value as the protocol compares it.
std::string_view trimSpace(std::string_view text);
// text with its ASCII letters in lower case.
std::string toLower(std::string_view text);
// True when text is one or more of a-z, 0-9 and "-": the names of portals and of pages.
bool lowercaseName(std::string_view text);

// Decodes every "%XY" (hexadecimal digits of either case) into the byte XY; every other
// character, "+" included, stays as it is. On a malformed escape: nothing, and *badAt (when
// given) is the offset of its "%".
std::optional<std::string> percentDecode(std::string_view text, std::size_t* badAt = nullptr);

// The length of the well-formed UTF-8 sequence that begins at text[at] (shortest form, no
// surrogate, nothing above U+10FFFF), or 0 when none does.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// text with every byte that is not part of a well-formed UTF-8 sequence written as its
// percent-escape ("%C0"): a path repeated in a message stays readable as UTF-8 text.
std::string escapeNonUtf8(std::string_view text);

}  // namespace vorix
