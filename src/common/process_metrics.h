// The process figures every Prometheus target exposes, under their usual names, read from /proc
// at each scrape: CPU time, resident and virtual memory, open and maximum descriptors, threads and
// start time.
#pragma once

#include "common/metrics.h"

namespace tsd::metrics {

// Adds the process collector to `registry`. Call once per registry.
void AddProcessCollector(Registry& registry);

// One reading, for the collector and for tests. Fields the kernel does not give stay negative.
struct ProcessFigures {
  double cpu_seconds = -1;
  double resident_bytes = -1;
  double virtual_bytes = -1;
  double start_time_seconds = -1;  // Unix time
  double open_fds = -1;
  double max_fds = -1;
  double threads = -1;
};
ProcessFigures ReadProcessFigures();

}  // namespace tsd::metrics
