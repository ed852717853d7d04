// The current time as the platform's records carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tsd {

// Milliseconds since the Unix epoch, from the wall clock.
inline int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tsd
