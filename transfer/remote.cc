#include "transfer/remote.h"

#include <memory>

#include <curl/curl.h>

#include "store/formats.h"
#include "store/paths.h"
#include "transfer/capped_read.h"

namespace vorix {
namespace {

constexpr std::string_view cannotReach = "Cannot reach Sollaran Vorix. Saved files remain available: ";
constexpr std::string_view unexpectedRedirect = "Unexpected download redirect; saved files were kept";
// Redirects one to four are followed; the fifth request would be one too many.
constexpr int requestsPerFetch = 5;
// Pieces in which a JSON body is read.

struct urlHandle {
  CURLU* u = curl_url();
  ~urlHandle() { curl_url_cleanup(u); }
  std::string part(CURLUPart which) const {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, 0) != CURLUE_OK || !v) return "";
    std::string out = v;
    curl_free(v);
    return out;
  }
};

}  // namespace

result<void> redirectPolicy(std::string_view source, std::string_view target, int sent) {
  // A redirect the policy refuses is the site answering other than it should, not a lost network.
  const auto refused = [] { return fail(std::string(unexpectedRedirect), errorCategory::site); };
  if (sent >= requestsPerFetch) return refused();
  urlHandle t;
  if (!t.u || curl_url_set(t.u, CURLUPART_URL, std::string(target).c_str(), 0) != CURLUE_OK) return refused();
  if (t.part(CURLUPART_SCHEME) != "https") return refused();
  // The host as written in the target: a port counts whenever one is written, the default too.
  std::string host = t.part(CURLUPART_HOST);
  std::string port = t.part(CURLUPART_PORT);
  if (!port.empty()) host += ":" + port;
  std::string_view sourceHost = source;
  if (sourceHost.starts_with("https://")) sourceHost.remove_prefix(8);
  if (host.empty() || host != sourceHost) return refused();
  return {};
}

result<response> remote(httpClient& client, std::string_view source, context& ctx, std::string_view sitePath,
                        std::int64_t from) {
  if (auto checked = validSitePath(sitePath); !checked) return fail(checked.error());
  std::string url = std::string(source) + encodePath(sitePath);
  {
    urlHandle u;
    // No handle at all: out of memory, or (on Linux) libcurl could not be loaded, which the text names.
    if (!u.u) return fail("Cannot parse the URL " + url + ": " + curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    if (CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
      return fail(std::string("Cannot parse the URL ") + url + ": " + curl_url_strerror(rc));
  }

  fetchRequest req;
  req.url = url;
  req.headers = {{"User-Agent", userAgent}};
  if (from > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
  req.allowRedirect = [src = std::string(source)](std::string_view target, std::string_view, int sent) {
    return redirectPolicy(src, target, sent);
  };
  auto got = send(client, ctx, req);
  if (!got) return fail(wrap(std::move(got.error()), std::string(cannotReach)));
  response& r = *got;

  std::string path(sitePath);
  if (r.status != 200 && !(from > 0 && r.status == 206)) {
    closeBody(r);
    return fail("Cannot download " + path + " (" + std::to_string(r.status) + "); saved files were kept",
                errorCategory::site);
  }
  if (path.ends_with(".json") && headerValue(r, "Content-Type").find("json") == std::string::npos) {
    closeBody(r);
    return fail("Expected JSON for " + path + "; saved files were kept", errorCategory::site);
  }
  // A body that breaks off is the same failure to reach the site as a refused connection.
  explainBodyErrors(r, std::string(cannotReach));
  return std::move(r);
}

result<jsonValue> json(httpClient& client, std::string_view source, context& ctx, std::string_view sitePath) {
  auto got = remote(client, source, ctx, sitePath);
  if (!got) return fail(std::move(got.error()));
  auto text = readCapped(*got, jsonLimit);
  if (!text) return fail(std::move(text.error()));
  auto doc = parseFirst(*text);
  if (!doc) return fail(categorized(std::move(doc.error()), errorCategory::site));
  return doc;
}

}  // namespace vorix
