#pragma once
// What a request names: the decoded site path of its target and the host it was sent to.
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/reply.h"

namespace vorix::web {

// Fills in req.sitePath (the decoded path of the target, without the query) and req.hostName (the
// Host header, or an absolute-form target's authority); false when the target is not a usable URL.
bool describe(incoming& req);

// Percent-decodes a URL path; an error for a malformed escape.
result<std::string> decodePath(std::string_view raw);

}  // namespace vorix::web
