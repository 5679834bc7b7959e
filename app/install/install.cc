#include "app/install/install.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

#include "base/platform.h"
#include "store/atomic_write.h"
#include "store/commit.h"
#include "store/crash_point.h"
#include "store/layout.h"
#include "store/paths.h"

namespace vorix {
namespace {

using path = std::filesystem::path;

struct zipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct zipClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

std::uint64_t readLE(std::span<const std::byte> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | std::to_integer<std::uint8_t>(b[at + k]);
  return v;
}

// The member names exactly as the central directory stores them, in its order. libzip hands
// out names with every NUL turned into a blank, which would let a name the path rules refuse
// pass as another, innocent one; the stored bytes keep the NUL visible. Empty when the
// directory cannot be walked here (libzip's names are then all there is).
std::optional<std::vector<std::string>> storedNames(std::span<const std::byte> z) {
  constexpr std::size_t eocdSize = 22;
  if (z.size() < eocdSize) return std::nullopt;
  std::size_t eocd = z.size() - eocdSize;
  std::size_t lowest = z.size() > eocdSize + 0xFFFF ? z.size() - eocdSize - 0xFFFF : 0;
  while (readLE(z, eocd, 4) != 0x06054b50) {
    if (eocd == lowest) return std::nullopt;
    --eocd;
  }
  std::uint64_t count = readLE(z, eocd + 10, 2);
  std::uint64_t offset = readLE(z, eocd + 16, 4);
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    if (eocd < 20 || readLE(z, eocd - 20, 4) != 0x07064b50) return std::nullopt;
    std::uint64_t z64 = readLE(z, eocd - 20 + 8, 8);
    if (z.size() < 56 || z64 > z.size() - 56 || readLE(z, z64, 4) != 0x06064b50) return std::nullopt;
    count = readLE(z, z64 + 32, 8);
    offset = readLE(z, z64 + 48, 8);
  }
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (offset > z.size() || z.size() - offset < 46 || readLE(z, offset, 4) != 0x02014b50) return std::nullopt;
    std::uint64_t nameLen = readLE(z, offset + 28, 2);
    std::uint64_t rest = nameLen + readLE(z, offset + 30, 2) + readLE(z, offset + 32, 2);
    if (z.size() - offset - 46 < rest) return std::nullopt;
    names.emplace_back(reinterpret_cast<const char*>(z.data() + offset + 46), nameLen);
    offset += 46 + rest;
  }
  return names;
}

// A directory entry: a name ending in "/", or a mode that says directory in the form its
// creating system uses (Unix mode bits in the high half, the MS-DOS attribute in the low byte).
bool isDirectory(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: return ((attributes >> 16) & 0170000) == 0040000;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT: return (attributes & 0x10) != 0;
    default: return false;
  }
}

result<void> installArchive(const path& root, std::span<const std::byte> archive) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  if (!source) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("Cannot open the embedded archive: " + why);
  }
  std::unique_ptr<zip_t, zipDiscard> za(zip_open_from_source(source, ZIP_RDONLY, &ze));
  if (!za) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail("Cannot open the embedded archive: " + why);
  }
  zip_error_fini(&ze);

  crashPoint(storeStep::folder, root);
  auto made = platform::createTempFolder(root, ".install-");
  if (!made) return fail(wrap(std::move(made.error()), "Cannot create the install folder: "));
  folderRemover cleanup{*made};
  const path& installFolder = *made;

  auto stored = storedNames(archive);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (stored && static_cast<std::uint64_t>(count) != stored->size()) stored.reset();
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return fail("Cannot read the embedded archive: " + std::string(zip_strerror(za.get())));
    std::string name = stored ? (*stored)[index] : std::string(raw);
    if (isDirectory(za.get(), index, name)) continue;

    bool toStore = name.starts_with("content/") || name.starts_with("data/");
    std::string sitePath = "/" + (name.starts_with("content/") ? name.substr(8) : name);
    // Copies for the content store are named by the path's digest; only the frontend's members
    // become files of their own name.
    result<path> rel = path();
    if (auto valid = validSitePath(sitePath); !valid) return fail(std::move(valid.error()));
    if (!toStore) rel = safePath(sitePath);
    if (!rel) return fail(std::move(rel.error()));

    std::unique_ptr<zip_file_t, zipClose> member(zip_fopen_index(za.get(), index, 0));
    if (!member) return fail("Cannot open " + name + " in the embedded archive: " + std::string(zip_strerror(za.get())));
    path dest = toStore ? root / contentAddress(sitePath) : under(installFolder, *rel);
    // The CRC-32 is checked when the last byte is read, so a damaged member fails the copy and
    // writeAtomic leaves nothing of it behind.
    auto written = writeAtomic(dest, [&](char* buf, std::size_t size) -> result<std::size_t> {
      zip_int64_t n = zip_fread(member.get(), buf, size);
      if (n < 0) return fail(std::string(zip_file_strerror(member.get())));
      return static_cast<std::size_t>(n);
    });
    if (!written) return fail(wrap(std::move(written.error()), "Cannot install " + name + " from the embedded archive: "));
  }

  // Checked before the old frontend goes: without the page the installation could not be found
  // complete, and the next start would install again over a frontend that no longer serves.
  if (!vorix::exists(installFolder / "index.html")) return fail("The embedded archive holds no index.html");

  if (auto swapped = swapFolder(installFolder, root / names::frontend, {}); !swapped) {
    const bool removal = swapped.error().step == swapStep::removal;
    return fail(wrap(std::move(swapped.error().cause),
                     removal ? "Cannot remove the old frontend: " : "Cannot move the new frontend into place: "));
  }
  return {};
}

}  // namespace

result<void> unpack(const path& root, std::span<const std::byte> archive) {
  if (vorix::exists(root / names::frontend / "index.html")) return {};
  // An app-shell switch that was cut off between its two renames leaves only the previous
  // frontend complete; bringing it back is all that is needed. A failed rename (a frontend
  // folder in the way) falls through to a fresh installation.
  if (vorix::exists(root / names::previousFrontend / "index.html")) {
    if (restoreFolder(root / names::previousFrontend, root / names::frontend)) return {};
  }
  return installArchive(root, archive);
}

}  // namespace vorix
