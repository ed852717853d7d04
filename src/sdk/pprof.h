// Optional diagnostic HTTP listener under /debug/pprof/.
#pragma once

#include <string>

namespace tsd::sdk {

// Starts the listener on `address` in a background thread. Listen failures are logged; the
// process goes on without it.
void StartPprof(const std::string& address);

}  // namespace tsd::sdk
