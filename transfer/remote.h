#pragma once
// Fetching site files from the content source: one GET per site path with the program's user
// agent, redirects only within the content source's host, and the response handed back only
// when it is a 200 whose type fits the path. Nothing here writes to the store.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "transfer/http_client.h"

namespace vorix {

inline constexpr const char* userAgent = "SollaranVorix-Desktop/1";
// Response body read per JSON document; a longer document is cut off and fails to decode.
inline constexpr std::size_t jsonLimit = 67108864;  // 64 MiB

// The redirect policy for a content source "https://host[:port]": allowed while fewer than 5
// requests were sent, the target is https and its host (with a port when one is written) equals
// the source's byte for byte. Otherwise "Unexpected download redirect; saved files were kept".
result<void> redirectPolicy(std::string_view source, std::string_view target, int sent);

// GET of source + the encoded site path. Returns the open response only for a 200 (and, for a
// path ending in ".json", a "Content-Type" containing "json"); the caller reads and closes the
// body. Every other outcome is an error and leaves no body open. Transport failures, refused
// redirects and cancellation read "Cannot reach Sollaran Vorix. Saved files remain available: "
// followed by the cause, which stays recognisable (isCancelled); so do failed reads of the body.
// With from > 0 the request asks for the rest of the file, "Range: bytes=FROM-", and a 206 is
// handed back as well; whether its "Content-Range" fits is the caller's to check.
result<response> remote(httpClient& client, std::string_view source, context& ctx, std::string_view sitePath,
                        std::int64_t from = 0);

// remote, then the first JSON value of at most jsonLimit bytes of the body. The body is always
// closed before it returns; remote's and the JSON parser's errors are returned as they are.
result<jsonValue> json(httpClient& client, std::string_view source, context& ctx, std::string_view sitePath);

}  // namespace vorix
