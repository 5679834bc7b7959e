/*
 * Builds errors, links them into chains and reads them back. A root error gets its kind and
 * category where it is made; each wrapper copies both, so questions about kind look only at the
 * outermost error, while the full text is gathered by walking the causes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vorix {

error failure(std::string text) { return error{errorKind::failed, std::move(text), nullptr}; }

error cancelledError(std::string text) { return error{errorKind::cancelled, std::move(text), nullptr}; }

errorCategory categoryOfErrno(int errnum) {
  switch (errnum) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return errorCategory::diskFull;
    case EACCES:
    case EPERM:
    case EROFS: return errorCategory::permission;
    default: return errorCategory::other;
  }
}

error posixError(const std::string& what, int errnum) {
  error e = failure(what + ": " + std::strerror(errnum));
  if (errnum == ENOENT || errnum == ENOTDIR) e.kind = errorKind::notFound;
  // EROFS is not listed here: a read-only file system has category permission, but its kind stays
  // failed.
  if (errnum == EACCES || errnum == EPERM) e.kind = errorKind::notPermitted;
  e.category = categoryOfErrno(errnum);
  return e;
}

error wrap(error cause, std::string text) {
  errorKind kind = cause.kind;
  errorCategory category = cause.category;
  return error{kind, std::move(text), std::make_shared<const error>(std::move(cause)), category};
}

error categorized(error e, errorCategory c) {
  e.category = c;
  return e;
}

std::string_view categoryWord(errorCategory c) {
  switch (c) {
    case errorCategory::other: return "other";
    case errorCategory::offline: return "offline";
    case errorCategory::site: return "site";
    case errorCategory::diskFull: return "diskFull";
    case errorCategory::permission: return "permission";
  }
  // Reached only by a value outside the enumeration.
  return "other";
}

std::string message(const error& e) {
  std::string out = e.text;
  // Nothing is put between the texts, so "Save: " wrapped around "disk full" reads "Save: disk
  // full".
  for (const error* c = e.cause.get(); c; c = c->cause.get()) out += c->text;
  return out;
}

bool isCancelled(const error& e) { return e.kind == errorKind::cancelled; }
bool isNotFound(const error& e) { return e.kind == errorKind::notFound; }
bool isNotPermitted(const error& e) { return e.kind == errorKind::notPermitted; }

}  // namespace vorix
