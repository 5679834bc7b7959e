#pragma once
// TLS settings of the HTTPS client that depend on the TLS library the build uses.
#include <curl/curl.h>

namespace vorix {

#ifdef _WIN32
// CURLOPT_SSL_OPTIONS and CURLOPT_PROXY_SSL_OPTIONS (an https proxy's connection) of the
// Schannel build. Schannel checks every certificate's revocation and,
// by default, fails the connection when the revocation servers cannot be reached (corporate
// proxies, captive portals and many home routers filter them) although the site itself can be.
// Best effort, as browsers do: a certificate known to be revoked still fails, an unreachable
// revocation server does not.
inline constexpr long schannelSslOptions = CURLSSLOPT_REVOKE_BEST_EFFORT;
#endif

}  // namespace vorix
