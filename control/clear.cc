#include "control/clear.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/platform.h"
#include "control/background.h"
#include "store/atomic_write.h"
#include "store/crash_point.h"
#include "store/formats.h"
#include "store/layout.h"

namespace vorix::control {
namespace {

// Held while a set-aside store is made, filled and removed, and by every sweep of them: a sweep
// must never take away a clear's new, still empty folder before the store is moved into it.
std::mutex asideMu;

result<void> removeFile(const std::filesystem::path& p) {
  crashPoint(storeStep::removal, p);
  return platform::removeFile(p);
}

// Names in root that match, ascending; a listing that fails gives none.
std::vector<std::string> namesIn(const std::filesystem::path& root, const std::function<bool(const std::string&)>& match) {
  std::vector<std::string> out;
  if (auto entries = platform::listFolder(root))
    for (const auto& e : *entries)
      if (match(e.name)) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The names with a portal marker's shape.
std::vector<std::string> portalMarkers(const std::filesystem::path& root) { return namesIn(root, portalMarkerShape); }

std::vector<std::string> clearedStores(const std::filesystem::path& root) {
  return namesIn(root, [](const std::string& name) { return name.starts_with(clearingPrefix); });
}

// Nothing reaches a set-aside store any more, so what cannot go now (a file a scanner or another
// program holds, one the system is still deleting) goes with a later sweep; waiting for it would
// keep the clear from ending. Call with asideMu held.
void removeClearedStoresHeld(const std::filesystem::path& root) {
  for (const auto& name : clearedStores(root)) {
    const std::filesystem::path p = root / name;
    result<void> removed;
    // Tried again only when a name went away under the walk: a writer that still had a
    // temporary in the moved store removes it when its rename fails.
    for (int attempt = 0; attempt < 3; ++attempt) {
      crashPoint(storeStep::removal, p);
      removed = platform::removeTree(p);
      if (removed || !isNotFound(removed.error())) break;
    }
    if (!removed) logLine("Cleared files that are still in use are removed at the next start: " + message(removed.error()));
  }
}

void clearReport(desktop& d, const result<void>& outcome) {
  // After a failure the markers removed before it are gone and one that stays is still true:
  // looked at before the record is locked.
  const bool fullLeft = !outcome && vorix::exists(d.root / names::fullEdition);
  const auto portalsLeft = outcome ? std::map<std::string, bool>{} : savedPortals(d.root);
  change(d, [&](state& s) {
    s.busy = false;
    if (!outcome) {
      s.phase = jobPhase::error;
      setError(s, outcome.error());
      s.fullReady = fullLeft;
      s.portalReady = portalsLeft;
      return;
    }
    s.phase = jobPhase::ready;
    clearError(s);
    s.fullReady = false;
    s.portalReady = std::map<std::string, bool>{};
    s.mode.reset();
    s.portalId.clear();
    s.canResume = false;
    s.reloadReady = false;
    s.totalBytes = s.completedBytes = s.totalFiles = s.completedFiles = s.savingBytes = 0;
    s.message = "Saved content was removed from this device.";
  });
}

}  // namespace

result<void> removeSaved(const std::filesystem::path& root) {
  // The markers go first: from here on a kill leaves nothing that claims to be saved.
  if (auto removed = removeFile(root / names::fullEdition); !removed) return removed;
  for (const auto& name : portalMarkers(root))
    if (auto removed = removeFile(root / name); !removed) return removed;

  // The store moves out of the way in one step, to a "."-name no request reaches: a save under
  // way either lands in a fresh store made after the move or fails to rename into the old one,
  // and nothing can refill the folder being removed.
  const std::filesystem::path store = root / names::contentStore;
  {
    std::lock_guard guard(asideMu);
    crashPoint(storeStep::folder, root / clearingPrefix);
    auto aside = platform::createTempFolder(root, clearingPrefix);
    if (!aside) return fail(std::move(aside.error()));
    crashPoint(storeStep::rename, store);
    auto moved = platform::renameReplace(store, *aside / names::contentStore);
    // This clear's folder and any that an earlier clear cut off by a kill left behind.
    removeClearedStoresHeld(root);
    if (!moved && !isNotFound(moved.error())) return moved;
  }

  if (auto removed = removeFile(root / names::transferRecord); !removed) return removed;
  // Resumable temporaries outside the store: in the installed frontend.
  removePartials(root, {});
  return {};
}

void removeClearedStores(const std::filesystem::path& root) {
  std::lock_guard guard(asideMu);
  removeClearedStoresHeld(root);
}

void clear(desktop& d) {
  {
    std::lock_guard guard(d.mu);
    if (d.status.busy) return;
    d.status.busy = true;
    d.status.phase = jobPhase::clearing;
    clearError(d.status);
    // A clear ends whatever the reader paused: there is nothing left to resume.
    d.status.readerPaused = false;
  }
  auto started = runInBackground([&d] { clearReport(d, removeSaved(d.root)); });
  if (!started) clearReport(d, fail(started.error()));
}

}  // namespace vorix::control
