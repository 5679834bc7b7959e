#include "base/log.h"

#include <cstdio>
#include <ctime>

#include "base/platform.h"

namespace vorix {

void logLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One write per line, so lines from different threads never interleave.
  std::string line = std::string(stamp) + " " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vorix
