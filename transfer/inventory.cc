#include "transfer/inventory.h"

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "state/desktop.h"
#include "store/paths.h"
#include "transfer/remote.h"

namespace vorix {
namespace {

constexpr std::string_view invalidInventory = "Invalid download inventory";
constexpr std::string_view invalidShard = "Invalid inventory shard";
constexpr std::string_view invalidEntry = "Invalid inventory entry";

error wrongType(std::string_view key) {
  return failure("The download inventory index holds a value of the wrong type for \"" + std::string(key) + "\"");
}

// Reads a string member; absent or null leaves out empty.
result<void> readText(const jsonValue& obj, std::string_view key, std::string& out) {
  const jsonValue* m = member(obj, key);
  if (!m) return {};
  if (!m->is_string()) return fail(wrongType(key));
  out = m->get<std::string>();
  return {};
}

result<void> readInt(const jsonValue& obj, std::string_view key, std::int64_t& out) {
  const jsonValue* m = member(obj, key);
  if (!m) return {};
  auto n = asInt64(*m);
  if (!n) return fail(wrongType(key));
  out = *n;
  return {};
}

result<inventory> decodeIndex(const jsonValue& v) {
  inventory inv;
  if (v.is_null()) return inv;
  if (!v.is_object()) return fail("The download inventory index is not a JSON object");
  if (auto r = readInt(v, "schema", inv.Schema); !r) return fail(r.error());
  if (auto r = readText(v, "version", inv.Version); !r) return fail(r.error());
  if (auto r = readInt(v, "bytes", inv.Bytes); !r) return fail(r.error());
  if (auto r = readInt(v, "files", inv.Files); !r) return fail(r.error());
  if (const jsonValue* shards = member(v, "shards")) {
    if (!shards->is_array()) return fail(wrongType("shards"));
    for (const auto& s : *shards) {
      shardDescriptor d;
      if (!s.is_null()) {
        if (!s.is_object()) return fail(wrongType("shards"));
        if (auto r = readText(s, "url", d.URL); !r) return fail(r.error());
        if (auto r = readText(s, "sha256", d.SHA); !r) return fail(r.error());
      }
      inv.Shards.push_back(std::move(d));
    }
  }
  return inv;
}

// text in double quotes, with quotes, backslashes and unprintable bytes escaped.
std::string quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and index before hex; as
    // unsigned it gives 12 and 3, written \xc3.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

// "%XY" becomes the byte XY; "+" and everything else stay as they are.
result<std::string> decodeEntryPath(std::string_view text) {
  std::size_t bad = 0;
  auto decoded = percentDecode(text, &bad);
  // bad is the offset of the broken escape. substr stops at the end of the text, so "/data/a%4"
  // reports "%4" and not three characters.
  if (!decoded) return fail("invalid URL escape " + quoted(text.substr(bad, 3)));
  return *decoded;
}

// Checks syntax only; remembers whether the first value is an array.
struct syntaxCheck {
  using number_integer_t = jsonValue::number_integer_t;
  using number_unsigned_t = jsonValue::number_unsigned_t;
  using number_float_t = jsonValue::number_float_t;
  using string_t = jsonValue::string_t;
  using binary_t = jsonValue::binary_t;

  bool started = false, isArray = false;
  std::string why;

