#pragma once
// Start-up: one command line to one running local server for one storage folder.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vorix {

// Runs the whole program: options, storage root, installation of archive, listener (remembered
// port, hand-off), the server context, the two console lines, the browser, and serving until
// closed. Returns the process's exit status.
int legacyMain(const std::vector<std::string>& args, std::span<const std::byte> archive);

}  // namespace vorix
