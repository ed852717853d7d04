// The SDK settings record and the process initialisation that fills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/tls.h"
#include "log/log.h"
#include "mq/config.h"
#include "sdk/settings.h"
#include "tsd_version.h"

namespace tsd::sdk {

inline constexpr std::string_view kVersion = kVersionText;

// Host names of the platform's services in a standard deployment; operators override them.
inline constexpr std::string_view kDefaultDriverManagerHost = "driver-manager";
inline constexpr std::string_view kDefaultMqttHost = "mqtt";
inline constexpr std::string_view kDefaultRabbitHost = "rabbitmq";
inline constexpr std::string_view kDefaultKafkaBroker = "kafka:9092";
// Port of the metrics and health listener: beside the driver manager's 9224.
inline constexpr int64_t kDefaultMetricsPort = 9225;

struct HealthConfig {
  Duration RequestTime = std::chrono::seconds(10);
  int64_t Retry = 3;
};

// The link to the driver manager.
struct GrpcConfig {
  std::string Host;
  int64_t Port = 9224;
  HealthConfig Health;
  Duration WaitTime = std::chrono::seconds(5);
  Duration Timeout = std::chrono::seconds(600);
  int64_t Limit = 100;  // mebibytes
  // Threads that carry out the driver manager's requests (start requests have one of their own).
  // More requests than that wait in arrival order, each within its Timeout.
  int64_t Workers = 16;
  // Plain TCP unless enabled.
  TlsConfig Tls;

  int64_t LimitBytes() const { return Limit * 1048576; }
};

struct DriverConfig {
  std::string ID;
  std::string Name;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;

  // host:port, with an IPv6 host in brackets.
  std::string Address() const;
};

// The operations listener: /metrics, /healthz and /readyz. Off by default, like the diagnostic
// listener, so that the process opens no port the operator did not ask for.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;  // empty: every interface, so that a scraper or a probe from outside reaches it
  int64_t Port = kDefaultMetricsPort;
};

class Config {
 public:
  std::string ServiceID;
  std::string Project = "default";
  DriverConfig Driver;
  GrpcConfig DriverGrpc;
  log::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;

  Config() = default;
  Config(const Config& other);
  Config& operator=(const Config& other);

  // The group id is the one setting that changes at run time (a start request may carry a new
  // one) while every task reads it for its log context.
  std::string GroupID() const;
  void SetGroupID(std::string group);

  // The record with its field names, passwords masked.
  GoValue ToGoValue() const;

 private:
  mutable std::mutex group_mu_;
  std::string group_id_;
};

// The one settings record of the process.
Config& ProcessConfig();
// The settings store it was filled from; later readers take "server.port", "etcd", "grpcClient".
Settings& ProcessSettings();

// Registers the built-in defaults.
void SetDefaults(Settings& settings);
// Fills `cfg` from the store with weak typing.
Status FillConfig(const Settings& settings, Config& cfg);

// Outcome of process initialisation: exit code and the text to put on standard error.
struct InitFailure {
  int exit_code;
  std::string message;    // written as is (flag errors with usage)
  bool dated = false;     // true: written as a console line with the date-and-time prefix
};

// Parses the flags, reads the configuration file and the environment, fills ProcessConfig().
std::expected<void, InitFailure> InitProcessSettings(const std::vector<std::string>& args,
                                                     const std::string& program);

}  // namespace tsd::sdk
