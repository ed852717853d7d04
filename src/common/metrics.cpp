/*
 * Wraps the Prometheus client library in a registry of families with fixed label names and renders
 * them as text. Registry::Add() checks a definition and makes or returns the family, With() makes
 * or finds the series for a list of label values, and Expose() takes a snapshot from the library
 * and writes it through WriteFamily(). The registry's mutex guards the family map and the
 * collectors, while each family has a mutex of its own for its handles. Contradictory or invalid
 * definitions end the process through Misuse().
 */
#include "common/metrics.h"

#include <prometheus/check_names.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/thread_annotations.h"

namespace tsd::metrics {

namespace {

// Never returns, so callers need no error path after it, even where they hold the registry's lock
// or have just inserted an empty slot.
[[noreturn]] void Misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Histogram:
      return "histogram";
    default:
      return "untyped";
  }
}

// One family's lines. `order` names the labels in the order they are written, and the series are
// sorted by their values in that order; empty takes the labels in the order the library gives.
void WriteFamily(std::string& out, const prometheus::MetricFamily& f,
                 const std::vector<std::string>& order) {
  // Skips the HELP and TYPE lines too, so a family appears only once it has a series.
  if (f.metric.empty()) return;
  struct Series {
    const prometheus::ClientMetric* m;
    // Views into the family and into `order`, so neither may change while the series are in use.
    std::vector<std::string_view> names, values;
  };
  std::vector<Series> series;
  series.reserve(f.metric.size());
  for (const auto& m : f.metric) {
    Series s{&m, {}, {}};
    if (order.empty()) {
      for (const auto& l : m.label) {
        s.names.push_back(l.name);
        s.values.push_back(l.value);
      }
    } else {
      // The library keeps labels sorted by name, which would put "reason" before "transport".
      // Looking each one up by name restores the order in which the family declared them.
      for (const auto& name : order) {
        auto it = std::find_if(m.label.begin(), m.label.end(),
                               [&](const auto& l) { return l.name == name; });
        s.names.push_back(name);
        // A label that is absent gets an empty value, which keeps names and values the same
        // length.
        s.values.push_back(it == m.label.end() ? std::string_view() : std::string_view(it->value));
      }
    }
    series.push_back(std::move(s));
  }
  // Values compare as strings, one label after the other, so "10" sorts before "9".
  std::sort(series.begin(), series.end(),
            [](const Series& a, const Series& b) { return a.values < b.values; });

  out += "# HELP ";
  out += f.name;
  out += ' ';
  AppendEscaped(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += TypeName(f.type);
  out += '\n';

  for (const Series& s : series) {
    // `name{l1="v1",...[,le="x"]} value`
    auto line = [&](std::string_view suffix, std::string_view le, const std::string& value) {
      out += f.name;
      out += suffix;
      // Braces are left out when there is nothing to put in them; a histogram without labels still
      // needs them for `le` on its bucket lines.
      if (!s.names.empty() || !le.empty()) {
        out += '{';
        for (size_t l = 0; l < s.names.size(); ++l) {
          if (l) out += ',';
          out += s.names[l];
          out += "=\"";
          AppendEscaped(out, s.values[l], true);
          out += '"';
        }
        if (!le.empty()) {
          if (!s.names.empty()) out += ',';
          out += "le=\"";
          out += le;
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += value;
      out += '\n';
    };
    const prometheus::ClientMetric& m = *s.m;
    switch (f.type) {
      case prometheus::MetricType::Counter:
        line("", "", FormatValue(m.counter.value));
        break;
      case prometheus::MetricType::Gauge:
        line("", "", FormatValue(m.gauge.value));
        break;
      case prometheus::MetricType::Histogram:
        // The library reads buckets, sum and count under the histogram's lock: the +Inf bucket
        // and the count always agree.
        for (const auto& b : m.histogram.bucket) {
          // Counts are cumulative: with bounds 0.1 and 1, observations of 0.05 and 0.5 give 1 for
          // 0.1, 2 for 1 and 2 for +Inf.
          line("_bucket", FormatValue(b.upper_bound), std::to_string(b.cumulative_count));
        }
        line("_sum", "", FormatValue(m.histogram.sample_sum));
        line("_count", "", std::to_string(m.histogram.sample_count));
        break;
      default:
        line("", "", FormatValue(m.untyped.value));
        break;
    }
  }
}

}  // namespace

// ---- Values ----------------------------------------------------------------------------------

Histogram::Snapshot Histogram::Read() const {
  // Collect() copies the whole histogram, buckets included, so count and sum come from the same
  // moment.
  const auto m = h_.Collect();
  return {.count = m.histogram.sample_count, .sum = m.histogram.sample_sum};
}

// ---- Families --------------------------------------------------------------------------------

prometheus::Labels Family::LabelSet(const std::vector<std::string>& values) const {
  // Only the number of values can be checked here; their order is up to the caller. One value for
  // the names transport and reason ends the process.
  if (values.size() != labels_.size()) {
    Misuse(fmt::format("{}: {} label values for {} label names", name_, values.size(),
                       labels_.size()));
  }
  prometheus::Labels set;
  for (size_t i = 0; i < values.size(); ++i) set.emplace(labels_[i], values[i]);
  return set;
}

// Handles are keyed by their values in label-name order. Each sits behind a unique_ptr, so
// references returned by With() survive later insertions.
template <typename T>
struct FamilyOf<T>::Series {
  explicit Series(prometheus::Family<typename T::Prom>& p) : prom(p) {}
  prometheus::Family<typename T::Prom>& prom;
  Mutex mu;
  std::map<std::vector<std::string>, std::unique_ptr<T>> handles GUARDED_BY(mu);
};

template <typename T>
FamilyOf<T>::FamilyOf(std::string name, std::string help, Type type,
                      std::vector<std::string> labels, std::vector<double> bounds,
                      prometheus::Family<typename T::Prom>& prom)
    : Family(std::move(name), std::move(help), type, std::move(labels), std::move(bounds)),
      series_(std::make_unique<Series>(prom)) {}

// Defined here because Series is incomplete in the header, and destroying the unique_ptr needs the
// full type.
template <typename T>
FamilyOf<T>::~FamilyOf() = default;

template <typename T>
T& FamilyOf<T>::With(const std::vector<std::string>& values) {
  // Built before the lock and the map access, so a wrong number of values never creates an entry.
  const prometheus::Labels labels = LabelSet(values);
  Series& s = *series_;
  MutexLock lock(s.mu);
  // Inserts a null slot on first use. Finding and filling it under one lock gives two threads
  // asking for the same values the same handle.
  auto& slot = s.handles[values];
  if (!slot) {
    // The library takes bucket bounds per series, so each histogram series receives the family's
    // bounds.
    if constexpr (std::is_same_v<T, metrics::Histogram>) {
      slot = std::make_unique<T>(s.prom.Add(labels, Bounds()));
    } else {
      slot = std::make_unique<T>(s.prom.Add(labels));
    }
  }
  return *slot;
}

// The template bodies live in this file, so another value type needs its own line here or its
// users will not link.
template class FamilyOf<Counter>;
template class FamilyOf<Gauge>;
template class FamilyOf<Histogram>;

// ---- Exposition ------------------------------------------------------------------------------

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers within the exact range print without a fraction or exponent.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // The limit above also keeps the cast within int64_t. So 3.0 gives "3", while 0.25 falls
    // through to the shortest form.
    return fmt::format("{}", int64_t(v));
  }
  return fmt::format("{}", v);
}

