#include "control/clear.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "control/background.h"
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

// The names in root with a portal marker's shape, ascending; a listing that fails gives none.
std::vector<std::string> portalMarkers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (portalMarkerShape(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void clearReport(desktop& d, const result<void>& outcome) {
  change(d, [&](state& s) {
    s.busy = false;
    if (!outcome) {
      s.phase = "error";
      s.error = message(outcome.error());
      return;
    }
    s.phase = "ready";
    s.error.clear();
    s.fullReady = false;
    s.portalReady = std::map<std::string, bool>{};
    s.mode.clear();
    s.portalId.clear();
    s.canResume = false;
    s.reloadReady = false;
    s.totalBytes = s.completedBytes = s.totalFiles = s.completedFiles = 0;
    s.message = "Saved content was removed from this device.";
  });
}

}  // namespace

result<void> removeSaved(const std::filesystem::path& root) {
  const std::filesystem::path store = root / names::contentStore;
  std::error_code ec;
  crashPoint(storeStep::removal, store);
  std::filesystem::remove_all(store, ec);
  if (ec && !missing(ec)) return fail(removalError(store, ec));
  for (const char* name : {names::fullEdition, names::transferRecord})
    if (auto removed = removeFile(root / name); !removed) return removed;
  for (const auto& name : portalMarkers(root))
    if (auto removed = removeFile(root / name); !removed) return removed;
  return {};
}

void clear(desktop& d) {
  {
    std::lock_guard guard(d.mu);
    if (d.status.busy) return;
    d.status.busy = true;
    d.status.phase = "clearing";
    d.status.error.clear();
  }
  auto started = runInBackground([&d] { clearReport(d, removeSaved(d.root)); });
  if (!started) clearReport(d, std::unexpected(started.error()));
}

}  // namespace vorix::control
