#include "transfer/scoped.h"

#include "app/desktop.h"
#include "transfer/inventory.h"

namespace vorix {

// Placeholders until the transfer job lands.
bool validPortalScope(std::string_view, const std::vector<std::string>&) { return false; }

result<void> transferScoped(desktop&, context&, const std::string&, const std::string&, const std::vector<std::string>&) {
  return fail("Offline downloads are not available yet");
}

result<inventory> manifest(desktop&, context&) { return fail("Offline downloads are not available yet"); }

result<entry> parseEntry(std::string_view) { return fail("Invalid inventory entry"); }

}  // namespace vorix
