// The body of a control request: the action word, the portal and its prefixes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/transfer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vorix::control::decodeControlRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
