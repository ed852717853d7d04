#include "common/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tsd::metrics {

namespace {

[[noreturn]] void Misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                       (colon && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return true;
}

uint64_t DoubleBits(double d) { return std::bit_cast<uint64_t>(d); }
double BitsDouble(uint64_t u) { return std::bit_cast<double>(u); }

// `{l1="v1",l2="v2"}`, plus an extra pair (a histogram's "le") when given; nothing without labels.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// ---- Shards ----------------------------------------------------------------------------------

size_t ShardCount() {
  static const size_t n = [] {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(std::bit_ceil(cores * 2), 8, 64);
  }();
  return n;
}

uint32_t internal::AssignShard() {
  static std::atomic<uint32_t> next{0};
  const uint32_t s = uint32_t(next.fetch_add(1, std::memory_order_relaxed) % ShardCount()) + 1;
  tls_shard = s;
  return s;
}

// ---- Values ----------------------------------------------------------------------------------

Counter::Counter() : cells_(new Cell[ShardCount()]) {}

uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < ShardCount(); ++i) sum += cells_[i].v.load(std::memory_order_relaxed);
  return sum;
}

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      // buckets + the +Inf bucket + the sum, in lines of eight words
      lines_per_shard_((bounds_->size() + 2 + 7) / 8),
      lines_(new Line[ShardCount() * lines_per_shard_]) {
  for (size_t i = 0; i < ShardCount() * lines_per_shard_; ++i) {
    for (auto& w : lines_[i].w) w.store(0, std::memory_order_relaxed);
  }
}

void Histogram::Observe(double v) {
  if (std::isnan(v)) return;
  const auto& b = *bounds_;
  // The first bound not below v: buckets are "less than or equal".
  const size_t bucket = size_t(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  const size_t shard = ThreadShard();
  Word(shard, bucket).fetch_add(1, std::memory_order_relaxed);
  // Floating-point add as compare-and-swap on the shard's own word: it only fails when another
  // thread dealt the same shard observes at the same moment.
  auto& sum = Word(shard, b.size() + 1);
  uint64_t old = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(old, DoubleBits(BitsDouble(old) + v),
                                    std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  const size_t n = bounds_->size() + 1;
  s.counts.assign(n, 0);
  for (size_t shard = 0; shard < ShardCount(); ++shard) {
    for (size_t i = 0; i < n; ++i) s.counts[i] += Word(shard, i).load(std::memory_order_relaxed);
    s.sum += BitsDouble(Word(shard, n).load(std::memory_order_relaxed));
  }
  for (uint64_t c : s.counts) s.count += c;
  return s;
}

// ---- Families --------------------------------------------------------------------------------

void Family::CheckArity(size_t n) const {
  if (n != labels_.size()) {
    Misuse(fmt::format("{}: {} label values for {} label names", name_, n, labels_.size()));
  }
}

template <typename T>
T& FamilyOf<T>::With(const std::vector<std::string>& values) {
  CheckArity(values.size());
  std::lock_guard lock(mu_);
  auto& slot = series_[values];
  if (!slot) slot = Make();
  return *slot;
}

template class FamilyOf<Counter>;
template class FamilyOf<Gauge>;
template class FamilyOf<Histogram>;

void CounterFamily::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  AppendHeader(out, Name(), Help(), "counter");
  for (const auto& [values, c] : series_) {
    out += Name();
    AppendLabels(out, LabelNames(), values);
    out += ' ';
    out += std::to_string(c->Value());
    out += '\n';
  }
}

void GaugeFamily::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  AppendHeader(out, Name(), Help(), "gauge");
  for (const auto& [values, g] : series_) {
    out += Name();
    AppendLabels(out, LabelNames(), values);
    out += ' ';
    out += std::to_string(g->Value());
    out += '\n';
  }
}

HistogramFamily::HistogramFamily(std::string name, std::string help,
                                 std::vector<std::string> labels, std::vector<double> bounds)
    : FamilyOf(std::move(name), std::move(help), Type::kHistogram, std::move(labels)),
      bounds_(std::make_shared<const std::vector<double>>(std::move(bounds))) {}

