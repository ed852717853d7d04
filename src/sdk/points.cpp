/*
 * Turns driver reports into transport messages: a Build step checks its input and encodes a
 * payload together with its topic, and Publish sends it. Point fields take the longest path: plain
 * numbers are converted as exact decimals and held against the tag's range rule, while bytes and
 * other values are turned into publishable ones separately. A range rule can use the previous
 * value of the same point, kept in a sharded cache between reports. A bad field is logged and
 * skipped, but a bad point or warning fails as a whole. Driver log lines take the same route and
 * drop their errors.
 */
#include "sdk/points.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/strings.h"
#include "log/log.h"
#include "sdk/convert.h"
#include "sdk/numberx.h"

namespace tsd::sdk {

// ---- table caches ----

Result<std::string> ResolveTable(const TableCache* tables, std::string_view device) {
  std::optional<std::string> table;
  if (tables) table = tables->TableOf(device);
  // An absent cache also ends here, so tables is not null on the next line.
  if (!table) return Fail("传入表id为空且未在配置中找到");
  if (tables->TableCount(device) > 1) return Fail("传入表id为空且在配置中找到多个表id");
  return *table;
}

// ---- previous values ----

ValueCache::Shard& ValueCache::ShardOf(std::string_view key) const {
  // The key alone picks the shard, so Get and Set for one key meet at the same mutex, while keys
  // in other shards do not wait for it.
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::optional<double> ValueCache::Get(std::string_view key) const {
  Shard& s = ShardOf(key);
  std::shared_lock lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Set(std::string_view key, double v) {
  Shard& s = ShardOf(key);
  std::unique_lock lock(s.mu);
  // Looking up first means that updating a known point builds no key string; only a new key is
  // copied.
  if (auto it = s.values.find(key); it != s.values.end()) {
    it->second = v;
  } else {
    s.values.emplace(std::string(key), v);
  }
}

ValueCache& ProcessValueCache() {
  static ValueCache cache;
  return cache;
}

// ---- publisher ----

namespace {

using numberx::Decimal;

// How "%f" prints the only floats that reach the invalid-value line.
std::string FormatF(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

// A reported number as a decimal: floats by their shortest text in their own width, integers as
// their signed 64-bit reading. Nothing for values that are not plain numbers.
struct NumberOrOther {
  enum Kind { kNumber, kNonFinite, kOther } kind = kOther;
  Decimal number;
  double non_finite = 0;
};

// bool counts as integral in C++, so it is excluded by name and stays kOther. A uint64 of
// 18446744073709551615 reads as -1.
NumberOrOther ReadNumber(const Value& value) {
  NumberOrOther out;
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            out.kind = NumberOrOther::kNonFinite;
            out.non_finite = double(x);
          } else {
            out.kind = NumberOrOther::kNumber;
            // The width matters: widening 0.1f to double first would give 0.10000000149011612
            // instead of 0.1.
            if constexpr (std::is_same_v<T, float>) {
              out.number = Decimal::FromFloat32(x);
            } else {
              out.number = Decimal::FromFloat64(x);
            }
          }
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          out.kind = NumberOrOther::kNumber;
          // Unsigned values of 2^63 and above read as negative, as the platform has always
          // published them.
          out.number = Decimal::FromInt(static_cast<int64_t>(x));
        }
      },
      value.v);
  return out;
}

// A missing value comes in two forms, the Value's own absent state and a JSON null. Both must be
// caught before the conversion by type.
bool IsAbsent(const Value& v) {
  if (v.IsAbsent()) return true;
  const Json* j = std::get_if<Json>(&v.v);
  return j && j->is_null();
}

}  // namespace

// values_ is set from opts_ after opts has been moved into it, which relies on opts_ being
// declared first. A cache passed in is not owned and must outlive the Publisher.
Publisher::Publisher(Options opts)
    : opts_(std::move(opts)), values_(opts_.values ? opts_.values : &ProcessValueCache()) {}