  bool value() {
    started = true;
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool start_object(std::size_t) { return value(); }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) {
    // Has to look at started before value() sets it: in {"a":[1]} the object comes first, so the
    // inner array does not count.
    if (!started) isArray = true;
    return value();
  }
  bool end_array() { return true; }
  // A template because the parser hands over different exception classes. Returning false ends the
  // parse, and the kept text becomes the error of arrayElements.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    why = ex.what();
    return false;
  }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::int64_t fingerprintCount(std::int64_t size) {
  // An empty file still has one block, so its entry carries one fingerprint.
  if (size <= 0) return 1;
  // Rounds up without adding to size, which could overflow near the top of the range. 4194304
  // gives 0 + 1 = 1 block, 4194305 gives 1 + 1 = 2.
  return (size - 1) / fingerprintBlockBytes + 1;
}

result<std::vector<std::string_view>> arrayElements(std::string_view body) {
  syntaxCheck check;
  // The final false turns strict mode off: parsing stops after the first value, and text behind it
  // is ignored.
  if (!jsonValue::sax_parse(body.begin(), body.end(), &check, nlohmann::detail::input_format_t::json, false))
    return fail(check.why.empty() ? std::string("Invalid JSON") : check.why);
  if (!check.isArray) return fail("A download inventory shard is not a JSON array");

  // The syntax is known to be sound, so a scan for the top-level commas finds the elements.
  std::size_t i = 0;
  // The parser skips a UTF-8 byte order mark by itself, so the scan has to step over the same
  // three bytes to land on '['.
  if (body.starts_with("\xEF\xBB\xBF")) i = 3;
  auto skipSpace = [&] {
    while (i < body.size() && isJsonSpace(body[i])) ++i;
  };
  skipSpace();
  ++i;  // '['
  skipSpace();
  std::vector<std::string_view> out;
  // Without this, an empty array would come out as one empty element.
  if (i < body.size() && body[i] == ']') return out;
  while (i < body.size()) {
    std::size_t start = i;
    int depth = 0;
    bool inString = false;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (inString) {
        // Steps over the escaped character as well, so that \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') {
        // At depth 0 this bracket closes the outer array, so it ends the last element and is not
        // part of it.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) break;
    }
    // Spaces before an element were skipped already; this drops those behind it. In "[ 1 , 2 ]"
    // the first scan stops at the comma and the view shrinks from "1 " to "1".
    std::size_t end = i;
    while (end > start && isJsonSpace(body[end - 1])) --end;
    out.push_back(body.substr(start, end - start));
    // Only a comma leads to another element; a closing bracket ends the list.
    if (i >= body.size() || body[i] != ',') break;
    ++i;
    skipSpace();
  }
  return out;
}

result<inventory> manifest(desktop& d, context& ctx) {
  auto doc = json(*d.client, d.source, ctx, inventoryIndexPath);
  if (!doc) return fail(std::move(doc.error()));
  auto inv = checkIndex(*doc);
  if (!inv) return fail(categorized(std::move(inv.error()), errorCategory::site));
  return inv;
}

result<inventory> checkIndex(const jsonValue& doc) {
  auto inv = decodeIndex(doc);
  if (!inv) return inv;
  if (inv->Schema != 1 || !isHexDigest(inv->Version) || inv->Bytes < 1 || inv->Files < 1 || inv->Shards.empty())
    return fail(std::string(invalidInventory));
  for (const auto& s : inv->Shards) {
    if (!s.URL.starts_with(shardUrlPrefix) || !s.URL.ends_with(".json")) return fail(std::string(invalidShard));
    if (!isHexDigest(s.SHA)) return fail(std::string(invalidShard));
    if (auto ok = validSitePath(s.URL); !ok) return fail(std::move(ok.error()));
  }
  return inv;
}

result<entry> parseEntry(std::string_view rawJson) {
  auto doc = parseFirst(rawJson);
  if (!doc || !doc->is_array() || doc->size() != 3) return fail(std::string(invalidEntry));
  const jsonValue& a = *doc;

  entry e;
  std::string encoded;
  if (!a[0].is_null()) {
    if (!a[0].is_string()) return fail(std::string(invalidEntry));
    encoded = a[0].get<std::string>();
  }
  if (!a[1].is_null()) {
    auto n = asInt64(a[1]);
    if (!n) return fail(std::string(invalidEntry));
    e.Bytes = *n;
  }
  if (!a[2].is_null()) {
    if (!a[2].is_array()) return fail(std::string(invalidEntry));
    for (const auto& h : a[2]) {
      if (!h.is_string()) return fail(std::string(invalidEntry));
      e.Hashes.push_back(h.get<std::string>());
    }
  }

  auto decoded = decodeEntryPath(encoded);
  if (!decoded) return fail(std::move(decoded.error()));
  e.Path = std::move(*decoded);
  if (auto ok = validSitePath(e.Path); !ok) return fail(std::move(ok.error()));
  if (e.Bytes < 0 || static_cast<std::int64_t>(e.Hashes.size()) != fingerprintCount(e.Bytes))
    return fail(std::string(invalidEntry));
  for (const auto& h : e.Hashes)
    if (!isHexDigest(h)) return fail(std::string(invalidEntry));
  return e;
}

}  // namespace vorix
