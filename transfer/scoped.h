#pragma once
// The body of a transfer job: app shell, inventory, shards, then every selected entry saved
// verified, with progress reported through the status record.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "state/status.h"
#include "transfer/inventory.h"

namespace vorix {

struct desktop;

// The entries of a scope in a download inventory whose shards all verified, in inventory order.
struct selection {
  std::vector<entry> chosen;
  std::int64_t bytes = 0;  // the sizes of chosen summed
  // The resumable temporary names of every large entry of the inventory, chosen or not.
  std::set<std::string> resumable;
};

// Fetches and verifies every shard of inv under ctx (each one's digest, then the index's totals
// and version) and selects the entries of scope mode. Errors: the fetch's, the cancellation,
// "Download inventory verification failed", "Inventory totals do not match; offline readiness
// was not confirmed", a shard's or entry's decoding error.
result<selection> selectEntries(desktop& d, context& ctx, const inventory& inv, jobMode mode,
                                const std::vector<std::string>& prefixes);

// What of the selection is already on this device, judged without reading a byte: an entry
// whose saved copy has its size counts whole (bytes and a file), and of a large entry without
// one, the whole blocks of its resumable temporary (bytes only). The bytes still to fetch are
// the selection's less these.
struct keptShare {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};
keptShare alreadyKept(const std::filesystem::path& root, const selection& s);

// Where a job over the selection stands, by the same judgement, when it reaches its first entry
// not saved whole: the entries before it (completed), and the whole blocks kept of that entry
// when it is a large one (saving), as the job's own counters show it there.
struct keptPlace {
  std::int64_t completedBytes = 0;
  std::int64_t completedFiles = 0;
  std::int64_t savingBytes = 0;
};
keptPlace keptInOrder(const std::filesystem::path& root, const selection& s);

// Free bytes a job must leave on the storage drive beyond the bytes still to fetch; a job that
// would leave less ends before fetching any entry.
inline constexpr std::int64_t freeSpaceMargin = 67108864;  // 64 MiB

// Runs the whole transfer of scope mode. Returns an error that is, or wraps, the cancellation
// when ctx was cancelled. Before it saves any entry it ends with an error of category diskFull
// when the storage drive's free bytes less the bytes still to fetch are under freeSpaceMargin.
result<void> transferScoped(desktop& d, context& ctx, jobMode mode, const std::string& portalId,
                            const std::vector<std::string>& prefixes);

}  // namespace vorix
