/*
 * Splits a request target into host and decoded path before the handler runs; false from describe
 * makes dispatch answer 400.
 */
#include "web/request_description.h"

#include "base/text.h"

namespace vorix::web {

bool describe(incoming& in) {
  std::string_view target = in.msg.target();
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("://") + 3);
    auto slash = rest.find('/');
    in.hostName = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else {
    auto it = in.msg.find(http::field::host);
    if (it != in.msg.end()) in.hostName = std::string(it->value());
  }
  if (target.empty() || target.front() != '/') return false;
  // Cut before decoding, so an escaped "%3F" stays part of the path.
  auto cut = target.find_first_of("?#");
  auto decoded = decodePath(target.substr(0, cut));
  if (!decoded) return false;
  in.sitePath = std::move(*decoded);
  return true;
}

result<std::string> decodePath(std::string_view raw) {
  auto decoded = percentDecode(raw);
  if (!decoded) return fail("Invalid URL escape");
  return *decoded;
}

}  // namespace vorix::web