Result<Message> Publisher::BuildPoints(const Context& caller_ctx, const Point& p) const {
  std::string table = p.Table;
  // The table is resolved before the device id is checked, so a point with neither can fail with
  // the table message.
  if (table.empty()) {
    auto t = ResolveTable(opts_.tables.get(), p.ID);
    if (!t) return Fail(t.error());
    table = std::move(*t);
  }
  if (p.ID.empty()) return Fail("设备id为空");
  if (p.Fields.empty()) return Fail("采集数据有空值");

  // The log context (table and group on the caller's context) is built only when a line is
  // actually written: most reports log nothing, and this runs for every one of them.
  std::optional<Context> log_ctx;
  std::optional<log::Logger> log_with;
  // Both helpers build at most once per call and then hand out the same object. They capture table
  // by reference, so their first use must come after it is resolved.
  auto ctx = [&]() -> const Context& {
    if (!log_ctx) {
      log_ctx = log::NewTableContext(caller_ctx, table);
      if (opts_.group) {
        if (std::string group = opts_.group(); !group.empty())
          log_ctx = log::NewGroupContext(*log_ctx, group);
      }
    }
    return *log_ctx;
  };
  auto logger = [&]() -> const log::Logger& {
    if (!log_with) log_with = log::WithContext(ctx());
    return *log_with;
  };

  WritePoint wp;
  wp.ID = p.ID;
  wp.CID = p.CID;
  for (const Field& f : p.Fields) {
    const std::string& id = f.Tag.ID;
    if (IsAbsent(f.Value)) {
      logger().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, p.ID);
      continue;
    }
    if (TrimSpace(id).empty()) {
      logger().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, p.ID);
      continue;
    }
    if (const Bytes* b = std::get_if<Bytes>(&f.Value.v)) {
      wp.Fields[id] = "hex__" + HexEncode(b->data);
      continue;
    }
    NumberOrOther n = ReadNumber(f.Value);
    if (n.kind == NumberOrOther::kNonFinite) {
      logger().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table,
                      p.ID, id, FormatF(n.non_finite));
      continue;
    }
    if (n.kind == NumberOrOther::kOther) {
      auto norm = convert::GetValueByType(f.Value);
      if (!norm) {
        log::WithContext(log::NewErrorContext(ctx(), &norm.error()))
            .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", table, p.ID, id);
        continue;
      }
      if (const double* d = std::get_if<double>(&*norm)) {
        wp.Fields[id] = *d;
      } else {
        wp.Fields[id] = std::move(std::get<std::string>(*norm));
      }
      continue;
    }

    const Decimal v = convert::Value(f.Tag, n.number);
    convert::RangeResult rr;
    std::string key;
    // With table t1, device d1 and point p1 the key is t1__d1__p1. The first report finds nothing
    // under it, so the rule gets an empty previous value.
    if (f.Tag.Range) {
      key = table;
      key.append("__").append(p.ID).append("__").append(id);
      std::optional<Decimal> previous;
      // The cached double goes back through its shortest text, so a stored 0.3 reaches the rule as
      // exactly 0.3.
      if (auto prev = values_->Get(key)) previous = Decimal::FromFloat64(*prev);
      rr = convert::Range(f.Tag.Range, previous, v);
    } else {
      // Without a rule nothing is replaced and nothing remembered; skip the cache entirely.
      rr.value = v.Float64();
    }
    // A rule may withhold the value. The point is then left out under its own id, and the raw
    // reading can still be published under the id with __invalid added.
    if (rr.value) {
      wp.Fields[id] = *rr.value;
      // Remembered before encoding and sending, so a later failure does not undo it.
      if (rr.remember) values_->Set(key, *rr.value);
    }
    if (rr.raw) wp.Fields[id + "__invalid"] = *rr.raw;
    if (!rr.invalidType.empty()) wp.Fields[id + "__invalid__type"] = std::move(rr.invalidType);
  }
  if (wp.Fields.empty()) return Fail("数据点为空值");
  // A zero UnixTime means no time was given, so the current time in milliseconds is used.
  wp.Time = p.UnixTime != 0 ? p.UnixTime : UnixMillis();
  wp.FieldTypes = p.FieldTypes;

  auto payload = EncodeWritePoint(wp);
  if (!payload) return Fail(payload.error());
  if (log::IsLevelEnabled(5)) {
    logger().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, p.ID, *payload);
  }
  return Message{{"data", opts_.project, table, p.ID}, std::move(*payload)};
}

