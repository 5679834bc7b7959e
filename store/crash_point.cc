/*
 * Numbers the steps with one process-wide counter and ends the process at the step whose number
 * equals a target read once from the environment.
 */
#include "store/crash_point.h"

#ifdef VORIX_CRASH_POINTS
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vorix {
namespace {

const char* stepName(storeStep s) {
  switch (s) {
    case storeStep::folder: return "folder";
    case storeStep::tempFile: return "temporary";
    case storeStep::write: return "write";
    case storeStep::flush: return "flush";
    case storeStep::rename: return "rename";
    case storeStep::removal: return "removal";
  }
  return "step";
}

// 0 when the variable is absent or not a positive number: count, never stop.
std::uint64_t crashAt() {
  static const std::uint64_t at = [] {
    const char* v = std::getenv("VORIX_CRASH_AT");
    return v ? std::strtoull(v, nullptr, 10) : 0ULL;
  }();
  return at;
}

std::atomic<std::uint64_t> steps{0};

}  // namespace

void crashPoint(storeStep step, const std::filesystem::path& target) {
  // fetch_add returns the old value, so the first step is 1 and a target of 0 never matches.
  std::uint64_t n = steps.fetch_add(1) + 1;
  if (n != crashAt()) return;
  std::string line = "crash point " + std::to_string(n) + ": " + stepName(step) + " " + target.string() + "\n";
  // Written straight to the descriptor, since _exit runs no destructors or exit handlers and
  // flushes no stream.
  [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
  ::_exit(137);
}

}  // namespace vorix
#endif
