#pragma once
// Errors as values. An error keeps the error it wraps whole, so a caller several layers up can
// still ask what happened underneath (above all: was it a cancellation?). Decide on kinds,
// never on texts.
#include <expected>
#include <memory>
#include <string>

namespace vorix {

enum class errorKind {
  failed,     // anything that is not one of the kinds below
  cancelled,  // the caller's context was cancelled (a pause, a browser that went away, quit)
  notFound,   // the thing asked for does not exist
  notPermitted,  // the system refused access
};

struct error {
  errorKind kind = errorKind::failed;
  std::string text;                    // this layer's words; a wrapper's text ends in ": "
  std::shared_ptr<const error> cause;  // the wrapped error, absent for a root cause
};

template <class T>
using result = std::expected<T, error>;

// A root error of kind failed with the given user-facing text.
error failure(std::string text);
// A root error of kind cancelled.
error cancelledError(std::string text = "The operation was cancelled");
// An error from errno at the OS boundary: what + ": " + the system's description.
error posixError(const std::string& what, int errnum);
// Wraps cause under text; the new error takes the cause's kind, so wrapping never hides a
// cancellation.
error wrap(error cause, std::string text);
// The whole text a user sees: this layer's text followed by the cause's message.
std::string message(const error& e);
bool isCancelled(const error& e);
bool isNotFound(const error& e);
bool isNotPermitted(const error& e);

// Shorthand for returning an error from a function that returns result<T>.
inline std::unexpected<error> fail(std::string text) { return std::unexpected(failure(std::move(text))); }
inline std::unexpected<error> fail(error e) { return std::unexpected(std::move(e)); }

}  // namespace vorix
