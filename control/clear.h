#pragma once
// The clear task: removes everything the program saved for offline use, leaving the installed
// frontend, its previous version and the remembered port alone.
#include <filesystem>

#include "app/desktop.h"
#include "base/error.h"

namespace vorix::control {

// Removes, in this order: the completion markers ("full-edition.json", then every
// "portal-*.json" in ascending name order), so that a kill at any later step leaves nothing
// marked as saved; the content store "files", first renamed in one step into a "."-named
// folder beside it and then removed there (with any such folder an earlier clear left);
// "transfer.json"; the resumable temporaries in the installed frontend. Missing names are
// skipped; the first other failure stops it and is returned with the path it concerns.
result<void> removeSaved(const std::filesystem::path& root);

// The "clear" action: unless a job or clear is running, marks the record busy ("clearing") and
// runs removeSaved on its own thread, ending with its report. Takes d.mu itself.
void clear(desktop& d);

}  // namespace vorix::control
