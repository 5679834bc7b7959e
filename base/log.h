#pragma once
#include <string>

namespace vorix {

// Writes "YYYY/MM/DD hh:mm:ss message" (local time) and a line end to standard error.
void logLine(const std::string& message);

}  // namespace vorix
