#pragma once
// The program's content types by file extension, completed by the types the system registers.
#include <optional>
#include <string>
#include <string_view>

namespace vorix::web {

// The content type for an extension (with its leading dot, any letter case), or nothing when
// neither the program's table nor the system knows it. Where the system's registered types
// override the table (Windows), a registered type wins, except for the types the page cannot do
// without (".html", ".htm", ".css", ".js", ".mjs", ".json", ".svg", ".wasm"), where the table's
// always does; elsewhere registered types only fill the table's gaps.
std::optional<std::string> contentTypeFor(std::string_view extension);

}  // namespace vorix::web
