// What counting costs, case by case: the metrics core (tsd::metrics, prometheus-cpp's counters
// behind handles that are resolved once and kept) beside per-thread counter cells, in one run.
// Per increment and per observation, from one thread and from several at once; what one device
// message costs in metrics, back to back and at the driver's own rate; what a label look-up per
// event would cost; what a scrape costs.
//
//   build/bench/metrics_bench --benchmark_min_time=0.3 --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true          (one command line)
//
// `Core` is what the driver runs: one atomic per series (a compare-and-swap loop on a double), a
// lock per histogram observation. `Cells` is the alternative it was measured against: a cache
// line per thread shard with relaxed integer adds, so that threads on different cores never
// write the same line. At the driver's rates the two differ by 0.1 to 0.3 µs per message, under 1 %
// of the ~40 µs a message costs; that is why the library's counters are used as they are.
//
// Reading the figures: every multi-threaded case runs all threads against the same series.
// `items_per_second` is the total over all threads, so 1 / items_per_second is the wall-clock
// cost of one operation on the whole machine; with more threads than cores (8 on 2) the threads
// take turns, and only contention (cache lines moving between cores, a lock) makes it worse than
// at 2.
//
// BM_PacedMessage is the driver's own rate: each thread does about 40 µs of processor work of its
// own per message (the script and publishing work, here a walk over 32 KB of its own memory) and
// then the message's metrics, which it times alone (`metrics_ns`).
#include <benchmark/benchmark.h>

#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/metric_families.h"
#include "common/metrics.h"

