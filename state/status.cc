/*
 * Holds the operations on the status record: reading, changing, timing its disk figure and writing
 * it out as JSON. Writers go through change and readers through snapshot, both under d.mu, so
 * serializeState can work on a copy with no lock held. initialStatus builds the first record from
 * the storage root alone and needs no desktop.
 */
#include "state/status.h"

#include "base/json.h"
#include "base/platform.h"
#include "state/desktop.h"
#include "store/layout.h"

namespace vorix {

std::string_view phaseWord(jobPhase p) {
  switch (p) {
    case jobPhase::idle: return "idle";
    case jobPhase::paused: return "paused";
    case jobPhase::checking: return "checking";
    case jobPhase::downloading: return "downloading";
    case jobPhase::confirm: return "confirm";
    case jobPhase::clearing: return "clearing";
    case jobPhase::ready: return "ready";
    case jobPhase::error: return "error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new phase lacks its case.
  return "error";
}

std::string_view modeWord(jobMode m) {
  switch (m) {
    case jobMode::full: return "full";
    case jobMode::saved: return "saved";
    case jobMode::portal: return "portal";
  }
  return "full";
}

// Compares against modeWord, so the two directions cannot disagree. A new mode must join this list
// too, or its word reads back as none.
std::optional<jobMode> modeOfWord(std::string_view word) {
  for (jobMode m : {jobMode::full, jobMode::saved, jobMode::portal})
    if (word == modeWord(m)) return m;
  return std::nullopt;
}

state snapshot(desktop& d) {
  std::lock_guard guard(d.mu);
  return d.status;
}

void change(desktop& d, const std::function<void(state&)>& edit) {
  std::lock_guard guard(d.mu);
  edit(d.status);
}

void setError(state& s, const error& e) {
  s.error = message(e);
  s.errorKind = e.category;
}

void clearError(state& s) {
  s.error.clear();
  s.errorKind.reset();
}

void refreshFreeBytes(desktop& d, bool fresh) {
  // At most once a second for status reads: the page polls twice a second while a job runs.
  constexpr auto readEvery = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(d.mu);
    // The epoch value means no look yet. It is tested by itself because a steady clock may start
    // near zero, where the age check alone would skip the first look.
    if (!fresh && d.freeBytesRead != std::chrono::steady_clock::time_point{} && now - d.freeBytesRead < readEvery) return;
    // Stamped before the drive is asked, so status reads arriving during a slow answer return at
    // once, and a failed look is also not repeated within the second.
    d.freeBytesRead = now;
  }
  // Asked outside the lock: a drive that is slow to answer must not hold up the status record.
  auto bytes = platform::availableBytes(d.root);
  if (!bytes) return;
  change(d, [&](state& s) { s.freeBytes = *bytes; });
}

std::string serializeState(const state& s) {
  // std::map iterates in ascending byte order, and jsonValue keeps insertion order.
  jsonValue portals = jsonValue::object();
  if (s.portalReady)
    for (const auto& [id, ready] : *s.portalReady) portals[id] = ready;
  jsonValue v = jsonValue::object();
  v["installed"] = s.installed;
  v["supported"] = s.supported;
  v["phase"] = phaseWord(s.phase);
  v["message"] = s.message;
  v["error"] = s.error;
  v["busy"] = s.busy;
  v["canResume"] = s.canResume;
  v["fullReady"] = s.fullReady;
  v["portalReady"] = std::move(portals);
  v["mode"] = s.mode ? modeWord(*s.mode) : std::string_view();
  v["portalId"] = s.portalId;
  v["reloadReady"] = s.reloadReady;
  v["totalBytes"] = s.totalBytes;
  v["completedBytes"] = s.completedBytes;
  v["totalFiles"] = s.totalFiles;
  v["completedFiles"] = s.completedFiles;
  v["storageLocation"] = s.storageLocation;
  v["persistence"] = s.persistence;
  v["savingBytes"] = s.savingBytes;
  v["readerPaused"] = s.readerPaused;
  v["errorKind"] = s.errorKind ? categoryWord(*s.errorKind) : std::string_view();
  v["freeBytes"] = s.freeBytes;
  return writeJson(v) + "\n";
}

state initialStatus(const std::filesystem::path& root) {
  state s;
  s.storageLocation = root.string();
  s.fullReady = vorix::exists(root / names::fullEdition);
  s.portalReady = savedPortals(root);
  return s;
}

}  // namespace vorix