// ---- Registry --------------------------------------------------------------------------------

struct Registry::State {
  // Thread-safe on its own; families are added to it under mu only, so that a name is checked and
  // made in one step.
  prometheus::Registry prom;
  Mutex mu;
  // Declared after `prom` and therefore destroyed before it, since the families hold references to
  // objects that `prom` owns.
  std::map<std::string, std::unique_ptr<Family>> families GUARDED_BY(mu);
  std::vector<Collect> collectors GUARDED_BY(mu);
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

template <typename T>
FamilyOf<T>& Registry::Add(Type type, const std::string& name, const std::string& help,
                           const std::vector<std::string>& labels, std::vector<double> bounds) {
  // Everything that depends on the arguments alone is checked before the lock is taken.
  if (!prometheus::CheckMetricName(name)) Misuse(fmt::format("invalid metric name \"{}\"", name));
  if (type == Type::kCounter && !name.ends_with("_total"))
    Misuse(fmt::format("counter {} must end in _total", name));
  for (const auto& l : labels) {
    if (!prometheus::CheckLabelName(l))
      Misuse(fmt::format("{}: invalid label name \"{}\"", name, l));
    if (type == Type::kHistogram && l == "le")
      Misuse(fmt::format("{}: \"le\" is the histogram's own label", name));
  }
  // Equal neighbours are rejected as well: {1, 1} fails. Infinity is refused because the library
  // adds the +Inf bucket itself. Counters and gauges pass no bounds and skip the loop.
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1]))
      Misuse(fmt::format("{}: bucket bounds must be finite and ascending", name));
  }
  MutexLock lock(state_->mu);
  // A new name gets a null slot, filled below under the same lock, so other threads never see it
  // empty.
  auto& slot = state_->families[name];
  if (slot) {
    // Label names are compared in order, so the same names in another order count as a different
    // definition.
    if (slot->GetType() != type || slot->LabelNames() != labels || slot->Help() != help ||
        slot->Bounds() != bounds)
      Misuse(fmt::format("{} registered twice with different definitions", name));
    // The cast holds because the types match and Counter(), Gauge() and Histogram() each pair one
    // Type with one T.
    return static_cast<FamilyOf<T>&>(*slot);
  }
  prometheus::Family<typename T::Prom>* prom = nullptr;
  // The metrics:: prefix is needed because, inside Registry, plain Counter names the member
  // function.
  if constexpr (std::is_same_v<T, metrics::Counter>) {
    prom = &prometheus::BuildCounter().Name(name).Help(help).Register(state_->prom);
  } else if constexpr (std::is_same_v<T, metrics::Gauge>) {
    prom = &prometheus::BuildGauge().Name(name).Help(help).Register(state_->prom);
  } else {
    prom = &prometheus::BuildHistogram().Name(name).Help(help).Register(state_->prom);
  }
  auto family = std::make_unique<FamilyOf<T>>(name, help, type, labels, std::move(bounds), *prom);
  // Taken before ownership moves into the map; the family itself stays where it is.
  auto& f = *family;
  slot = std::move(family);
  return f;
}

