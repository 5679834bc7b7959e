/*
 * Routes a request through checks that end it early, then to the first source that can supply the
 * path. Page routes are rewritten to the index page, which is built in memory with its bootstrap
 * script; other files go out through an open handle. What the disk lacks comes from the map range
 * server or from fetch-through, whose stored file takes the same way out as one found on disk.
 */
#include "web/gate.h"

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/atomic_write.h"
#include "store/layout.h"
#include "store/paths.h"
#include "web/fetch_through.h"
#include "web/file_serving.h"
#include "web/map_ranges.h"
#include "web/sniff.h"

namespace vorix::web {
namespace {

void serveIndexPage(const desktop& d, const std::filesystem::path& file, reply& out) {
  auto page = readFile(file);
  if (!page) return errorReply(out, 500, message(page.error()));
  jsonValue bootstrap{{"token", d.token}};
  if (d.inTemporaryFolder) bootstrap["inTemporaryFolder"] = true;
  std::string script = "<script>window.__VORIX_DESKTOP__=" + writeJson(bootstrap) + ";</script>";
  // The 6 is the length of "<head>", which puts the script ahead of whatever else the head loads.
  // A page without that exact tag is sent unchanged, so without the token.
  if (auto at = page->find("<head>"); at != std::string::npos) page->insert(at + 6, script);
  out.fields.set(http::field::content_type, "text/html; charset=utf-8");
  out.status = 200;
  setBody(out, std::move(*page));
}

// The extension of a site path: from its last "." to the end, unless a "/" or "\" comes first.
std::string_view extensionOf(std::string_view sitePath) {
  for (std::size_t i = sitePath.size(); i-- > 0;) {
    char c = sitePath[i];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return sitePath.substr(i);
  }
  return {};
}

bool isMapArchive(std::string_view sitePath) { return sitePath.starts_with("/data/map/") && sitePath.ends_with(".pmtiles"); }

}  // namespace

std::string instanceIdentity(const std::string& rootText) { return sha256Hex(rootText); }

// One trailing slash is ignored, so "/research-development/" counts as the base page. Below it,
// the rest after the slash must pass lowercaseName.
bool researchDevelopmentPage(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  constexpr std::string_view base = "/research-development";
  if (p == base) return true;
  if (!p.starts_with("/research-development/")) return false;
  return lowercaseName(p.substr(base.size() + 1));
}

void serveStored(const incoming& req, std::string_view sitePath, platform::fileHandle file, reply& out) {
  // Must come before serveFile, which sniffs only when no type is set; an unknown extension is
  // left to that.
  if (auto type = contentTypeFor(extensionOf(sitePath))) out.fields.set(http::field::content_type, *type);
  if (sitePath.starts_with("/data/") && sitePath.ends_with(".json"))
    out.fields.set(http::field::cache_control, "public, max-age=1");
  serveFile(req, file, out);
}

void ServeHTTP(desktop& d, const incoming& req, reply& out) {
  out.fields.set("X-Content-Type-Options", "nosniff");
  out.fields.set(http::field::cache_control, "no-cache");
  refuseFraming(out.fields);

  // Stands before every route, so the index page with its token goes only to requests naming this
  // server's own host.
  if (req.hostName != d.host) return errorReply(out, 403, "Invalid host");

  if (req.sitePath == identityPath) {
    std::string id = instanceIdentity(d.root.string());
    out.fields.set(http::field::content_type, sniffContentType(id));
    out.status = 200;
    return setBody(out, std::move(id));
  }
  if (req.sitePath == controlPath) return d.answerControl(d, req, out);

  std::string_view method = req.msg.method_string();
  if (method != "GET" && method != "HEAD") return errorReply(out, 405, "Method not allowed");

  std::string sitePath = req.sitePath;
  if (sitePath == "/" || researchDevelopmentPage(sitePath)) sitePath = "/index.html";
  if (!validSitePath(sitePath)) return errorReply(out, 400, "Invalid path");
  if (sitePath == "/app-sw.js") return errorReply(out, 404, notFoundText);

  // An empty path means that nothing was found on disk.
  std::filesystem::path found = local(d.root, sitePath);
  if (!found.empty() && sitePath == "/index.html") return serveIndexPage(d, found, out);
  if (!found.empty()) {
    auto opened = platform::openForRead(found);
    if (opened) return serveStored(req, sitePath, *opened, out);
    // Only a missing file falls through to be fetched; any other failure is answered here.
    if (!isNotFound(opened.error())) return fileErrorReply(opened.error(), out);
    // Gone since the look: a clear moves the whole content store away at once. The site has it
    // still, so it is fetched again.
  }
  if (isMapArchive(sitePath)) return serveMapRange(d, req, out, sitePath);
  auto stored = fetchThrough(d, req, out, sitePath);
  if (!stored) return;  // answered there
  serveStored(req, sitePath, *stored, out);
}

}  // namespace vorix::web
