#pragma once
// Errors as values. An error keeps the error it wraps whole, so a caller several layers up can
// still ask what happened underneath (above all: was it a cancellation?). Decide on kinds,
// never on texts.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorix {

enum class errorKind {
  failed,        // anything that is not one of the kinds below
  cancelled,     // the caller's context was cancelled (a pause, a browser that went away, quit)
  notFound,      // the thing asked for does not exist
  notPermitted,  // the system refused access
};

// Where a failure comes from, as far as the reader can do something about it. Set once where the
// failure enters the program (a system error code, a libcurl code, an HTTP status, a failed
// verification) and kept by every wrapper, so nothing up the chain has to read a text, which
// the system may have written in any language.
enum class errorCategory {
  other,
  offline,     // the content site cannot be reached: name lookup, connection, TLS, time-outs
  site,        // the site answered with an unexpected status, or bytes that fail verification
  diskFull,    // the storage drive (or the user's quota on it) has no room left
  permission,  // the system refuses the program access to the storage folder
};

struct error {
  errorKind kind = errorKind::failed;
  std::string text;                    // this layer's words; a wrapper's text ends in ": "
  std::shared_ptr<const error> cause;  // the wrapped error, absent for a root cause
  errorCategory category = errorCategory::other;
};

template <class T>
using result = std::expected<T, error>;

// A root error of kind failed with the given user-facing text.
error failure(std::string text);
// A root error of kind cancelled.
error cancelledError(std::string text = "The operation was cancelled");
// An error from errno at the OS boundary: what + ": " + the system's description, its kind and
// category from the code (ENOSPC and EDQUOT a full disk; EACCES, EPERM and EROFS permission).
error posixError(const std::string& what, int errnum);
// The category of an errno value.
errorCategory categoryOfErrno(int errnum);
// Wraps cause under text; the new error takes the cause's kind and category, so wrapping never
// hides a cancellation nor what the failure came from.
error wrap(error cause, std::string text);
// e with its category set to c.
error categorized(error e, errorCategory c);
// The word the status record uses for c: "other", "offline", "site", "diskFull", "permission".
std::string_view categoryWord(errorCategory c);
// The whole text a user sees: this layer's text followed by the cause's message.
std::string message(const error& e);
bool isCancelled(const error& e);
bool isNotFound(const error& e);
bool isNotPermitted(const error& e);

// Shorthand for returning an error from a function that returns result<T>.
inline std::unexpected<error> fail(std::string text) { return std::unexpected(failure(std::move(text))); }
inline std::unexpected<error> fail(error e) { return std::unexpected(std::move(e)); }
// A root failure of category c.
inline std::unexpected<error> fail(std::string text, errorCategory c) {
  return std::unexpected(categorized(failure(std::move(text)), c));
}

}  // namespace vorix
