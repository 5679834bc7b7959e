#pragma once
// The clear task: removes everything the program saved for offline use, leaving the installed
// frontend, its previous version and the remembered port alone.
#include <filesystem>

#include "base/error.h"
#include "state/desktop.h"

namespace vorix::control {

// Removes, in this order: the completion markers ("full-edition.json", then every
// "portal-*.json" in ascending name order), so that a kill at any later step leaves nothing
// marked as saved; the content store "files", first renamed in one step into a "."-named
// folder beside it and then removed there (with any such folder an earlier clear left);
// "transfer.json"; the resumable temporaries in the installed frontend. Missing names are
// skipped; the first other failure stops it and is returned with the path it concerns. What of
// a moved store cannot be removed yet (a file held open) stays for removeClearedStores and is
// no failure: nothing reaches it any more.
result<void> removeSaved(const std::filesystem::path& root);

// Removes the stores that clears moved aside in root (one a kill cut off, or a file held open
// kept); what cannot go yet stays for the next call. Safe beside a running clear, which it waits
// for. Start-up runs it beside serving, since a large one takes a while.
void removeClearedStores(const std::filesystem::path& root);

// The "clear" action: unless a job or clear is running, marks the record busy ("clearing") and
// runs removeSaved on its own thread, ending with its report; after a failure the readiness in
// the record is what the markers left on the disk say. Takes d.mu itself.
void clear(desktop& d);

}  // namespace vorix::control
