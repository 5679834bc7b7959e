// The transfer record left in the storage root: whatever decodes, written back and read again,
// gives the same scope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/transfer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorix::control;
  auto scope = decodeTransferRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!scope) return 0;
  auto again = decodeTransferRecord(encodeTransferRecord(*scope));
  if (!again) std::abort();
  // No prefixes are written as null, which reads back as none; an empty prefix stays.
  if (again->mode != scope->mode || again->portalId != scope->portalId || again->prefixes != scope->prefixes ||
      again->readerPaused != scope->readerPaused)
    std::abort();
  return 0;
}
