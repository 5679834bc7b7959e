#include "app/handoff.h"

#include <curl/curl.h>

namespace vorix {
namespace {

// The identity is 64 characters; reading a little more shows a longer answer as different.
constexpr std::size_t probeLimit = 128;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  std::size_t take = std::min(n, probeLimit - body->size());
  body->append(data, take);
  // Returning less than was offered ends the transfer once the limit is reached.
  return body->size() >= probeLimit ? take : n;
}

}  // namespace

std::string probeIdentity(const std::string& address) {
  CURL* curl = curl_easy_init();
  if (!curl) return {};
  std::string body;
  std::string url = "http://" + address + "/_vorix/identity";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
  // The program on our own loopback port is asked directly, never through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Once an answer has arrived, a body cut short (at the limit, by the time-out, by an error)
  // still counts with what was read; without an answer there is nothing to compare.
  if (rc != CURLE_OK && status == 0) return {};
  return body;
}

}  // namespace vorix
