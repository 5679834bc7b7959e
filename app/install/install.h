#pragma once
// First-run installation of the archive the program carries: the web application into the
// installed frontend, the data files into the content store.
#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace vorix {

// Makes sure root (an existing folder) holds an installed frontend. Does nothing when
// frontend/index.html is there; renames frontend.previous back when only that one is complete;
// otherwise installs archive (a zip held in memory, read in place): "data/" and "content/"
// members into the content store as they come, every other member into a fresh ".install-"
// folder that replaces frontend with one rename once every member was written. The install
// folder is gone on every way out; content-store copies written before a failure stay. On
// success root holds frontend/index.html. Prints nothing; runs before any other task of the
// process touches root.
result<void> unpack(const std::filesystem::path& root, std::span<const std::byte> archive);

}  // namespace vorix
