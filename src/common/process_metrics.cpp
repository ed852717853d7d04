/*
 * Reads the process's own CPU, memory, thread, descriptor and start-time figures from the kernel
 * and turns them into Prometheus metric families. The registered collector takes a fresh reading
 * on each run, so nothing is kept between scrapes. A figure that cannot be read stays at -1 on its
 * way through, and the collector then leaves that metric out.
 */
#include "common/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tsd::metrics {

namespace {

// A file that cannot be opened gives an empty string, which the callers treat as missing data.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
double BootTime() {
  std::istringstream stat(ReadAll("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return -1;
}

double CountOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  const std::string stat = ReadAll("/proc/self/stat");
  // Fields follow the parenthesised command name, which may itself hold spaces and parentheses.
  if (auto p = stat.rfind(')'); p != std::string::npos) {
    // Starts after ") ": for "12 (a b) S 1" the rest is "S 1", so the state is the first token.
    std::istringstream rest(stat.substr(p + 2));
    std::vector<std::string> fields;  // fields[0] is field 3 (state) of proc(5)
    for (std::string t; rest >> t;) fields.push_back(t);
    auto field = [&](size_t n) { return std::strtod(fields[n - 3].c_str(), nullptr); };
    // Field 24 is the highest one read and sits at index 21, so 22 tokens are needed before
    // field() may index.
    if (fields.size() >= 22) {
      const double ticks = double(::sysconf(_SC_CLK_TCK));
      const double page = double(::sysconf(_SC_PAGESIZE));
      // User plus system time, both in clock ticks: 250 + 50 ticks at 100 per second give 3
      // seconds.
      f.cpu_seconds = (field(14) + field(15)) / ticks;
      f.threads = field(20);
      // Field 22 counts ticks since boot, so without a boot time the start time stays unset.
      if (double boot = BootTime(); boot >= 0) f.start_time_seconds = boot + field(22) / ticks;
      f.virtual_bytes = field(23);
      f.resident_bytes = field(24) * page;
    }
  }
  f.open_fds = CountOpenFds();
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // An unlimited soft limit has no number to export; -1 makes the collector omit it.
    f.max_fds = lim.rlim_cur == RLIM_INFINITY ? -1 : double(lim.rlim_cur);
  }
  return f;
}

void AddProcessCollector(Registry& registry) {
  registry.AddCollector([] {
    const ProcessFigures f = ReadProcessFigures();
    std::vector<prometheus::MetricFamily> out;
    auto one = [&out](const char* name, const char* help, prometheus::MetricType type, double v) {
      if (v < 0) return;
      prometheus::ClientMetric m;
      (type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value) = v;
      out.push_back({.name = name, .help = help, .type = type, .metric = {m}});
    };
    using enum prometheus::MetricType;
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Counter,
        f.cpu_seconds);
    one("process_max_fds", "Maximum number of open file descriptors.", Gauge, f.max_fds);
    one("process_open_fds", "Number of open file descriptors.", Gauge, f.open_fds);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", Gauge, f.resident_bytes);
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        Gauge, f.start_time_seconds);
    one("process_threads", "Number of OS threads in the process.", Gauge, f.threads);
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", Gauge, f.virtual_bytes);
    return out;
  });
}

}  // namespace tsd::metrics
