#pragma once
// The status record: the one place where the program tells the web application what it is
// doing. It lives in desktop, guarded by desktop::mu.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorix {

struct desktop;

// What the program is doing, as the status record tells it.
enum class jobPhase { idle, paused, checking, downloading, confirm, clearing, ready, error };
// A transfer job's scope: every file of the inventory, the files already saved, or one portal's.
enum class jobMode { full, saved, portal };

// The words the status record and the transfer record use for them ("idle", "full", ...).
std::string_view phaseWord(jobPhase p);
std::string_view modeWord(jobMode m);
// The mode a word names; none for any other word.
std::optional<jobMode> modeOfWord(std::string_view word);

struct state {
  bool installed = true;
  bool supported = true;
  jobPhase phase = jobPhase::idle;
  std::string message;
  std::string error;
  bool busy = false;
  bool canResume = false;
  bool fullReady = false;
  // Absent only before start-up has scanned the saved portals; written as {} when empty.
  std::optional<std::map<std::string, bool>> portalReady;
  std::optional<jobMode> mode;  // written as "" when none
  std::string portalId;
  bool reloadReady = false;
  std::int64_t totalBytes = 0;
  std::int64_t completedBytes = 0;
  std::int64_t totalFiles = 0;
  std::int64_t completedFiles = 0;
  std::string storageLocation;
  std::string persistence = "disk";
  // Bytes of the entry being saved that are already on disk (resumed plus received); after a
  // pause or a failure inside it, the verified part kept on disk for the next save to continue
  // from. 0 when nothing of an entry is kept. After the keys every reader knows.
  std::int64_t savingBytes = 0;
  // The reader paused the job: set by a "pause" that stopped a running job (and by start-up
  // from the transfer record), cleared by a new job and by a clear. The page resumes by itself
  // only a job the reader did not pause.
  bool readerPaused = false;
  // What the failure in error came from; written as "" when error is empty.
  std::optional<errorCategory> errorKind;
  // Bytes the program may still write on the storage root's drive, as last looked at.
  std::int64_t freeBytes = 0;
};

// Sets error and errorKind from e; clearError empties both.
void setError(state& s, const error& e);
void clearError(state& s);

// An independent copy of the record, taken under d.mu.
state snapshot(desktop& d);
// Applies edit to the record under d.mu. edit must not take d.mu nor wait on the network.
void change(desktop& d, const std::function<void(state&)>& edit);

// Reads the storage drive's free bytes into the record: always when fresh is set (a job is
// prepared or started), else only when the last look is a second old or more (a status read).
// A drive that cannot be asked keeps the last figure. Takes d.mu itself; call it without.
void refreshFreeBytes(desktop& d, bool fresh);

// The record as the control path serves it: compact JSON, every field in order, portalReady
// sorted by key (never null), HTML-safe escapes, one line feed at the end.
std::string serializeState(const state& s);

// The record at process start for the storage root root: the initial value with the storage
// location, fullReady from the full-edition marker and portalReady from the saved portal markers.
state initialStatus(const std::filesystem::path& root);

}  // namespace vorix
