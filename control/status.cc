/*
 * Copies the status record out, or edits it in place, while holding d.mu.
 */
#include "control/status.h"

#include "app/desktop.h"

namespace vorix {

state snapshot(desktop& d) {
  std::lock_guard guard(d.mu);
  return d.status;
}

void change(desktop& d, const std::function<void(state&)>& edit) {
  std::lock_guard guard(d.mu);
  edit(d.status);
}

}  // namespace vorix
