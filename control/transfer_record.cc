/*
 * Writes a job scope as compact JSON and reads it back, and reads control requests by the same
 * member rules. Both decoders parse the first JSON value and let scopeOf check the types, each
 * with its own key for the word. They part only in judging that word: a record with an unknown one
 * fails, a request goes on without an action.
 */
#include "control/transfer_record.h"

#include <utility>

namespace vorix::control {

std::string encodeTransferRecord(const jobScope& scope) {
  jsonValue v = jsonValue::object();
  v["mode"] = modeWord(scope.mode);
  v["portalId"] = scope.portalId;
  // The reader turns null back into an empty list, so nothing is lost on the way.
  v["prefixes"] = scope.prefixes.empty() ? jsonValue(nullptr) : jsonValue(scope.prefixes);
  if (scope.readerPaused) v["readerPaused"] = true;
  return writeJson(v);
}

namespace {

// Absent or null give the empty value; any other type than the one asked for is an error.
result<std::string> textMember(const jsonValue& obj, std::string_view key) {
  const jsonValue* m = member(obj, key);
  if (!m) return std::string();
  if (!m->is_string()) return fail("\"" + std::string(key) + "\" is not a string");
  return m->get<std::string>();
}

result<std::vector<std::string>> textListMember(const jsonValue& obj, std::string_view key) {
  std::vector<std::string> out;
  const jsonValue* m = member(obj, key);
  if (!m) return out;
  if (!m->is_array()) return fail("\"" + std::string(key) + "\" is not a list");
  for (const auto& item : *m) {
    // A null item keeps its place as an empty string: ["/a/",null] gives "/a/" and "".
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail("\"" + std::string(key) + "\" holds a value that is not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The three members both shapes share, the word still as text: the word is judged only after
// every member has its type, so a request of the wrong shape is refused whatever it names.
struct scopeText {
  std::string word;
  std::string portalId;
  std::vector<std::string> prefixes;
};

// The first member of the wrong type ends the reading with its error. JSON null gives an empty
// word, which a record then refuses and a request accepts.
result<scopeText> scopeOf(const jsonValue& v, std::string_view wordKey) {
  if (v.is_null()) return scopeText{};
  if (!v.is_object()) return fail("The JSON value is not an object");
  auto word = textMember(v, wordKey);
  if (!word) return fail(std::move(word.error()));
  auto portalId = textMember(v, "portalId");
  if (!portalId) return fail(std::move(portalId.error()));
  auto prefixes = textListMember(v, "prefixes");
  if (!prefixes) return fail(std::move(prefixes.error()));
  return scopeText{std::move(*word), std::move(*portalId), std::move(*prefixes)};
}

// A new action needs a row here; without one its word decodes as unknown.
constexpr std::pair<std::string_view, controlAction> actionWords[] = {
    {"full", controlAction::full},     {"update", controlAction::update},   {"portal", controlAction::portal},
    {"resume", controlAction::resume}, {"pause", controlAction::pause},     {"quit", controlAction::quit},
    {"clear", controlAction::clear},   {"prepare", controlAction::prepare},
};

}  // namespace

result<jobScope> decodeTransferRecord(std::string_view text) {
  auto v = parseFirst(text);
  if (!v) return fail(std::move(v.error()));
  auto scope = scopeOf(*v, "mode");
  if (!scope) return fail(std::move(scope.error()));
  // A missing "mode" arrives as an empty word and is refused here too.
  auto mode = modeOfWord(scope->word);
  if (!mode) return fail("\"mode\" names no transfer scope");
  jobScope out{*mode, std::move(scope->portalId), std::move(scope->prefixes)};
  // Looked up outside scopeOf, so a control request carrying this key is not affected by it. A
  // null counts as absent and leaves the flag false.
  if (const jsonValue* paused = member(*v, "readerPaused")) {
    if (!paused->is_boolean()) return fail("\"readerPaused\" is not true or false");
    out.readerPaused = paused->get<bool>();
  }
  return out;
}

std::optional<controlAction> actionOfWord(std::string_view word) {
  for (const auto& [w, a] : actionWords)
    if (w == word) return a;
  return std::nullopt;
}

result<controlRequest> decodeControlRequest(std::string_view text) {
  auto v = parseFirst(text);
  if (!v) return fail(std::move(v.error()));
  auto scope = scopeOf(*v, "action");
  if (!scope) return fail(std::move(scope.error()));
  // Type errors have already returned, so an empty action here means just a missing or unknown
  // word.
  return controlRequest{actionOfWord(scope->word), std::move(scope->portalId), std::move(scope->prefixes)};
}

}  // namespace vorix::control
