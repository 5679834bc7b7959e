/*
 * Replaces the installed frontend folder with the one the content source publishes, or leaves it
 * as it is. The manifest is fetched, decoded into an appShell, checked and compared by version
 * with the installed copy; only a difference leads to downloads. Each file is read into memory,
 * compared with its SHA-256 and written to a temporary folder under the storage root, so the
 * installed folder stays untouched until the closing swapFolder() call. The new manifest travels
 * in that same folder, because its version is what the next run compares.
 */
#include "transfer/appshell.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/sha256.h"
#include "state/desktop.h"
#include "store/atomic_write.h"
#include "store/commit.h"
#include "store/crash_point.h"
#include "store/layout.h"
#include "store/paths.h"
#include "transfer/capped_read.h"
#include "transfer/remote.h"

namespace vorix {
namespace {

constexpr std::string_view invalidUpdate = "Invalid app update";
constexpr std::string_view missingFingerprint = "Missing app update fingerprint";
constexpr std::string_view updateVerificationFailed = "App update verification failed; previous frontend was kept";
// Largest app-shell file; one byte more is read so that an oversized file is recognised.
constexpr std::size_t fileLimit = 67108864;  // 64 MiB

error wrongType(std::string_view key) {
  return failure("The app-shell manifest holds a value of the wrong type for \"" + std::string(key) + "\"");
}

// Checks types only and leaves an absent key at its empty default. A null document therefore comes
// back as an empty shell, and it is checkShell() that refuses it, for having no files.
result<appShell> decodeShell(const jsonValue& v) {
  appShell s;
  if (v.is_null()) return s;
  if (!v.is_object()) return fail("The app-shell manifest is not a JSON object");
  for (auto [key, out] : {std::pair{"version", &s.version}, std::pair{"htmlSha256", &s.htmlSha256}}) {
    if (const jsonValue* m = member(v, key)) {
      if (!m->is_string()) return fail(wrongType(key));
      *out = m->get<std::string>();
    }
  }
  if (const jsonValue* m = member(v, "files")) {
    if (!m->is_array()) return fail(wrongType("files"));
    for (const auto& f : *m) {
      if (f.is_null()) s.files.emplace_back();
      else if (!f.is_string()) return fail(wrongType("files"));
      else s.files.push_back(f.get<std::string>());
    }
  }
  if (const jsonValue* m = member(v, "checksums")) {
    if (!m->is_object()) return fail(wrongType("checksums"));
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (it.value().is_null()) s.checksums[it.key()] = "";
      else if (!it.value().is_string()) return fail(wrongType("checksums"));
      else s.checksums[it.key()] = it.value().get<std::string>();
    }
  }
  return s;
}

// The version of the installed manifest; empty when there is none to read.
std::string installedVersion(const path& root) {
  path p = root / names::frontend / appShellName;
  auto h = platform::openForRead(p);
  if (!h) return "";
  std::string text;
  std::vector<char> buf(readPiece);
  for (std::uint64_t at = 0; text.size() <= fileLimit;) {
    auto n = platform::readAt(*h, at, buf.data(), buf.size());
    if (!n || *n == 0) break;
    text.append(buf.data(), *n);
    at += *n;
  }
  platform::closeFile(*h);
  auto doc = parseFirst(text);
  if (!doc) return "";
  const jsonValue* v = member(*doc, "version");
  // A manifest that cannot be opened or parsed, or whose version is not a string, counts as not
  // installed, so it leads to a fresh install rather than an error.
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Builds the manifest from the decoded fields instead of storing the fetched text, so keys that
// decodeShell() does not read are dropped.
std::string shellJson(const appShell& s) {
  jsonValue m = jsonValue::object();
  m["version"] = s.version;
  m["files"] = s.files;
  jsonValue sums = jsonValue::object();
  for (const auto& [k, v] : s.checksums) sums[k] = v;
  m["checksums"] = std::move(sums);
  m["htmlSha256"] = s.htmlSha256;
  return writeJson(m);
}

}  // namespace

result<appShell> checkShell(const jsonValue& doc) {
  auto shell = decodeShell(doc);
  if (!shell) return shell;
  if (!isHexDigest(shell->version) || !isHexDigest(shell->htmlSha256) || shell->files.empty())
    return fail(std::string(invalidUpdate));
  return shell;
}

result<bool> updateFrontend(desktop& d, context& ctx) { return updateFrontend(d, ctx, platform::renameReplace); }

result<bool> updateFrontend(desktop& d, context& ctx, const folderRename& rename) {
  auto doc = json(*d.client, d.source, ctx, appShellPath);
  if (!doc) return fail(std::move(doc.error()));
  auto shell = checkShell(*doc);
  if (!shell) return fail(categorized(std::move(shell.error()), errorCategory::site));
  if (installedVersion(d.root) == shell->version) return false;

  crashPoint(storeStep::folder, d.root);
  auto made = platform::createTempFolder(d.root, ".frontend-update-");
  if (!made) return fail(std::move(made.error()));
  // Takes charge of the folder at once, so the early returns below need no cleanup of their own.
  folderRemover remover{*made};
  const path& update = remover.folder;

  std::vector<std::string> list = shell->files;
  // The page comes last and takes its digest from htmlSha256. A manifest that also lists it gets
  // it fetched twice, both times against htmlSha256, never against a checksums entry.
  list.push_back("/index.html");
  for (const std::string& sitePath : list) {
    auto rel = safePath(sitePath);
    if (!rel) return fail(categorized(std::move(rel.error()), errorCategory::site));
    std::string expected;
    if (sitePath == "/index.html") {
      expected = shell->htmlSha256;
    } else if (auto it = shell->checksums.find(sitePath); it != shell->checksums.end()) {
      expected = it->second;
    }
    // Tested before the request, so a file without a well-formed checksum is not downloaded.
    if (!isHexDigest(expected)) return fail(std::string(missingFingerprint), errorCategory::site);
    auto got = remote(*d.client, d.source, ctx, sitePath);
    if (!got) return fail(std::move(got.error()));
    // At most 67108865 bytes are read: a body of 67108864 passes the size test below, while one of
    // 70000000 is cut to 67108865 and refused.
    auto bytes = readCapped(*got, fileLimit + 1);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() > fileLimit || sha256Hex(*bytes) != expected)
      return fail(std::string(updateVerificationFailed), errorCategory::site);
    if (auto w = writeAtomic(under(update, *rel), *bytes); !w) return fail(std::move(w.error()));
  }
  if (auto w = writeAtomic(update / appShellName, shellJson(*shell)); !w) return fail(std::move(w.error()));

  // All three folders sit directly under the storage root, so whole folders can be switched by
  // renaming rather than copying.
  if (auto swapped = swapFolder(update, d.root / names::frontend, d.root / names::previousFrontend, rename); !swapped)
    return fail(std::move(swapped.error().cause));
  return true;
}

}  // namespace vorix
