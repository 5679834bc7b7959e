/*
 * Packs an app folder and chosen site paths into one zip archive. Members are first collected and
 * checked, app files before site files, with a shared set of names that keeps a name from being
 * added twice. The archive is then built in a memory buffer, and only a complete one is streamed
 * to the output through writeAtomic.
 */
#include <memory>
#include <set>
#include <system_error>

#include <zip.h>

#include "publisher/publish.h"
#include "store/atomic_write.h"
#include "store/paths.h"

namespace vorix::publish {
namespace {

// Frees an archive without building it, for the returns that leave before zip_close has succeeded.
struct zipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Every member gets the same time and mode, so the archive depends on the content alone.
// 2000-01-01 00:00 in MS-DOS form.
inline constexpr zip_uint16_t packDosDate = ((2000 - 1980) << 9) | (1 << 5) | 1;
inline constexpr zip_uint16_t packDosTime = 0;
// A regular file, readable by all and writable by its owner. It goes into the upper 16 bits of the
// external attributes, where Unix modes are kept.
inline constexpr zip_uint32_t packMode = 0100644;

struct packMember {
  std::string name;
  path file;
};

}  // namespace

result<void> writePack(const path& out, const path& appDir, const path& siteDir, const std::vector<std::string>& sitePaths) {
  std::vector<packMember> members;
  std::set<std::string> seen;

  auto app = listFiles(appDir);
  if (!app) return fail(std::move(app.error()));
  bool page = false, shell = false;
  for (const auto& f : *app) {
    std::string name = f.sitePath.substr(1);
    // The installer sends these names to the content store, never into the frontend.
    if (name.starts_with("data/") || name.starts_with("content/"))
      return fail("The app folder holds " + name + ", which the installer would not put into the frontend");
    page = page || name == "index.html";
    shell = shell || name == appShellName;
    members.push_back({name, f.file});
    seen.insert(name);
  }
  if (!page) return fail("The app folder " + pathText(appDir) + " holds no index.html");
  if (!shell) return fail("The app folder " + pathText(appDir) + " holds no " + std::string(appShellName));

  if (auto ok = needFolder(siteDir); !ok) return fail(std::move(ok.error()));
  for (const std::string& wanted : sitePaths) {
    // The path is checked before it is joined to the site folder, so a request cannot name
    // something outside it.
    auto rel = safePath(wanted);
    if (!rel) return fail(wrap(std::move(rel.error()), "Cannot pack \"" + wanted + "\": "));
    path local = under(siteDir, *rel);
    std::vector<siteFile> found;
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec)) {
      auto inside = listFiles(local);
      if (!inside) return fail(std::move(inside.error()));
      // Paths from listFiles start with a slash and are relative to the listed folder, so
      // "/data/map" and "/w.json" join to "/data/map/w.json".
      for (auto& f : *inside) found.push_back({wanted + f.sitePath, f.file});
    } else if (std::filesystem::is_regular_file(local, ec)) {
      found.push_back({wanted, local});
    } else {
      return fail("The site " + pathText(siteDir) + " holds nothing at " + wanted);
    }
    for (auto& f : found) {
      // "/data/a.json" becomes "data/a.json", while "/img/b.png" becomes "content/img/b.png". The
      // app files were barred from both prefixes above, so the two groups cannot clash.
      std::string name = f.sitePath.starts_with("/data/") ? f.sitePath.substr(1) : "content" + f.sitePath;
      // Asking for a folder and also for a file inside it adds that file once.
      if (seen.insert(name).second) members.push_back({name, f.file});
    }
  }

  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buffer) return fail("Cannot start the archive: " + std::string(zip_error_strerror(&ze)));
  std::unique_ptr<zip_t, zipDiscard> za(zip_open_from_source(buffer, ZIP_TRUNCATE, &ze));
  if (!za) {
    // A failed open does not take over the source, so it is still ours to free.
    zip_source_free(buffer);
    return fail("Cannot start the archive: " + std::string(zip_error_strerror(&ze)));
  }
  zip_source_keep(buffer);  // the bytes are read from it after zip_close
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);

  for (const auto& m : members) {
    // Start 0 and length -1 mean the whole file. The contents are read during zip_close, so the
    // files must stay in place until then.
    zip_source_t* src = zip_source_file_create(m.file.string().c_str(), 0, -1, &ze);
    if (!src) return fail("Cannot read " + pathText(m.file) + ": " + std::string(zip_error_strerror(&ze)));
    zip_int64_t index = zip_file_add(za.get(), m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive owns src only once the add has succeeded.
      zip_source_free(src);
      return fail("Cannot add " + m.name + " to the archive: " + std::string(zip_strerror(za.get())));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(za.get(), i, packDosTime, packDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, packMode << 16) != 0)
      return fail("Cannot add " + m.name + " to the archive: " + std::string(zip_strerror(za.get())));
  }
  // Reading and compressing happen here. On failure the archive remains allocated and za discards
  // it.
  if (zip_close(za.get()) != 0) return fail("Cannot build the archive: " + std::string(zip_strerror(za.get())));
  // Without the release, the deleter would free the archive a second time.
  za.release();  // zip_close freed it

  if (zip_source_open(buffer) != 0) return fail("Cannot read the built archive");
  // Each call hands over the next piece of the buffer, and a count of 0 marks its end.
  auto written = writeAtomic(out, [&](char* buf, std::size_t size) -> result<std::size_t> {
    zip_int64_t n = zip_source_read(buffer, buf, size);
    if (n < 0) return fail("Cannot read the built archive: " + std::string(zip_error_strerror(zip_source_error(buffer))));
    return static_cast<std::size_t>(n);
  });
  // Closed before the result is looked at, so a failed write closes it too.
  zip_source_close(buffer);
  if (!written) return fail(wrap(std::move(written.error()), "Cannot write " + pathText(out) + ": "));
  return {};
}

}  // namespace vorix::publish
