#pragma once
// Keeping the installed web application current from the content source's app-shell manifest.
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/commit.h"
#include "store/formats.h"

namespace vorix {

struct desktop;

// The app-shell manifest: the version, the files besides "/index.html" and their SHA-256s.
struct appShell {
  std::string version;
  std::vector<std::string> files;
  std::map<std::string, std::string> checksums;  // sorted by key, as written back
  std::string htmlSha256;
};
// The manifest document as updateFrontend() validates it before fetching anything: the right
// types, a hex version and index fingerprint, at least one file. The files are not checked here.
result<appShell> checkShell(const jsonValue& doc);

// Fetches "/app-shell.json" under ctx; when its version differs from the installed frontend's,
// fetches and verifies every file of it into a ".frontend-update-" folder of d.root (removed on
// every way out), writes the new manifest there and switches folders: frontend becomes
// frontend.previous (discarding the one before) and the update folder becomes frontend; a failed
// second rename puts the old frontend back. Returns whether the new version is now installed.
// rename is the platform's rename unless a caller needs another.
result<bool> updateFrontend(desktop& d, context& ctx);
result<bool> updateFrontend(desktop& d, context& ctx, const folderRename& rename);

}  // namespace vorix