CounterFamily& Registry::Counter(const std::string& name, const std::string& help,
                                 const std::vector<std::string>& labels) {
  return Add<metrics::Counter>(Type::kCounter, name, help, labels);
}

GaugeFamily& Registry::Gauge(const std::string& name, const std::string& help,
                             const std::vector<std::string>& labels) {
  return Add<metrics::Gauge>(Type::kGauge, name, help, labels);
}

HistogramFamily& Registry::Histogram(const std::string& name, const std::string& help,
                                     const std::vector<std::string>& labels,
                                     std::vector<double> bounds) {
  return Add<metrics::Histogram>(Type::kHistogram, name, help, labels, std::move(bounds));
}

// Expose() runs collectors without holding the lock, so concurrent scrapes may call the same one
// at the same time.
void Registry::AddCollector(Collect collect) {
  MutexLock lock(state_->mu);
  state_->collectors.push_back(std::move(collect));
}

std::string Registry::Expose() const {
  // The snapshot is taken before the lock. A family registered after this point shows up in the
  // next scrape.
  auto families = state_->prom.Collect();
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  // An entry stays null when the name is not in the map, and the family is then written in the
  // library's label order.
  std::vector<const std::vector<std::string>*> orders(families.size());
  std::vector<Collect> collectors;
  {
    // Families and collectors are never removed, so they can be used outside the lock.
    MutexLock lock(state_->mu);
    for (size_t i = 0; i < families.size(); ++i) {
      if (auto it = state_->families.find(families[i].name); it != state_->families.end())
        orders[i] = &it->second->LabelNames();
    }
    // Copied so that the collectors run after the lock is released; one that calls back into this
    // registry does not deadlock.
    collectors = state_->collectors;
  }
  std::string out;
  out.reserve(16384);
  static const std::vector<std::string> kAsGiven;
  for (size_t i = 0; i < families.size(); ++i)
    WriteFamily(out, families[i], orders[i] ? *orders[i] : kAsGiven);
  for (const auto& c : collectors) {
    for (const auto& f : c()) WriteFamily(out, f, kAsGiven);
  }
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace tsd::metrics
