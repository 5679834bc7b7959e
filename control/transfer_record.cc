#include "control/transfer_record.h"

namespace vorix::control {

std::string encodeTransferRecord(const jobScope& scope) {
  jsonValue v = jsonValue::object();
  v["mode"] = scope.mode;
  v["portalId"] = scope.portalId;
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
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail("\"" + std::string(key) + "\" holds a value that is not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

result<jobScope> scopeOf(const jsonValue& v, std::string_view wordKey) {
  if (v.is_null()) return jobScope{};
  if (!v.is_object()) return fail("The JSON value is not an object");
  auto mode = textMember(v, wordKey);
  if (!mode) return fail(std::move(mode.error()));
  auto portalId = textMember(v, "portalId");
  if (!portalId) return fail(std::move(portalId.error()));
  auto prefixes = textListMember(v, "prefixes");
  if (!prefixes) return fail(std::move(prefixes.error()));
  return jobScope{std::move(*mode), std::move(*portalId), std::move(*prefixes)};
}

}  // namespace

result<jobScope> decodeTransferRecord(std::string_view text) {
  auto v = parseFirst(text);
  if (!v) return fail(std::move(v.error()));
  auto scope = scopeOf(*v, "mode");
  if (!scope) return scope;
  if (const jsonValue* paused = member(*v, "readerPaused")) {
    if (!paused->is_boolean()) return fail("\"readerPaused\" is not true or false");
    scope->readerPaused = paused->get<bool>();
  }
  return scope;
}

result<jobScope> decodeScope(std::string_view text, std::string_view wordKey) {
  auto v = parseFirst(text);
  if (!v) return fail(std::move(v.error()));
  return scopeOf(*v, wordKey);
}

}  // namespace vorix::control
