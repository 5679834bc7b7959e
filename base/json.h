#pragma once
// JSON as this program reads and writes it (nlohmann/json underneath).
// Reading: only the first value of the input counts; keys match fields whatever their letter
// case; unknown keys are ignored; an absent key or a null leaves a field empty.
// Writing: compact, and "<", ">", "&", U+2028 and U+2029 escaped inside strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorix {

using jsonValue = nlohmann::ordered_json;

// Parses the first JSON value of text; anything after it is not examined. The error text is
// the parser's own.
result<jsonValue> parseFirst(std::string_view text);

// The member of obj whose key equals key without regard to letter case (the first one found),
// or nullptr; nullptr also when obj is not an object or the member is null.
const jsonValue* member(const jsonValue& obj, std::string_view key);

// Reads an integer that fits in 64 signed bits. A float (1.0, 1e3) or a value beyond the range
// is refused, never truncated.
std::optional<std::int64_t> asInt64(const jsonValue& v);

// Compact text with the escapes above; jsonValue keeps members in insertion order, so callers
// that need sorted maps insert in sorted order.
std::string writeJson(const jsonValue& v);

}  // namespace vorix