namespace tsd {
namespace {

struct Core {};
struct Cells {};
struct None {};

const std::vector<double> kBuckets(metrics::kLatencyBuckets.begin(),
                                   metrics::kLatencyBuckets.end());

// Run times spread over the buckets the way script runs and publishes are (mostly under 5 ms),
// cycled through so that both sides see the same values.
constexpr std::array<double, 16> kSeconds = {0.00004, 0.00012, 0.0003, 0.0002, 0.0007, 0.0011,
                                             0.0004,  0.0026,  0.0009, 0.0001, 0.006,  0.0005,
                                             0.0015,  0.03,    0.0003, 0.0008};

// ---- Per-thread cells
// ----------------------------------------------------------------------------

namespace cells {

// Twice the cores of the machine, as a power of two, and at least 8: the first 8 threads that
// count never share a cell.
constexpr size_t kShards = 8;

size_t Shard() {
  static std::atomic<uint32_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

class Counter {
 public:
  void Inc(uint64_t n = 1) { cells_[Shard()].v.fetch_add(n, std::memory_order_relaxed); }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  Cell cells_[kShards];
};

// A shard's bucket counts, its +Inf count and its sum on cache lines of its own.
class Histogram {
 public:
  void Observe(double v) {
    const size_t b =
        size_t(std::lower_bound(kBuckets.begin(), kBuckets.end(), v) - kBuckets.begin());
    PerShard& s = shards_[cells::Shard()];
    s.counts[b].fetch_add(1, std::memory_order_relaxed);
    uint64_t old = s.sum.load(std::memory_order_relaxed);
    while (!s.sum.compare_exchange_weak(
        old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v), std::memory_order_relaxed)) {
    }
  }

 private:
  struct alignas(64) PerShard {
    std::atomic<uint64_t> counts[metrics::kLatencyBuckets.size() + 1]{};
    std::atomic<uint64_t> sum{0};
  };
  PerShard shards_[kShards];
};

}  // namespace cells

// ---- One counter, one histogram
// ------------------------------------------------------------------

metrics::Registry& BenchRegistry() {
  static auto* r = new metrics::Registry;
  return *r;
}

template <typename Side>
auto& OneCounter() {
  if constexpr (std::is_same_v<Side, Core>) {
    static metrics::Counter& c = BenchRegistry().Counter("b_one_total", "b").With();
    return c;
  } else {
    static auto* c = new cells::Counter;
    return *c;
  }
}

template <typename Side>
auto& OneHistogram() {
  if constexpr (std::is_same_v<Side, Core>) {
    static metrics::Histogram& h =
        BenchRegistry().Histogram("b_one_seconds", "b", {}, kBuckets).With();
    return h;
  } else {
    static auto* h = new cells::Histogram;
    return *h;
  }
}

template <typename Side>
void BM_CounterInc(benchmark::State& state) {
  auto& c = OneCounter<Side>();
  for (auto _ : state) c.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_CounterInc, Cells)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CounterInc, Core)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

template <typename Side>
void BM_HistogramObserve(benchmark::State& state) {
  auto& h = OneHistogram<Side>();
  size_t i = 0;
  for (auto _ : state) h.Observe(kSeconds[i++ % kSeconds.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_HistogramObserve, Cells)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HistogramObserve, Core)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// ---- One device message
// ----------------------------------------------------------------------------

// What the driver counts for one packet that becomes one record and one published message: the
// bytes read, the split and parse runs with their times, the packet, the record, the publish with
// its time. Six increments and three observations, on handles kept since set-up, reached the way
// the call sites reach them (through the catalogue, for the core).
template <typename C, typename H>
struct MessageHandles {
  C& bytes_received;
  C& split_runs;
  H& split_seconds;
  C& packets_cut;
  C& parse_runs;
  H& parse_seconds;
  C& records_parsed;
  C& points_published;
  H& publish_seconds;
};

const MessageHandles<metrics::Counter, metrics::Histogram>& CoreMessage() {
  static auto* m = [] {
    const auto& f = metrics::Families();
    const auto& split = f.Script(metrics::HandlerKind::kSplit);
    const auto& parse = f.Script(metrics::HandlerKind::kParse);
    const metrics::TransportMetrics t = metrics::ForTransport("mqtt");
    return new MessageHandles<metrics::Counter, metrics::Histogram>{
        f.bytes_received, split.runs,       split.seconds,       f.packets_cut,      parse.runs,
        parse.seconds,    f.records_parsed, *t.points_published, *t.publish_seconds,
    };
  }();
  return *m;
}

const MessageHandles<cells::Counter, cells::Histogram>& CellsMessage() {
  static auto* m = [] {
    auto c = [] { return new cells::Counter; };
    auto h = [] { return new cells::Histogram; };
    return new MessageHandles<cells::Counter, cells::Histogram>{*c(), *c(), *h(), *c(), *c(),
                                                                *h(), *c(), *c(), *h()};
  }();
  return *m;
}

template <typename Side>
inline void CountMessage(size_t i) {
  const double t1 = kSeconds[i % 16], t2 = kSeconds[(i + 5) % 16], t3 = kSeconds[(i + 11) % 16];
  auto count = [&](const auto& m) {
    m.bytes_received.Inc(64);
    m.split_runs.Inc();
    m.split_seconds.Observe(t1);
    m.packets_cut.Inc();
    m.parse_runs.Inc();
    m.parse_seconds.Observe(t2);
    m.records_parsed.Inc(1);
    m.points_published.Inc();
    m.publish_seconds.Observe(t3);
  };
  if constexpr (std::is_same_v<Side, Core>) {
    count(CoreMessage());
  } else if constexpr (std::is_same_v<Side, Cells>) {
    count(CellsMessage());
  }
}

// Back to back: every thread counts messages as fast as it can, the most contention there can be.
template <typename Side>
void BM_Message(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) CountMessage<Side>(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Message, Cells)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Message, Core)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The walk over a thread's own memory that stands in for the rest of a message's work.
inline uint64_t Work(std::vector<uint64_t>& mem, int rounds, uint64_t x) {
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : mem) x = (w += x * 0x9E3779B97F4A7C15ull + 1) >> 7;
  }
  return x;
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Rounds of Work() that take about 40 µs of processor time, measured once (processor time, not
// wall-clock time, so that other load on the machine does not shorten the work).
int WorkRounds() {
  static const int rounds = [] {
    std::vector<uint64_t> mem(4096, 1);
    constexpr int kProbe = 1000;
    const double t0 = ThreadCpuSeconds();
    benchmark::DoNotOptimize(Work(mem, kProbe, 0));
    return std::max(1, int(40e-6 * kProbe / (ThreadCpuSeconds() - t0)));
  }();
  return rounds;
}

// A time stamp for sections of a few hundred cycles: the processor's time-stamp counter, fenced
// so that the section's own instructions stay between the two readings.
inline uint64_t Stamp() {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

double NanosPerStamp() {
  static const double ns = [] {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t s0 = Stamp();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t s1 = Stamp();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           double(s1 - s0);
  }();
  return ns;
}

// `metrics_ns`: the mean time of one message's metrics section, between ~40 µs of other work,
// with other threads counting into the same series meanwhile (so cache lines that moved to
// another core since are part of it). Sections that were preempted (over 20 µs) are left out;
// `None` is the cost of the two time stamps alone.
template <typename Side>
void BM_PacedMessage(benchmark::State& state) {
  std::vector<uint64_t> mem(4096, 1);
  const int rounds = WorkRounds();
  const double ns_per_stamp = NanosPerStamp();
  const auto preempted = uint64_t(20000 / ns_per_stamp);
  uint64_t x = 0, total = 0, sections = 0;
  size_t i = 0;
  for (auto _ : state) {
    x = Work(mem, rounds, x);
    benchmark::DoNotOptimize(x);
    const uint64_t t0 = Stamp();
    CountMessage<Side>(i++);
    const uint64_t t = Stamp() - t0;
    if (t < preempted) {
      total += t;
      ++sections;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["metrics_ns"] =
      benchmark::Counter(sections ? double(total) * ns_per_stamp / double(sections) : 0,
                         benchmark::Counter::kAvgThreads);
}
BENCHMARK_TEMPLATE(BM_PacedMessage, None)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PacedMessage, Cells)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PacedMessage, Core)->Threads(2)->Threads(8)->UseRealTime();

// ---- A label look-up per event
// -------------------------------------------------------------------

// No call site does this (handles are resolved when a transport, a connection or a script runtime
// is set up); it is what one would pay for not keeping the handle.
void BM_LookupInc(benchmark::State& state) {
  static auto& f = BenchRegistry().Counter("b_lookup_total", "b", {"reason"});
  for (auto _ : state) f.With({"peer_closed"}).Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupInc)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// ---- A scrape
// ------------------------------------------------------------------------------------

// A registry of the driver's shape: 11 unlabelled counters, 35 labelled counter series, 3 gauges
// and 6 histograms of 16 buckets (one transport), about 170 lines of exposition.
void BM_Scrape(benchmark::State& state) {
  metrics::Registry r;
  for (int i = 0; i < 11; ++i)
    r.Counter("b_plain_" + std::to_string(i) + "_total", "Help text of a counter.").With().Inc(i);
  const std::pair<const char*, int> labelled[] = {
      {"closed", 4}, {"runs", 5},     {"failures", 5},  {"timeouts", 5}, {"commands", 3},
      {"etcd", 6},   {"platform", 4}, {"published", 1}, {"failed", 2}};
  for (const auto& [name, n] : labelled) {
    auto& f = r.Counter(std::string("b_") + name + "_total", "Help text of a counter.", {"kind"});
    for (int v = 0; v < n; ++v) f.With({"value_" + std::to_string(v)}).Inc(v * 1000);
  }
  for (int i = 0; i < 3; ++i) r.Gauge("b_gauge_" + std::to_string(i), "A gauge.").With().Set(7);
  auto& h = r.Histogram("b_run_seconds", "Run time.", {"handler"}, kBuckets);
  for (int i = 0; i < 6; ++i) {
    auto& one = h.With({"h" + std::to_string(i)});
    for (double v : kSeconds) one.Observe(v);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace tsd

BENCHMARK_MAIN();
