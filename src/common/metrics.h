// The driver's metrics: counters, gauges and histograms with fixed label sets, counted by
// prometheus-cpp's core library and exposed in the Prometheus text format (version 0.0.4).
//
// Handles are resolved once, when the thing they count is set up, and kept; the hot path (every
// packet, every script run) then costs one atomic add per increment and a short lock of the
// histogram's own per observation, with no label look-up. Counter cells per thread would save 0.1
// to 0.3 µs per device message (build/bench/metrics_bench), under 1 % of what a message costs, so
// the library's counters are used as they are. Resolving a handle (`With`) takes the family's
// lock.
//
//   auto& closed = registry.Counter("x_closed_total", "Connections closed.", {"reason"});
//   Counter& peer = closed.With({"peer_closed"});   // once, at set-up
//   peer.Inc();                                      // per event
//
// What this layer adds to the library: every family has a fixed list of label names, so a call
// with the wrong number of values is caught; counters end in "_total" and "le" is the histograms'
// own label; registering a name twice must repeat its definition. Any of these is a programming
// error and ends the process with a message. The exposition is written here, not by the library's
// serializer, so that help texts are escaped, labels come in the order the family names them and
// series in the order of their label values.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tsd::metrics {

// ---- Values ----------------------------------------------------------------------------------

// A monotonically increasing count. The library keeps it as a double: exact up to 2^53, which a
// byte counter at a gigabyte a second reaches after three months.
class Counter {
 public:
  using Prom = prometheus::Counter;
  explicit Counter(Prom& c) : c_(c) {}
  void Inc(uint64_t n = 1) { c_.Increment(double(n)); }
  uint64_t Value() const { return uint64_t(c_.Value()); }

 private:
  Prom& c_;
};

// A value that goes up and down (connections open).
class Gauge {
 public:
  using Prom = prometheus::Gauge;
  explicit Gauge(Prom& g) : g_(g) {}
  void Set(int64_t v) { g_.Set(double(v)); }
  void Inc(int64_t n = 1) { g_.Increment(double(n)); }
  void Dec(int64_t n = 1) { g_.Decrement(double(n)); }
  int64_t Value() const { return int64_t(g_.Value()); }

 private:
  Prom& g_;
};

// Observations counted into buckets by upper bound (inclusive), with their sum.
class Histogram {
 public:
  using Prom = prometheus::Histogram;
  explicit Histogram(Prom& h) : h_(h) {}
  // NaN is ignored: it would make the sum useless for good.
  void Observe(double v) {
    if (!std::isnan(v)) h_.Observe(v);
  }
  void ObserveDuration(std::chrono::nanoseconds d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  struct Snapshot {
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  Prom& h_;
};

// ---- Families --------------------------------------------------------------------------------

enum class Type { kCounter, kGauge, kHistogram };

// What every family has: a name, a help text, label names (and a histogram's bucket bounds).
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
         std::vector<double> bounds)
      : name_(std::move(name)),
        help_(std::move(help)),
        type_(type),
        labels_(std::move(labels)),
        bounds_(std::move(bounds)) {}
  virtual ~Family() = default;
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  Type GetType() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }
  const std::vector<double>& Bounds() const { return bounds_; }

 protected:
  // The library's label set for `values`; ends the process when they do not fit the names.
  prometheus::Labels LabelSet(const std::vector<std::string>& values) const;

 private:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;
};

// A family of one value type: one series per combination of label values, made on first use and
// kept for the life of the family (references stay valid).
template <typename T>
class FamilyOf final : public Family {
 public:
  FamilyOf(std::string name, std::string help, Type type, std::vector<std::string> labels,
           std::vector<double> bounds, prometheus::Family<typename T::Prom>& prom);
  ~FamilyOf() override;
  // The series for these label values, in the order of the label names. Takes the family's lock.
  T& With(const std::vector<std::string>& values = {});

 private:
  // The library's family and the handles made so far, under a lock of their own. Kept out of this
  // header, like the registry's state, so that the annotated lock types do not reach every file
  // that counts (some include gRPC, whose annotation macros of the same names come first there).
  struct Series;
  const std::unique_ptr<Series> series_;
};

using CounterFamily = FamilyOf<Counter>;
using GaugeFamily = FamilyOf<Gauge>;
using HistogramFamily = FamilyOf<Histogram>;

// A sample value: integers as such, floats in their shortest form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// ---- Registry --------------------------------------------------------------------------------

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The family of that name, made on first call. Registering a name again with the same type,
  // help, labels (and buckets) returns the same family; anything else is a programming error.
  CounterFamily& Counter(const std::string& name, const std::string& help,
                         const std::vector<std::string>& labels = {});
  GaugeFamily& Gauge(const std::string& name, const std::string& help,
                     const std::vector<std::string>& labels = {});
  HistogramFamily& Histogram(const std::string& name, const std::string& help,
                             const std::vector<std::string>& labels, std::vector<double> bounds);

  // Adds families read at every scrape (the process figures), written after the registered ones.
  // They must not use names registered here.
  using Collect = std::function<std::vector<prometheus::MetricFamily>()>;
  void AddCollector(Collect collect);

  // The whole exposition: registered families in name order, then the collectors' output.
  // Families without a series yet are left out.
  std::string Expose() const;

 private:
  template <typename T>
  FamilyOf<T>& Add(Type type, const std::string& name, const std::string& help,
                   const std::vector<std::string>& labels, std::vector<double> bounds = {});

  // The library's registry, the families by name and the collectors.
  struct State;
  const std::unique_ptr<State> state_;
};

// The registry of the process: what /metrics serves.
Registry& DefaultRegistry();

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tsd::metrics
