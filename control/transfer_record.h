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
};

// {"mode":..,"portalId":..,"prefixes":[..]} compactly, without a line end; no prefixes give null.
std::string encodeTransferRecord(const jobScope& scope);
// The first JSON value of text as a transfer record: keys in any letter case, other keys
// ignored, a missing or null member left empty. A value of the wrong type is an error.
result<jobScope> decodeTransferRecord(std::string_view text);

// The same for any object of that shape whose word sits under wordKey instead of "mode" (a
// control request names its action so, beside "portalId" and "prefixes").
result<jobScope> decodeScope(std::string_view text, std::string_view wordKey);

}  // namespace vorix::control
