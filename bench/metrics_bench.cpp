// What counting costs on the hot path: an increment of a sharded counter, an observation of a
// histogram, from one thread and from several at once, next to the naive alternatives (one shared
// atomic, a mutex, a label look-up per event). Per-iteration figures are wall-clock time per
// increment per thread, so an increment that contends across threads shows as a larger figure at
// two threads than at one.
//
//   build/bench/metrics_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "common/metrics.h"

namespace tsd::metrics {
namespace {

Registry& BenchRegistry() {
  static Registry* r = new Registry;
  return *r;
}

void BM_CounterInc(benchmark::State& state) {
  static Counter& c = BenchRegistry().Counter("b_counter_total", "b").With();
  for (auto _ : state) c.Inc();
  benchmark::DoNotOptimize(c);
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The contended baseline: every thread adds to the same cache line.
alignas(64) std::atomic<uint64_t> shared_counter{0};
void BM_SharedAtomicInc(benchmark::State& state) {
  for (auto _ : state) shared_counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomicInc)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

std::mutex mu;
uint64_t locked_counter = 0;
void BM_MutexInc(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(mu);
    ++locked_counter;
  }
}
BENCHMARK(BM_MutexInc)->Threads(1)->Threads(2)->UseRealTime();

// Resolving the series by its label values on every event, as a client without handles would.
void BM_LabelLookupInc(benchmark::State& state) {
  static CounterFamily& f = BenchRegistry().Counter("b_lookup_total", "b", {"reason"});
  f.With({"peer_closed"});
  for (auto _ : state) f.With({"peer_closed"}).Inc();
}
BENCHMARK(BM_LabelLookupInc)->Threads(1)->Threads(2)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static Histogram& h =
      BenchRegistry()
          .Histogram("b_seconds", "b", {},
                     {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                      0.5, 1, 2.5, 5, 10})
          .With();
  double v = 0.0003;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 5 ? v * 1.7 : 0.0003;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2)->UseRealTime();

// A whole scrape of a registry the size of the driver's (about 60 series, 6 histograms).
void BM_Expose(benchmark::State& state) {
  Registry r;
  for (int f = 0; f < 20; ++f) {
    auto& fam = r.Counter("b_family_" + std::to_string(f) + "_total", "b", {"k"});
    for (int s = 0; s < 3; ++s) fam.With({std::to_string(s)}).Inc(f * s);
  }
  auto& h = r.Histogram("b_h_seconds", "b", {"k"}, {0.001, 0.01, 0.1, 1, 10});
  for (int s = 0; s < 6; ++s) h.With({std::to_string(s)}).Observe(0.05);
  for (auto _ : state) benchmark::DoNotOptimize(r.Expose());
}
BENCHMARK(BM_Expose);

}  // namespace
}  // namespace tsd::metrics

BENCHMARK_MAIN();
