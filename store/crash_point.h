#pragma once
// Crash points: with the build option VORIX_CRASH_POINTS, every file-system step of the store
// (folder creation, temporary file creation, write, flush, rename, removal) is counted, and the
// process ends at once, as a power cut would, just before the step whose number (from 1) the
// environment variable VORIX_CRASH_AT names. Without the option the calls compile to nothing.
#include <filesystem>

namespace vorix {

enum class storeStep { folder, tempFile, write, flush, rename, removal };

#ifdef VORIX_CRASH_POINTS
// Counts the step; at the named one writes "crash point N: STEP PATH" to standard error and
// ends the process with _exit(137) before the step is taken. Safe from any thread.
void crashPoint(storeStep step, const std::filesystem::path& target);
#else
inline void crashPoint(storeStep, const std::filesystem::path&) {}
#endif

}  // namespace vorix
