// The TCP listening port: "CONFIG_PORT" from the environment, else the "server.port" setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "log/log.h"

namespace tsd::driver {

// Resolves the port and logs what it found. `env` is the raw CONFIG_PORT value when the variable
// is set (an empty value counts as set); `server_port` the "server.port" setting (null if none).
// Returns nothing after logging the failure; the caller ends the process.
std::optional<int64_t> ResolvePort(const std::optional<std::string>& env, const Json& server_port,
                                   const log::Logger& logger);

}  // namespace tsd::driver
