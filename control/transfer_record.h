#pragma once
// The scope of a transfer job and its record in "transfer.json", which stays in the storage root
// until the job completes so that a later start can offer to resume it.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorix::control {

struct jobScope {
  std::string mode;  // "full", "saved" or "portal"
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
// paused by the reader). A value of the wrong type is an error.
result<jobScope> decodeTransferRecord(std::string_view text);

// The same for any object of that shape whose word sits under wordKey instead of "mode" (a
// control request names its action so, beside "portalId" and "prefixes").
result<jobScope> decodeScope(std::string_view text, std::string_view wordKey);

}  // namespace vorix::control
