#include "control/clear.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "control/background.h"
#include "base/platform.h"
#include "store/atomic_write.h"
#include "store/crash_point.h"
#include "store/layout.h"
#include "store/formats.h"

namespace vorix::control {
namespace {

error removalError(const std::filesystem::path& p, const std::error_code& ec) {
  return failure("remove " + p.string() + ": " + ec.message());
}

bool missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

result<void> removeFile(const std::filesystem::path& p) {
  std::error_code ec;
  crashPoint(storeStep::removal, p);
  std::filesystem::remove(p, ec);
  if (ec && !missing(ec)) return fail(removalError(p, ec));
  return {};
}

// Names in root that match, ascending; a listing that fails gives none.
std::vector<std::string> namesIn(const std::filesystem::path& root, const std::function<bool(const std::string&)>& match) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (match(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names with a portal marker's shape.
std::vector<std::string> portalMarkers(const std::filesystem::path& root) { return namesIn(root, portalMarkerShape); }

std::vector<std::string> clearedStores(const std::filesystem::path& root) {
  return namesIn(root, [](const std::string& name) { return name.starts_with(clearingPrefix); });
}

// Tried a few times: a writer that still had a temporary in the moved store may remove it while
// the tree is being walked.
result<void> removeTree(const std::filesystem::path& p) {
  std::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    crashPoint(storeStep::removal, p);
    std::filesystem::remove_all(p, ec);
    if (!ec || missing(ec)) return {};
  }
  return fail(removalError(p, ec));
}

void clearReport(desktop& d, const result<void>& outcome) {
  change(d, [&](state& s) {
    s.busy = false;
    if (!outcome) {
      s.phase = jobPhase::error;
      setError(s, outcome.error());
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
  crashPoint(storeStep::folder, root / clearingPrefix);
  auto aside = platform::createTempFolder(root, clearingPrefix);
  if (!aside) return fail(std::move(aside.error()));
  crashPoint(storeStep::rename, store);
  // Asked first: on Windows the library reports a rename of a missing folder as an I/O error.
  // A store made after this look is one made after the move.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(store, ec))) {
    std::filesystem::rename(store, *aside / names::contentStore, ec);
    if (ec && !missing(ec)) return fail(failure("rename " + store.string() + ": " + ec.message()));
  }
  // This clear's folder and any that an earlier clear cut off by a kill left behind.
  for (const auto& name : clearedStores(root))
    if (auto removed = removeTree(root / name); !removed) return removed;

  if (auto removed = removeFile(root / names::transferRecord); !removed) return removed;
  // Resumable temporaries outside the store: in the installed frontend.
  removePartials(root, {});
  return {};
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
