#pragma once
// Content sniffing for files whose extension gives no type, after the MIME Sniffing standard's
// rules for identifying an unknown MIME type.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorix::web {

// How many leading bytes of a resource the sniffing looks at; longer input is cut to this.
inline constexpr std::size_t sniffBytes = 512;

// The content type of a resource judged from its first bytes: HTML and XML markup, PDF and
// PostScript, byte-order marks, images, audio and video, fonts, archives, and otherwise plain
// text or "application/octet-stream" by whether binary bytes occur. Text types carry a charset:
// "; charset=utf-8", or the UTF-16 variant a byte-order mark names.
std::string sniffContentType(std::string_view head);

}  // namespace vorix::web
