// A small metrics library: counters, gauges and histograms with fixed label sets, exposed in the
// Prometheus text format (version 0.0.4).
//
// Counting is meant for the hot path (every packet, every script run): a handle is resolved once,
// when the thing it counts is set up, and kept; an increment is then one relaxed atomic add on a
// cell that belongs to the calling thread's shard, so threads on different cores do not fight over
// one cache line. No lock and no label look-up is ever taken on the counting path. Resolving a
// handle (`With`) and writing the exposition take the family's lock.
//
//   auto& closed = registry.Counter("x_closed_total", "Connections closed.", {"reason"});
//   Counter& peer = closed.With({"peer_closed"});   // once, at set-up
//   peer.Inc();                                      // per event
//
// Names follow the Prometheus rules: counters end in "_total"; "le" is the histograms' own label.
// A malformed name, a clash between two registrations of one name, or the wrong number of label
// values is a programming error and ends the process with a message.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tsd::metrics {

// ---- Shards ----------------------------------------------------------------------------------

namespace internal {
// 1 + the calling thread's shard; 0 until the thread first counts. Constant-initialised, so a read
// is a plain thread-local load.
inline thread_local uint32_t tls_shard = 0;
uint32_t AssignShard();
}  // namespace internal

// Cells per sharded value: a power of two, at least twice the cores (at least 8, at most 64).
size_t ShardCount();

// The calling thread's shard, fixed for its life. Threads are dealt shards in turn, so the first
// ShardCount() threads that count never share one.
inline size_t ThreadShard() {
  uint32_t s = internal::tls_shard;
  if (s == 0) [[unlikely]]
    s = internal::AssignShard();
  return s - 1;
}

// ---- Values ----------------------------------------------------------------------------------

// A monotonically increasing count.
class Counter {
 public:
  Counter();
  void Inc(uint64_t n = 1) {
    cells_[ThreadShard()].v.fetch_add(n, std::memory_order_relaxed);
  }
  // The sum over all shards; concurrent increments may or may not be included.
  uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::unique_ptr<Cell[]> cells_;
};

// A value that goes up and down (connections open). One atomic: gauges change at set-up and
// tear-down of things, not per packet.
class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Inc(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into buckets by upper bound (inclusive), with their sum.
class Histogram {
 public:
  // `bounds` ascending, finite; +Inf is implicit.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  // NaN is ignored: it would make the sum useless for good.
  void Observe(double v);
  void ObserveDuration(std::chrono::nanoseconds d) { Observe(std::chrono::duration<double>(d).count()); }

  struct Snapshot {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; the last is +Inf
    double sum = 0;
    uint64_t count = 0;  // the sum of `counts`
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  // One shard's words: a count per bucket (+Inf last), then the sum's bits. Padded to whole cache
  // lines so that shards never share one.
  struct alignas(64) Line {
    std::atomic<uint64_t> w[8];
  };
  std::atomic<uint64_t>& Word(size_t shard, size_t i) const {
    return lines_[shard * lines_per_shard_ + i / 8].w[i % 8];
  }

  std::shared_ptr<const std::vector<double>> bounds_;
  size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

// ---- Families --------------------------------------------------------------------------------

enum class Type { kCounter, kGauge, kHistogram };

// What every family has: a name, a help text, label names, and a way to write itself.
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}
  virtual ~Family() = default;
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  Type GetType() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }
  // Appends the family's HELP, TYPE and sample lines; nothing when it has no series yet.
  virtual void Write(std::string& out) const = 0;

 protected:
  // Checks that `values` fits the label names; ends the process when it does not.
  void CheckArity(size_t n) const;

 private:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
};

// A family of one value type: one series per combination of label values, made on first use and
// kept for the life of the family (references stay valid).
template <typename T>
class FamilyOf : public Family {
 public:
  using Family::Family;
  // The series for these label values, in the order of the label names.
  T& With(const std::vector<std::string>& values = {});

 protected:
  virtual std::unique_ptr<T> Make() const = 0;
  mutable std::mutex mu_;
  // Ordered by label values, which orders the exposition.
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

class CounterFamily final : public FamilyOf<Counter> {
 public:
  using FamilyOf::FamilyOf;
  void Write(std::string& out) const override;

 protected:
  std::unique_ptr<Counter> Make() const override { return std::make_unique<Counter>(); }
};

class GaugeFamily final : public FamilyOf<Gauge> {
 public:
  using FamilyOf::FamilyOf;
  void Write(std::string& out) const override;

 protected:
  std::unique_ptr<Gauge> Make() const override { return std::make_unique<Gauge>(); }
};

class HistogramFamily final : public FamilyOf<Histogram> {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labels,
                  std::vector<double> bounds);
  const std::vector<double>& Bounds() const { return *bounds_; }
  void Write(std::string& out) const override;

 protected:
  std::unique_ptr<Histogram> Make() const override { return std::make_unique<Histogram>(bounds_); }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
};

// ---- Exposition helpers ------------------------------------------------------------------------

// Help text escaped for a HELP line: backslash and line feed.
std::string EscapeHelp(std::string_view help);
// Label value escaped for a sample line: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);
// A sample value: integers as such, floats in their shortest form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// Writes families whose values are read at scrape time (process figures) in the same form.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // HELP and TYPE lines; `type` is "counter", "gauge", ...
  void Header(std::string_view name, std::string_view help, std::string_view type);
  // One sample line; `labels` are name/value pairs.
  void Sample(std::string_view name, double value,
              const std::vector<std::pair<std::string, std::string>>& labels = {});

 private:
  std::string& out_;
};

// ---- Registry --------------------------------------------------------------------------------

class Registry {
 public:
  // The family of that name, made on first call. Registering a name again with the same type,
  // labels (and buckets) returns the same family; anything else is a programming error.
  CounterFamily& Counter(const std::string& name, const std::string& help,
                         const std::vector<std::string>& labels = {});
  GaugeFamily& Gauge(const std::string& name, const std::string& help,
                     const std::vector<std::string>& labels = {});
  HistogramFamily& Histogram(const std::string& name, const std::string& help,
                             const std::vector<std::string>& labels, std::vector<double> bounds);

  // Adds a function that writes families of its own at every scrape (after the registered ones).
  // It must not use names registered here.
  void AddCollector(std::function<void(Writer&)> collect);

  // The whole exposition: registered families in name order, then the collectors' output.
  std::string Expose() const;

 private:
  template <typename F, typename... Extra>
  F& Add(Type type, const std::string& name, const std::string& help,
         const std::vector<std::string>& labels, Extra&&... extra);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_;
  std::vector<std::function<void(Writer&)>> collectors_;
};

// The registry of the process: what /metrics serves.
Registry& DefaultRegistry();

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tsd::metrics
