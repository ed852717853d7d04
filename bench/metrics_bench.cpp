// Our metrics core beside prometheus-cpp's, case by case, in one run: what the driver's hot path
// pays per increment and per observation, from one thread and from several at once, what one
// device message costs in metrics, what a label look-up per event would cost, and what a scrape
// costs.
//
//   build/bench/metrics_bench --benchmark_min_time=0.3 --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true          (one command line)
//
// `Ours` is tsd::metrics (a cell per thread shard, relaxed integer adds); `Prom` is
// prometheus-cpp's core library used the same way: handles resolved once and kept, as the driver's
// call sites do.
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
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <time.h>
#include <x86intrin.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/metric_families.h"
#include "common/metrics.h"

namespace tsd {
namespace {

namespace ours = tsd::metrics;

struct Ours {};
struct Prom {};
struct None {};

const std::vector<double> kBuckets(metrics::kLatencyBuckets.begin(),
                                   metrics::kLatencyBuckets.end());

// Run times spread over the buckets the way script runs and publishes are (mostly under 5 ms),
// cycled through so that both cores see the same values.
constexpr std::array<double, 16> kSeconds = {0.00004, 0.00012, 0.0003, 0.0002, 0.0007, 0.0011,
                                             0.0004,  0.0026,  0.0009, 0.0001, 0.006,  0.0005,
                                             0.0015,  0.03,    0.0003, 0.0008};

// ---- One counter, one histogram
// ------------------------------------------------------------------

ours::Registry& OursRegistry() {
  static auto* r = new ours::Registry;
  return *r;
}
prometheus::Registry& PromRegistry() {
  static auto* r = new prometheus::Registry;
  return *r;
}

template <typename Core>
auto& OneCounter() {
  if constexpr (std::is_same_v<Core, Ours>) {
    static ours::Counter& c = OursRegistry().Counter("b_one_total", "b").With();
    return c;
  } else {
    static prometheus::Counter& c =
        prometheus::BuildCounter().Name("b_one_total").Help("b").Register(PromRegistry()).Add({});
    return c;
  }
}

template <typename Core>
auto& OneHistogram() {
  if constexpr (std::is_same_v<Core, Ours>) {
    static ours::Histogram& h = OursRegistry().Histogram("b_one_seconds", "b", {}, kBuckets).With();
    return h;
  } else {
    static prometheus::Histogram& h = prometheus::BuildHistogram()
                                          .Name("b_one_seconds")
                                          .Help("b")
                                          .Register(PromRegistry())
                                          .Add({}, kBuckets);
    return h;
  }
}

template <typename Core>
void BM_CounterInc(benchmark::State& state) {
  auto& c = OneCounter<Core>();
  for (auto _ : state) {
    if constexpr (std::is_same_v<Core, Ours>) {
      c.Inc();
    } else {
      c.Increment();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_CounterInc, Ours)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CounterInc, Prom)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

template <typename Core>
void BM_HistogramObserve(benchmark::State& state) {
  auto& h = OneHistogram<Core>();
  size_t i = 0;
  for (auto _ : state) h.Observe(kSeconds[i++ % kSeconds.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_HistogramObserve, Ours)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HistogramObserve, Prom)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// ---- One device message
// ----------------------------------------------------------------------------

// What the driver counts for one packet that becomes one record and one published message: the
// bytes read, the split and parse runs with their times, the packet, the record, the publish with
// its time. Six increments and three observations, on handles kept since set-up.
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

const MessageHandles<ours::Counter, ours::Histogram>& OursMessage() {
  static auto* m = [] {
    auto& r = OursRegistry();
    auto& runs = r.Counter("b_script_runs_total", "b", {"handler"});
    auto& secs = r.Histogram("b_script_run_seconds", "b", {"handler"}, kBuckets);
    return new MessageHandles<ours::Counter, ours::Histogram>{
        r.Counter("b_received_bytes_total", "b").With(),
        runs.With({"split"}),
        secs.With({"split"}),
        r.Counter("b_packets_cut_total", "b").With(),
        runs.With({"parse"}),
        secs.With({"parse"}),
        r.Counter("b_records_parsed_total", "b").With(),
        r.Counter("b_points_published_total", "b", {"transport"}).With({"mqtt"}),
        r.Histogram("b_publish_latency_seconds", "b", {"transport"}, kBuckets).With({"mqtt"}),
    };
  }();
  return *m;
}

const MessageHandles<prometheus::Counter, prometheus::Histogram>& PromMessage() {
  static auto* m = [] {
    auto& r = PromRegistry();
    auto counter = [&r](const char* name) -> auto& {
      return prometheus::BuildCounter().Name(name).Help("b").Register(r);
    };
    auto histogram = [&r](const char* name) -> auto& {
      return prometheus::BuildHistogram().Name(name).Help("b").Register(r);
    };
    auto& runs = counter("b_script_runs_total");
    auto& secs = histogram("b_script_run_seconds");
    return new MessageHandles<prometheus::Counter, prometheus::Histogram>{
        counter("b_received_bytes_total").Add({}),
        runs.Add({{"handler", "split"}}),
        secs.Add({{"handler", "split"}}, kBuckets),
        counter("b_packets_cut_total").Add({}),
        runs.Add({{"handler", "parse"}}),
        secs.Add({{"handler", "parse"}}, kBuckets),
        counter("b_records_parsed_total").Add({}),
        counter("b_points_published_total").Add({{"transport", "mqtt"}}),
        histogram("b_publish_latency_seconds").Add({{"transport", "mqtt"}}, kBuckets),
    };
  }();
  return *m;
}

template <typename Core>
inline void CountMessage(size_t i) {
  const double t1 = kSeconds[i % 16], t2 = kSeconds[(i + 5) % 16], t3 = kSeconds[(i + 11) % 16];
  if constexpr (std::is_same_v<Core, Ours>) {
    const auto& m = OursMessage();
    m.bytes_received.Inc(64);
    m.split_runs.Inc();
    m.split_seconds.Observe(t1);
    m.packets_cut.Inc();
    m.parse_runs.Inc();
    m.parse_seconds.Observe(t2);
    m.records_parsed.Inc(1);
    m.points_published.Inc();
    m.publish_seconds.Observe(t3);
  } else if constexpr (std::is_same_v<Core, Prom>) {
    const auto& m = PromMessage();
    m.bytes_received.Increment(64);
    m.split_runs.Increment();
    m.split_seconds.Observe(t1);
    m.packets_cut.Increment();
    m.parse_runs.Increment();
    m.parse_seconds.Observe(t2);
    m.records_parsed.Increment(1);
    m.points_published.Increment();
    m.publish_seconds.Observe(t3);
  }
}

// Back to back: every thread counts messages as fast as it can, the most contention there can be.
template <typename Core>
void BM_Message(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) CountMessage<Core>(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Message, Ours)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Message, Prom)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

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
template <typename Core>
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
    CountMessage<Core>(i++);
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
BENCHMARK_TEMPLATE(BM_PacedMessage, Ours)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PacedMessage, Prom)->Threads(2)->Threads(8)->UseRealTime();

// ---- A label look-up per event
// -------------------------------------------------------------------

// No call site does this (handles are resolved when a transport, a connection or a script runtime
// is set up); it is what one would pay for not keeping the handle.
template <typename Core>
void BM_LookupInc(benchmark::State& state) {
  if constexpr (std::is_same_v<Core, Ours>) {
    static auto& f = OursRegistry().Counter("b_lookup_total", "b", {"reason"});
    for (auto _ : state) f.With({"peer_closed"}).Inc();
  } else {
    static auto& f =
        prometheus::BuildCounter().Name("b_lookup_total").Help("b").Register(PromRegistry());
    for (auto _ : state) f.Add({{"reason", "peer_closed"}}).Increment();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LookupInc, Ours)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LookupInc, Prom)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// ---- A scrape
// ------------------------------------------------------------------------------------

// A registry of the driver's shape: 11 unlabelled counters, 35 labelled counter series, 3 gauges
// and 6 histograms of 16 buckets (one transport), about 170 lines of exposition.
struct Shape {
  int plain_counters = 11;
  std::vector<std::pair<std::string, int>> labelled = {
      {"closed", 4}, {"runs", 5},     {"failures", 5},  {"timeouts", 5}, {"commands", 3},
      {"etcd", 6},   {"platform", 4}, {"published", 1}, {"failed", 2}};
  int gauges = 3;
  int histograms = 6;
};

void BM_Scrape_Ours(benchmark::State& state) {
  ours::Registry r;
  const Shape s;
  for (int i = 0; i < s.plain_counters; ++i)
    r.Counter("b_plain_" + std::to_string(i) + "_total", "Help text of a counter.").With().Inc(i);
  for (const auto& [name, n] : s.labelled) {
    auto& f = r.Counter("b_" + name + "_total", "Help text of a counter.", {"kind"});
    for (int v = 0; v < n; ++v) f.With({"value_" + std::to_string(v)}).Inc(v * 1000);
  }
  for (int i = 0; i < s.gauges; ++i)
    r.Gauge("b_gauge_" + std::to_string(i), "A gauge.").With().Set(7);
  auto& h = r.Histogram("b_run_seconds", "Run time.", {"handler"}, kBuckets);
  for (int i = 0; i < s.histograms; ++i) {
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
BENCHMARK(BM_Scrape_Ours);

void BM_Scrape_Prom(benchmark::State& state) {
  prometheus::Registry r;
  const Shape s;
  for (int i = 0; i < s.plain_counters; ++i) {
    prometheus::BuildCounter()
        .Name("b_plain_" + std::to_string(i) + "_total")
        .Help("Help text of a counter.")
        .Register(r)
        .Add({})
        .Increment(i);
  }
  for (const auto& [name, n] : s.labelled) {
    auto& f = prometheus::BuildCounter()
                  .Name("b_" + name + "_total")
                  .Help("Help text of a counter.")
                  .Register(r);
    for (int v = 0; v < n; ++v) f.Add({{"kind", "value_" + std::to_string(v)}}).Increment(v * 1000);
  }
  for (int i = 0; i < s.gauges; ++i) {
    prometheus::BuildGauge()
        .Name("b_gauge_" + std::to_string(i))
        .Help("A gauge.")
        .Register(r)
        .Add({})
        .Set(7);
  }
  auto& h = prometheus::BuildHistogram().Name("b_run_seconds").Help("Run time.").Register(r);
  for (int i = 0; i < s.histograms; ++i) {
    auto& one = h.Add({{"handler", "h" + std::to_string(i)}}, kBuckets);
    for (double v : kSeconds) one.Observe(v);
  }
  const prometheus::TextSerializer serializer;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = serializer.Serialize(r.Collect());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Scrape_Prom);

}  // namespace
}  // namespace tsd

BENCHMARK_MAIN();
