#pragma once
// ASCII letter-case helpers for names that match without regard to case (HTTP header names,
// JSON keys, file extensions).
#include <string>
#include <string_view>

namespace vorix {

// True when a and b are equal once ASCII letters are folded to lower case.
bool equalFold(std::string_view a, std::string_view b);
// text with its ASCII letters in lower case.
std::string toLower(std::string_view text);

}  // namespace vorix
