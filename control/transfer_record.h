#pragma once
// The scope of a transfer job and its record in "transfer.json", which stays in the storage root
// until the job completes so that a later start can offer to resume it; and the control request,
// which names a scope in the same shape beside its action.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "state/status.h"

namespace vorix::control {

struct jobScope {
  jobMode mode = jobMode::full;
  std::string portalId;
  std::vector<std::string> prefixes;
  // Of the transfer record only: the reader paused this job, so it waits for the reader's own
  // "resume" instead of resuming by itself.
  bool readerPaused = false;
};

// {"mode":..,"portalId":..,"prefixes":[..]} compactly, without a line end; no prefixes give null.
// "readerPaused":true follows only while the reader's pause holds, so every other record keeps
// the three members alone.
std::string encodeTransferRecord(const jobScope& scope);
// The first JSON value of text as a transfer record: keys in any letter case, other keys
// ignored, a missing or null member left empty (a record without "readerPaused" was not
// paused by the reader). A value of the wrong type is an error, and so is a mode that is not
// exactly one of the three scope words (or none): such a record names nothing to resume.
result<jobScope> decodeTransferRecord(std::string_view text);

// What a POST to the control path asks for.
enum class controlAction { full, update, portal, resume, pause, quit, clear, prepare };
// The action a word names, compared exactly (letter case included); none for any other word.
std::optional<controlAction> actionOfWord(std::string_view word);

struct controlRequest {
  std::optional<controlAction> action;  // none when "action" is missing or names no action
  std::string portalId;
  std::vector<std::string> prefixes;
};
// The first JSON value of text as a control request, read by the transfer record's rules with
// the word under "action". A value of the wrong type is an error; an unknown word is not, it
// only leaves the action empty. JSON null is a request without members.
result<controlRequest> decodeControlRequest(std::string_view text);

}  // namespace vorix::control
