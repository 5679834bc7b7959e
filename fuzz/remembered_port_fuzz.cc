// The remembered-port file: any text gives zero or a port from 1024 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int port = vorix::rememberedPort(std::string(reinterpret_cast<const char*>(data), size));
  if (port != 0 && (port < 1024 || port > 65535)) std::abort();
  return 0;
}
