// The driver object the SDK hosts: started with an instance configuration by the driver manager,
// any number of times and without a stop in between, and stopped once at shutdown.
//
// Each start replaces everything the previous one built: it stops the running server, decodes and
// checks the configuration, compiles the scripts, makes a new run context and a new server. The
// run context and the server are replaced as one pair, so no call sees half of an update.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "driver/engine_options.h"
#include "driver/instance_config.h"
#include "script/program.h"
#include "sdk/driver.h"

namespace tsd::platform {
class Client;
}
namespace tsd::script {
class ManagedContext;
}

namespace tsd::driver {

// The TCP server of one start, seen from the driver: it is started once, stopped once, and routes
// the platform's commands to the connection that serves a device.
class Server {
 public:
  virtual ~Server() = default;
  // Waits out the start delay (ended early by the run context) and listens.
  virtual Status start(int64_t port, int64_t delayMs, int64_t bufferSize) = 0;
  virtual void stop(const Context& ctx) = 0;
  virtual Status sendCommand(const Context& ctx, const std::string& serialNo,
                             const std::string& table, const std::string& device,
                             const Command& cmd) = 0;
};

// What one start hands to the server it builds.
struct ServerParts {
  Context runCtx;
  std::shared_ptr<script::ManagedContext> managedContext;
  std::vector<Model> tables;  // merged, only tables with devices: the device registry's content
  std::shared_ptr<platform::Client> apiClient;
  sdk::App* app = nullptr;
  script::Scripts scripts;
  std::vector<TimerConfig> timers;
  EngineOptions engine = EngineOptions::Defaults();  // how the server's connections are served
};
using ServerFactory = std::function<Result<std::shared_ptr<Server>>(ServerParts parts)>;

class TcpServerDriver final : public sdk::Driver {
 public:
  // Without a factory a start builds no server: it waits out its delay and succeeds, and commands
  // are refused as for a driver that is not running.
  TcpServerDriver(std::shared_ptr<platform::Client> apiClient, int64_t port,
                  ServerFactory factory = nullptr);

  Result<Json> BatchRun(const Context& ctx, sdk::App& app, const sdk::BatchCommand& cmd) override;
  Result<Json> Debug(const Context& ctx, sdk::App& app, const std::string& data) override;
  Result<Json> HttpProxy(const Context& ctx, sdk::App& app, const std::string& type,
                         const std::map<std::string, std::vector<std::string>>& headers,
                         const std::string& body) override;
  Result<Json> Run(const Context& ctx, sdk::App& app, const sdk::Command& cmd) override;
  Result<std::string> Schema(const Context& ctx, sdk::App& app) override;
  Status Start(const Context& ctx, sdk::App& app, const std::string& config) override;
  Status Stop(const Context& ctx, sdk::App& app) override;
  Result<Json> WriteTag(const Context& ctx, sdk::App& app, const sdk::Command& cmd) override;

  int64_t port() const { return port_; }

 private:
  // Lets start calls through one at a time, in the order they arrived.
  class ArrivalOrder {
   public:
    uint64_t Enter();
    void Leave();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
  };

  Status start(const Context& ctx, sdk::App& app, const std::string& config);
  std::pair<Context, std::shared_ptr<Server>> current();

  ArrivalOrder startOrder_;
  std::mutex mu_;  // guards ctx_/cancel_/server_, which are replaced together
  Context ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<platform::Client> apiClient_;
  int64_t port_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<script::ManagedContext> managedContext_;
  ServerFactory factory_;
};

std::unique_ptr<TcpServerDriver> NewTcpServer(std::shared_ptr<platform::Client> apiClient,
                                              int64_t port);

// Waits `delayMs` milliseconds before a server listens; returns false (after logging why) when
// `serverCtx` ends first. No wait for 0 or less.
bool waitStartDelay(const Context& serverCtx, int64_t delayMs);

}  // namespace tsd::driver
