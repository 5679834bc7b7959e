#include "base/json.h"

#include <cstddef>
#include <iterator>
#include <limits>

#include "base/text.h"

namespace vorix {
namespace {

// Captures the parser's message; the DOM parser itself is told not to throw.
struct firstValueParser : nlohmann::detail::json_sax_dom_parser<jsonValue> {
  using base = nlohmann::detail::json_sax_dom_parser<jsonValue>;
  explicit firstValueParser(jsonValue& out) : base(out, false) {}
  std::string why;
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    why = ex.what();
    return false;
  }
};

// Walks the text with each run of blanks outside strings cut to its first character. The parser
// keeps every blank it skips as part of its current token, so a document of megabytes of blanks
// would otherwise cost the parser several times its size; the value read is the same.
struct blankRunIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* end = nullptr;
  bool inString = false;
  bool escaped = false;

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  reference operator*() const { return *at; }
  blankRunIterator& operator++() {
    char c = *at++;
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (blank(c)) {
      while (at != end && blank(*at)) ++at;
    }
    return *this;
  }
  blankRunIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const blankRunIterator& o) const { return at == o.at; }
  bool operator!=(const blankRunIterator& o) const { return at != o.at; }
};

}  // namespace

result<jsonValue> parseFirst(std::string_view text) {
  jsonValue out;
  firstValueParser sax(out);
  blankRunIterator first{text.data(), text.data() + text.size()}, last{text.data() + text.size(), text.data() + text.size()};
  // strict = false: stop after the first complete value instead of demanding end of input.
  bool ok = jsonValue::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, false);
  if (!ok) return fail(sax.why.empty() ? std::string("Invalid JSON") : sax.why);
  return out;
}

const jsonValue* member(const jsonValue& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return it.value().is_null() ? nullptr : &it.value();
  return nullptr;
}

std::optional<std::int64_t> asInt64(const jsonValue& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string writeJson(const jsonValue& v) {
  std::string text = v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // The escapes only matter inside strings; outside strings these characters never occur in
  // compact JSON, so a plain replacement over the whole text is exact.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace vorix
