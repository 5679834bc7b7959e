#pragma once
// The single-instance hand-off: when the listen port is taken, ask the program there who it is.
#include <string>

namespace vorix {

// GETs "http://" + address + "/_vorix/identity" within one second for the whole exchange and
// returns at most the first 128 bytes of the body; empty when the exchange failed.
std::string probeIdentity(const std::string& address);

}  // namespace vorix