Status Publisher::Publish(const Context& ctx, const Message& m, bool with_deadline) const {
  if (!opts_.mq) return Fail("消息队列未初始化");
  const auto started = std::chrono::steady_clock::now();
  Status st = Ok();
  if (!with_deadline) {
    st = opts_.mq->Publish(ctx, m.topic, m.payload);
  } else {
    auto [pctx, cancel] = Context::Background().WithTimeout(opts_.timeout);
    st = opts_.mq->Publish(pctx, m.topic, m.payload);
    cancel();
  }
  // Failed publishes are observed too: a broker that times out shows in the upper buckets.
  if (opts_.metrics) {
    opts_.metrics->publish_seconds->ObserveDuration(std::chrono::steady_clock::now() - started);
  }
  return st;
}

// With metrics present, each call counts once: as invalid if building fails, otherwise as
// published or failed according to the send.
Status Publisher::WritePoints(const Context& ctx, const Point& p) const {
  auto m = BuildPoints(ctx, p);
  if (!m) {
    if (opts_.metrics) opts_.metrics->points_invalid->Inc();
    return Fail(m.error());
  }
  Status st = Publish(ctx, *m, true);
  if (opts_.metrics) (st ? opts_.metrics->points_published : opts_.metrics->points_publish_failed)->Inc();
  return st;
}

Result<Message> Publisher::BuildWarning(const Warn& w) const {
  std::string table = w.TableId;
  if (table.empty()) {
    auto t = ResolveTable(opts_.tables.get(), w.TableDataId);
    if (!t) return Fail(t.error());
    table = std::move(*t);
  }
  if (w.TableDataId.empty()) return Fail("设备id为空");
  // Still needed after the lookup, which could return an empty name.
  if (table.empty()) return Fail("表id为空");
  // A warning without its own time is stamped now. w stays unchanged, so table and time go to the
  // encoder beside it.
  const ZonedTime time = w.Time ? *w.Time : ZonedTime::Now();
  auto payload = EncodeWarnSend(w, table, time);
  if (!payload) return Fail(payload.error());
  return Message{{"warningStorage", opts_.project, table, w.TableDataId}, std::move(*payload)};
}

Status Publisher::WriteWarning(const Context& ctx, const Warn& w) const {
  auto m = BuildWarning(w);
  if (!m) return Fail(m.error());
  return Publish(ctx, *m, true);
}

// Unlike a new warning, a recovery never looks the table up: table, device and warning id must all
// be given.
Result<Message> Publisher::BuildWarningRecovery(const std::string& table, const std::string& device,
                                                const WarnRecovery& r) const {
  if (table.empty()) return Fail("表id为空");
  if (device.empty()) return Fail("设备id为空");
  if (r.ID.empty()) return Fail("报警id为空");
  const ZonedTime time = r.Data.Time ? *r.Data.Time : ZonedTime::Now();
  auto payload = EncodeWarnRecoverySend(r, time);
  if (!payload) return Fail(payload.error());
  return Message{{"warningUpdate", opts_.project, table, device}, std::move(*payload)};
}

Status Publisher::WriteWarningRecovery(const Context& ctx, const std::string& table,
                                       const std::string& device, const WarnRecovery& r) const {
  auto m = BuildWarningRecovery(table, device, r);
  if (!m) return Fail(m.error());
  return Publish(ctx, *m, true);
}

// The level becomes a topic segment of its own, so LogWarn for t1 and d1 publishes on a topic
// ending in warn, t1, d1.
Result<Message> Publisher::BuildDriverLog(std::string_view level, const std::string& table,
                                          const std::string& device, const Value& message) const {
  auto payload = EncodeDriverLog(message, ZonedTime::Now());
  if (!payload) return Fail(payload.error());
  return Message{{"logs", opts_.project, std::string(level), table, device}, std::move(*payload)};
}

void Publisher::DriverLog(std::string_view level, const std::string& table,
                          const std::string& device, const Value& message) const {
  auto m = BuildDriverLog(level, table, device, message);
  if (!m) return;
  // The platform's log view is best effort; a lost line must not disturb the driver.
  (void)Publish(Context::Background(), *m, false);
}

void Publisher::LogDebug(const std::string& table, const std::string& device,
                         const Value& message) const {
  DriverLog("debug", table, device, message);
}
void Publisher::LogInfo(const std::string& table, const std::string& device,
                        const Value& message) const {
  DriverLog("info", table, device, message);
}
void Publisher::LogWarn(const std::string& table, const std::string& device,
                        const Value& message) const {
  DriverLog("warn", table, device, message);
}
void Publisher::LogError(const std::string& table, const std::string& device,
                         const Value& message) const {
  DriverLog("error", table, device, message);
}

}  // namespace tsd::sdk
