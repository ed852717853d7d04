// The application object that hosts the driver: built once by NewApp, started once by Start.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "sdk/config.h"
#include "sdk/driver.h"
#include "sdk/entity.h"

namespace tsd::sdk {

class App {
 public:
  virtual ~App() = default;
  // Looks a device record up through the driver manager and decodes it into `dest`.
  virtual Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                            Json& dest) = 0;
  virtual std::string GetProjectId() const = 0;
  // Driver log lines for the platform's log view of one device; they never fail visibly.
  virtual void LogDebug(const std::string& table, const std::string& device, const Value& message) = 0;
  virtual void LogError(const std::string& table, const std::string& device, const Value& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& device, const Value& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& device, const Value& message) = 0;
  // A command's run-log entry, under its serial number.
  virtual Status RunLog(const Context& ctx, const Log& l) = 0;
  // Hosts the driver until SIGINT or SIGTERM, then shuts down and ends the process (status 0).
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                                 const std::map<std::string, Value>& data) = 0;
  virtual Status WriteEvent(const Context& ctx, const Event& e) = 0;
  // Converts every value by its tag's rules and publishes one message for the device.
  virtual Status WritePoints(const Context& ctx, const Point& p) = 0;
  virtual Status WriteWarning(const Context& ctx, const Warn& w) = 0;
  virtual Status WriteWarningRecovery(const Context& ctx, const std::string& table,
                                      const std::string& device, const WarnRecovery& r) = 0;
};

// Why NewApp refused to build the application; the process ends with `exit_code` after writing
// `message` to standard error.
struct AppFailure {
  int exit_code;
  std::string message;
};

// Checks the settings, initialises logging, builds the transport and the optional diagnostic
// listener. The settings record must outlive the application.
std::expected<std::unique_ptr<App>, AppFailure> NewApp(Config& cfg);

// Blocks SIGINT and SIGTERM in the calling thread (and in every thread it starts afterwards) so
// that Start can wait for them. Call first thing in main.
void BlockStopSignals();

// Registers a clean-up function that Start's shutdown runs after the transport is released.
void AddShutdownCleanup(std::function<void()> fn);

// Name of a stop signal as the shutdown line prints it ("interrupt", "terminated").
std::string SignalName(int signal);

}  // namespace tsd::sdk