void HistogramFamily::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  AppendHeader(out, Name(), Help(), "histogram");
  const std::string bucket = Name() + "_bucket";
  for (const auto& [values, h] : series_) {
    const auto snap = h->Read();
    uint64_t cumulative = 0;
    for (size_t i = 0; i < snap.counts.size(); ++i) {
      cumulative += snap.counts[i];
      out += bucket;
      const std::string le = i < bounds_->size() ? FormatValue((*bounds_)[i]) : "+Inf";
      AppendLabels(out, LabelNames(), values, "le", le);
      out += ' ';
      out += std::to_string(cumulative);
      out += '\n';
    }
    out += Name();
    out += "_sum";
    AppendLabels(out, LabelNames(), values);
    out += ' ';
    out += FormatValue(snap.sum);
    out += '\n';
    out += Name();
    out += "_count";
    AppendLabels(out, LabelNames(), values);
    out += ' ';
    // The +Inf bucket and the count come from one reading, so they always agree.
    out += std::to_string(snap.count);
    out += '\n';
  }
}

// ---- Exposition helpers ------------------------------------------------------------------------

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers within the exact range print without a fraction or exponent.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return fmt::format("{}", int64_t(v));
  }
  return fmt::format("{}", v);
}

void Writer::Header(std::string_view name, std::string_view help, std::string_view type) {
  AppendHeader(out_, name, help, type);
}

void Writer::Sample(std::string_view name, double value,
                    const std::vector<std::pair<std::string, std::string>>& labels) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"";
      out_ += EscapeLabelValue(labels[i].second);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

// ---- Registry --------------------------------------------------------------------------------

template <typename F, typename... Extra>
F& Registry::Add(Type type, const std::string& name, const std::string& help,
                 const std::vector<std::string>& labels, Extra&&... extra) {
  if (!ValidName(name, true)) Misuse(fmt::format("invalid metric name \"{}\"", name));
  if (type == Type::kCounter && !name.ends_with("_total"))
    Misuse(fmt::format("counter {} must end in _total", name));
  for (const auto& l : labels) {
    if (!ValidName(l, false) || l.starts_with("__"))
      Misuse(fmt::format("{}: invalid label name \"{}\"", name, l));
    if (type == Type::kHistogram && l == "le")
      Misuse(fmt::format("{}: \"le\" is the histogram's own label", name));
  }
  std::lock_guard lock(mu_);
  auto& slot = families_[name];
  if (!slot) {
    if constexpr (sizeof...(Extra) == 0) {
      slot = std::make_unique<F>(name, help, type, labels);
    } else {
      slot = std::make_unique<F>(name, help, labels, std::forward<Extra>(extra)...);
    }
    return static_cast<F&>(*slot);
  }
  if (slot->GetType() != type || slot->LabelNames() != labels || slot->Help() != help)
    Misuse(fmt::format("{} registered twice with different definitions", name));
  return static_cast<F&>(*slot);
}

CounterFamily& Registry::Counter(const std::string& name, const std::string& help,
                                 const std::vector<std::string>& labels) {
  return Add<CounterFamily>(Type::kCounter, name, help, labels);
}

GaugeFamily& Registry::Gauge(const std::string& name, const std::string& help,
                             const std::vector<std::string>& labels) {
  return Add<GaugeFamily>(Type::kGauge, name, help, labels);
}

HistogramFamily& Registry::Histogram(const std::string& name, const std::string& help,
                                     const std::vector<std::string>& labels,
                                     std::vector<double> bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1]))
      Misuse(fmt::format("{}: bucket bounds must be finite and ascending", name));
  }
  auto& f = Add<HistogramFamily>(Type::kHistogram, name, help, labels, bounds);
  if (f.Bounds() != bounds) Misuse(fmt::format("{} registered twice with different buckets", name));
  return f;
}

void Registry::AddCollector(std::function<void(Writer&)> collect) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Expose() const {
  std::vector<const Family*> families;
  std::vector<std::function<void(Writer&)>> collectors;
  {
    // Families and collectors are never removed, so they can be written outside the lock.
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : families_) families.push_back(f.get());
    collectors = collectors_;
  }
  std::string out;
  out.reserve(16384);
  for (const Family* f : families) f->Write(out);
  Writer w(out);
  for (const auto& c : collectors) c(w);
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace tsd::metrics
