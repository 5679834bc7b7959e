#include "transfer/scoped.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/platform.h"
#include "base/sha256.h"
#include "state/desktop.h"
#include "state/status.h"
#include "store/atomic_write.h"
#include "store/crash_point.h"
#include "store/formats.h"
#include "store/layout.h"
#include "store/paths.h"
#include "transfer/appshell.h"
#include "transfer/capped_read.h"
#include "transfer/inventory.h"
#include "transfer/remote.h"
#include "transfer/verify.h"

namespace vorix {
namespace {

constexpr std::string_view shardVerificationFailed = "Download inventory verification failed";
constexpr std::string_view totalsMismatch = "Inventory totals do not match; offline readiness was not confirmed";
constexpr std::string_view nothingRegistered = "No offline content is registered for this portal.";
constexpr std::string_view invalidScope = "Invalid portal download scope";
// Largest inventory shard; one byte more is read so that an oversized shard fails its digest.
constexpr std::size_t shardLimit = 67108864;  // 64 MiB
// Entries room is made for before the shards are read; beyond it the list grows as it must.
constexpr std::int64_t maxReservedEntries = 1048576;

// A prefix ending in "/" selects all that lies below that folder, while one without it names a
// single path: "/data/portals/x/" takes "/data/portals/x/a.txt" but not "/data/portals/xy.txt".
bool inPortal(std::string_view sitePath, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (p.ends_with('/') ? sitePath.starts_with(p) : sitePath == p) return true;
  return false;
}

bool selected(desktop& d, jobMode mode, const std::vector<std::string>& prefixes, const entry& e) {
  if (mode == jobMode::saved) return !local(d.root, e.Path).empty();
  if (mode == jobMode::portal) return inPortal(e.Path, prefixes);
  return true;
}

// A size as a reader reads it: "740 bytes", "12 KiB", "74.0 MiB", "1.2 GiB".
std::string sizeText(std::int64_t bytes) {
  constexpr std::int64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  auto tenths = [](std::int64_t n, std::int64_t unit) {
    const std::int64_t t = (n * 10 + unit / 2) / unit;
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
  };
  if (bytes >= gib) return tenths(bytes / mib, kib) + " GiB";
  if (bytes >= mib) return tenths(bytes / kib, kib) + " MiB";
  if (bytes >= kib) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string marker(const std::string& version) {
  jsonValue m = jsonValue::object();
  m["version"] = version;
  return writeJson(m);
}

}  // namespace

result<selection> selectEntries(desktop& d, context& ctx, const inventory& inv, jobMode mode,
                                const std::vector<std::string>& prefixes) {
  sha256 running;
  std::int64_t count = 0, sum = 0;
  selection out;
  // Room for the count the index gives, up front: grown by doubling, the list of a published-size
  // inventory, the largest share of a job's memory, would be moved at every step and end with up
  // to half its room unused. Bounded, so a lying index cannot ask for more than a real one needs.
  out.chosen.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(inv.Files, 0, maxReservedEntries)));
  for (const auto& shard : inv.Shards) {
    if (cancelled(ctx)) return fail(cancellation());
    auto got = remote(*d.client, d.source, ctx, shard.URL);
    if (!got) return fail(std::move(got.error()));
    auto body = readCapped(*got, shardLimit + 1);
    if (!body) return fail(std::move(body.error()));
    if (sha256Hex(*body) != shard.SHA) return fail(std::string(shardVerificationFailed), errorCategory::site);
    running.update(*body);
    auto elements = arrayElements(*body);
    if (!elements) return fail(categorized(std::move(elements.error()), errorCategory::site));
    for (std::string_view raw : *elements) {
      if (cancelled(ctx)) return fail(cancellation());
      auto e = parseEntry(raw);
      if (!e) return fail(categorized(std::move(e.error()), errorCategory::site));
      // A total beyond 64 bits can only come from a lying inventory; it can never match.
      if (__builtin_add_overflow(sum, e->Bytes, &sum)) return fail(std::string(totalsMismatch), errorCategory::site);
      if (e->Bytes > fingerprintBlockBytes) out.resumable.insert(partialName(e->Path, e->Bytes, e->Hashes));
      if (selected(d, mode, prefixes, *e)) {
        if (__builtin_add_overflow(out.bytes, e->Bytes, &out.bytes))
          return fail(std::string(totalsMismatch), errorCategory::site);
        out.chosen.push_back(std::move(*e));
      }
      ++count;
    }
  }
  if (count != inv.Files || sum != inv.Bytes || running.finishHex() != inv.Version)
    return fail(std::string(totalsMismatch), errorCategory::site);
  return out;
}

namespace {

// Judged by its size alone, without reading a byte.
bool savedWhole(const std::filesystem::path& root, const entry& e) {
  path copy = local(root, e.Path);
  return !copy.empty() && fileLength(copy) == e.Bytes;
}

// The whole blocks kept of an entry not saved whole; only a large one has any.
std::int64_t blocksKept(const std::filesystem::path& root, const entry& e) {
  return e.Bytes > fingerprintBlockBytes ? resumableBytes(root, e.Path, e.Bytes, e.Hashes) : 0;
}

}  // namespace

