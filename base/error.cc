#include "base/error.h"

#include <cstring>

namespace vorix {

error failure(std::string text) { return error{errorKind::failed, std::move(text), nullptr}; }

error cancelledError(std::string text) { return error{errorKind::cancelled, std::move(text), nullptr}; }

error posixError(const std::string& what, int errnum) {
  error e = failure(what + ": " + std::strerror(errnum));
  if (errnum == ENOENT || errnum == ENOTDIR) e.kind = errorKind::notFound;
  if (errnum == EACCES || errnum == EPERM) e.kind = errorKind::notPermitted;
  return e;
}

error wrap(error cause, std::string text) {
  errorKind kind = cause.kind;
  return error{kind, std::move(text), std::make_shared<const error>(std::move(cause))};
}

std::string message(const error& e) {
  std::string out = e.text;
  for (const error* c = e.cause.get(); c; c = c->cause.get()) out += c->text;
  return out;
}

bool isCancelled(const error& e) { return e.kind == errorKind::cancelled; }
bool isNotFound(const error& e) { return e.kind == errorKind::notFound; }
bool isNotPermitted(const error& e) { return e.kind == errorKind::notPermitted; }

}  // namespace vorix
