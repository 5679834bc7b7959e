#pragma once
// The body of a transfer job: app shell, inventory, shards, then every selected entry saved
// verified, with progress reported through the status record.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/context.h"
#include "control/status.h"

namespace vorix {

struct desktop;

// True when the portal id (1-40 of a-z, 0-9, "-") and its 1-64 prefixes form an acceptable
// portal scope. Pure.
bool validPortalScope(std::string_view portalId, const std::vector<std::string>& prefixes);

// Runs the whole transfer of scope mode. Returns an error that
// is, or wraps, the cancellation when ctx was cancelled.
result<void> transferScoped(desktop& d, context& ctx, jobMode mode, const std::string& portalId,
                            const std::vector<std::string>& prefixes);

}  // namespace vorix