keptShare alreadyKept(const std::filesystem::path& root, const selection& s) {
  keptShare kept;
  for (const entry& e : s.chosen) {
    if (savedWhole(root, e)) {
      kept.bytes += e.Bytes;
      kept.files += 1;
    } else {
      kept.bytes += blocksKept(root, e);
    }
  }
  return kept;
}

keptPlace keptInOrder(const std::filesystem::path& root, const selection& s) {
  keptPlace at;
  for (const entry& e : s.chosen) {
    if (!savedWhole(root, e)) {
      at.savingBytes = blocksKept(root, e);
      break;
    }
    at.completedBytes += e.Bytes;
    at.completedFiles += 1;
  }
  return at;
}

result<void> transferScoped(desktop& d, context& ctx, jobMode mode, const std::string& portalId,
                            const std::vector<std::string>& prefixes) {
  // Temporaries of an earlier run that was cut off would otherwise stay for good, one per kill;
  // the resumable ones of large entries stay, for the saves below to continue from.
  removeLeftovers(d.root);
  auto updated = updateFrontend(d, ctx);
  if (!updated) return fail(std::move(updated.error()));
  change(d, [&](state& s) { s.reloadReady = *updated; });

  auto inv = manifest(d, ctx);
  if (!inv) return fail(std::move(inv.error()));
  change(d, [&](state& s) {
    s.phase = jobPhase::checking;
    s.totalBytes = inv->Bytes;
    s.totalFiles = inv->Files;
    s.completedBytes = 0;
    s.completedFiles = 0;
    s.savingBytes = 0;
  });

  auto picked = selectEntries(d, ctx, *inv, mode, prefixes);
  if (!picked) return fail(std::move(picked.error()));
  const std::vector<entry>& chosen = picked->chosen;
  const std::int64_t selectedSum = picked->bytes;
  // The resumable temporaries that entries of this inventory may have; a completed job removes
  // every other one.
  const std::set<std::string>& resumable = picked->resumable;
  if (mode == jobMode::portal && chosen.empty()) return fail(std::string(nothingRegistered));

  // Before the first entry: a download that fills the drive fails only at its end and leaves the
  // whole system short of room. A drive that cannot be asked is no reason to refuse.
  if (auto free = platform::availableBytes(d.root)) {
    change(d, [&](state& s) { s.freeBytes = *free; });
    // What is kept is counted (a look at every entry's copy) only when the whole selection
    // would not fit: what is still to fetch is never more than that.
    if (*free - selectedSum < freeSpaceMargin) {
      const std::int64_t still = selectedSum - alreadyKept(d.root, *picked).bytes;
      if (*free - still < freeSpaceMargin)
        return fail("This download needs " + sizeText(still + freeSpaceMargin) + " of free space on this device, but only " +
                        sizeText(*free) + " is free; saved files were kept.",
                    errorCategory::diskFull);
    }
  }

  change(d, [&](state& s) {
    s.phase = jobPhase::downloading;
    s.totalBytes = selectedSum;
    s.totalFiles = static_cast<std::int64_t>(chosen.size());
    s.mode = mode;
    s.portalId = portalId;
  });
  for (const auto& e : chosen) {
    if (cancelled(ctx)) return fail(cancellation());
    change(d, [&](state& s) { s.message = "Saving " + e.Path; });
    auto inFile = [&d](std::int64_t bytes) { change(d, [bytes](state& s) { s.savingBytes = bytes; }); };
    if (auto saved = saveVerified(d, ctx, e.Path, e.Bytes, e.Hashes, inFile); !saved) return saved;
    // In one change, so that completed plus saving bytes never jumps back.
    change(d, [&](state& s) {
      s.completedFiles += 1;
      s.completedBytes += e.Bytes;
      s.savingBytes = 0;
    });
  }

  // No further test of ctx: once everything is saved, a pause no longer stops the completion.
  if (mode == jobMode::full) {
    if (auto w = writeAtomic(d.root / names::fullEdition, marker(inv->Version)); !w) return w;
  } else if (mode == jobMode::portal) {
    if (!validPortalScope(portalId, prefixes)) return fail(std::string(invalidScope));
    if (auto w = writeAtomic(d.root / portalMarkerName(portalId), marker(inv->Version)); !w) return w;
  }
  crashPoint(storeStep::removal, d.root / names::transferRecord);
  if (auto removed = platform::removeFile(d.root / names::transferRecord); !removed) return removed;
  removePartials(d.root, resumable);

  bool full = vorix::exists(d.root / names::fullEdition);
  change(d, [&](state& s) {
    s.fullReady = full;
    if (!s.portalReady) s.portalReady.emplace();
    if (mode == jobMode::portal) (*s.portalReady)[portalId] = true;
    s.mode = mode;
    s.portalId = portalId;
    s.reloadReady = mode == jobMode::portal ? *updated : true;
    s.message = mode == jobMode::portal ? "Portal content is saved for offline use."
                                        : "App and saved files are up to date. Reload to continue.";
  });
  return {};
}

}  // namespace vorix
