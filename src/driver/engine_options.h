// The settings of the connection engine (engine.h), read from the process settings.
#pragma once

#include <chrono>
#include <cstddef>

namespace tsd::driver {

struct EngineOptions {
  size_t ioThreads = 2;                           // server.threads: threads of the socket event loop
  size_t scriptThreads = 2;                       // script pool threads in steady state (same setting)
  size_t maxScriptThreads = 64;                   // script.maxThreads
  size_t connectionsPerGroup = 16;                // script.connectionsPerGroup
  std::chrono::milliseconds timeLimit{10000};     // script.timeLimit; 0: no limit
  size_t writeQueueBytes = 256 * 1024;            // server.writeQueueBytes
  std::chrono::milliseconds writeTimeout{60000};  // server.writeTimeout; 0: none
  // Build only the connection runtime when a connection is taken: the data-processing and split
  // runtimes follow in a task of their own, the command runtime at the first command.
  bool lazyRuntimes = true;

  // The built-in defaults for this machine (threads: the core count, at least 2).
  static EngineOptions Defaults();
  // The defaults overridden by the process settings (keys above); a bad value is logged and the
  // default kept.
  static EngineOptions FromSettings();
};

}  // namespace tsd::driver
