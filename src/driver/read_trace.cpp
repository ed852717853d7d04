/*
 * Writes one line of timings per call to a file that is opened once, on first use, and guarded by
 * a mutex. Enabled() tells whether that file is open, and Record() writes to it without testing,
 * so callers have to ask Enabled() first.
 */
#include "driver/read_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sdk/app.h"

namespace tsd::driver::readtrace {

namespace {

struct Trace {
  std::mutex mu;
  FILE* out = nullptr;
  Trace() {
    const char* path = std::getenv("TSD_READ_TRACE");
    if (!path || !*path) return;
    // Mode "w" empties a trace left by an earlier run.
    out = std::fopen(path, "w");
    if (!out) return;
    // The process ends without running static destructors: what is buffered is written then.
    sdk::AddShutdownCleanup([this] {
      std::lock_guard lock(mu);
      std::fflush(out);
    });
  }
};

Trace& Get() {
  static Trace t;
  return t;
}

}  // namespace

bool Enabled() {
  // Settled at the first call; later changes of the variable have no effect.
  static const bool on = Get().out != nullptr;
  return on;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Record(int64_t read, int64_t start, int64_t scripts, int64_t published, size_t packets, const void* group) {
  auto& t = Get();
  std::lock_guard lock(t.mu);
  std::fprintf(t.out, "%lld %lld %lld %lld %zu %p\n", (long long)read, (long long)start, (long long)scripts,
               (long long)published, packets, group);
}

}  // namespace tsd::driver::readtrace
