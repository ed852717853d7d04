// Publishing what a driver reports: data points, warnings, warning recoveries and driver log lines.
//
// Publisher holds what the publishing path needs (project, transport, table caches, the previous
// values of range rules) and nothing of the application itself, so the application object wires
// it in and tests drive it directly. Every operation may be called from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/metric_families.h"
#include "mq/mq.h"
#include "sdk/entity.h"

namespace tsd::sdk {

// Read side of the link's table caches: which tables the last start request listed a device under.
class TableCache {
 public:
  virtual ~TableCache() = default;
  // The table most recently listed for the device, if any.
  virtual std::optional<std::string> TableOf(std::string_view device) const = 0;
  // How many distinct tables list the device.
  virtual size_t TableCount(std::string_view device) const = 0;
};

// The table for a device reported without one: "传入表id为空且未在配置中找到" when no table lists
// it, "传入表id为空且在配置中找到多个表id" when several do.
Result<std::string> ResolveTable(const TableCache* tables, std::string_view device);

// The last value a range rule allowed to be remembered, per table, device and data point
// ("table__device__point"). Lives as long as the process and is never cleared, so that range
// rules keep working across driver restarts.
class ValueCache {
 public:
  std::optional<double> Get(std::string_view key) const;
  void Set(std::string_view key, double v);

 private:
  static constexpr size_t kShards = 16;
  // Lookups by string_view without building a key string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, double, KeyHash, std::equal_to<>> values;
  };
  Shard& ShardOf(std::string_view key) const;
  mutable Shard shards_[kShards];
};

// The cache shared by every publisher of the process.
ValueCache& ProcessValueCache();

// A built message and where it goes.
struct Message {
  mq::Topic topic;
  std::string payload;
};

class Publisher {
 public:
  struct Options {
    std::string project;                          // second topic segment
    Duration timeout = std::chrono::seconds(60);  // deadline of point and warning publishes
    std::shared_ptr<mq::MQ> mq;                   // required for the Write/Log operations
    std::shared_ptr<const TableCache> tables;     // absent: every lookup finds nothing
    ValueCache* values = nullptr;                 // absent: ProcessValueCache()
    std::function<std::string()> group;           // current group id for log contexts
    // What the transport's publishes are counted in; absent: nothing is counted.
    std::optional<metrics::TransportMetrics> metrics;
  };

  explicit Publisher(Options opts);

  // Checks the point, converts every field and publishes one message on
  // "data", project, table, device.
  Status WritePoints(const Context& ctx, const Point& p) const;
  // The checking and building part of WritePoints, without publishing. Fields that cannot be
  // published are logged and left out; previous values are remembered as a publish would.
  Result<Message> BuildPoints(const Context& ctx, const Point& p) const;

  // Publishes on "warningStorage", project, table, device.
  Status WriteWarning(const Context& ctx, const Warn& w) const;
  Result<Message> BuildWarning(const Warn& w) const;

  // Publishes on "warningUpdate", project, table, device.
  Status WriteWarningRecovery(const Context& ctx, const std::string& table,
                              const std::string& device, const WarnRecovery& r) const;
  Result<Message> BuildWarningRecovery(const std::string& table, const std::string& device,
                                       const WarnRecovery& r) const;

  // Driver log lines for the platform's log view, on "logs", project, level, table, device. They
  // never fail visibly: an unencodable value or a transport error drops the line.
  void LogDebug(const std::string& table, const std::string& device, const Value& message) const;
  void LogInfo(const std::string& table, const std::string& device, const Value& message) const;
  void LogWarn(const std::string& table, const std::string& device, const Value& message) const;
  void LogError(const std::string& table, const std::string& device, const Value& message) const;
  Result<Message> BuildDriverLog(std::string_view level, const std::string& table,
                                 const std::string& device, const Value& message) const;

 private:
  Status Publish(const Context& ctx, const Message& m, bool with_deadline) const;
  void DriverLog(std::string_view level, const std::string& table, const std::string& device,
                 const Value& message) const;

  Options opts_;
  ValueCache* values_;
};

}  // namespace tsd::sdk
