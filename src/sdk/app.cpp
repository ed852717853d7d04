#include "sdk/app.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/metric_families.h"
#include "common/thread_annotations.h"
#include "log/log.h"
#include "mq/mq.h"
#include "sdk/link.h"
#include "sdk/metrics_server.h"
#include "sdk/points.h"
#include "sdk/pprof.h"
#include "sdk/readiness.h"

namespace tsd::sdk {
namespace {

// The clean-up functions the entry registers (the API client's), run after the transport is
// released.
struct Cleanups {
  Mutex mu;
  std::vector<std::function<void()>> list GUARDED_BY(mu);
};
Cleanups& ShutdownCleanupList() {
  static Cleanups c;
  return c;
}
std::vector<std::function<void()>> ShutdownCleanups() {
  Cleanups& c = ShutdownCleanupList();
  MutexLock lock(c.mu);
  return c.list;
}

// The stop's one line about the transport: what the drain delivered and what it had to drop.
void LogDrain(const log::Logger& logger, const mq::DrainReport& r, Duration allowed) {
  std::string why;
  if (r.interrupted) {
    why = ", ended early by a second signal";
  } else if (r.dropped > 0) {
    why = ", the broker did not take them in time";
  }
  const auto text = fmt::format(
      "stop: the message queue delivered {} messages and dropped {} in {}ms (mq.closeTimeout "
      "{}){}",
      r.delivered, r.dropped, r.took.count(), FormatDuration(allowed), why);
  if (r.dropped > 0) {
    logger.Warnf("{}", text);
  } else {
    logger.Infof("{}", text);
  }
}

// Follows the broker connection for the readiness endpoint. The transport reports every
// reconnection and every loss, whatever the broker kind.
class BrokerReadiness final : public mq::Callback {
 public:
  explicit BrokerReadiness(Readiness& r) : r_(r) {}
  Status Connect(mq::MQ&) override {
    r_.SetBrokerConnected(true);
    return Ok();
  }
  Status Lost(mq::MQ&) override {
    r_.SetBrokerConnected(false);
    return Ok();
  }

 private:
  Readiness& r_;
};

class app final : public App {
 public:
  app(Config& cfg, mq::Connection transport)
      : cfg_(cfg),
        transport_(std::move(transport)),
        publisher_(Publisher::Options{
            .project = cfg.Project,
            .timeout = cfg.MQ.Timeout,
            .mq = transport_.mq,
            .tables = tables_,
            .values = nullptr,
            .group = [&cfg] { return cfg.GroupID(); },
            .metrics = metrics::ForTransport(cfg.MQ.Type),
        }) {
    // The transport connected before it was handed over, and its callbacks only report what
    // happens from now on: the first connection is taken as reported.
    ProcessReadiness().SetBrokerConnected(true);
    transport_.mq->Callback(std::make_shared<BrokerReadiness>(ProcessReadiness()));
  }

  std::string GetProjectId() const override { return cfg_.Project; }

  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                    Json& dest) override {
    if (!cli_) return Fail("驱动管理连接未建立");
    return cli_->FindDevice(ctx, table, id, dest);
  }
  Status RunLog(const Context& ctx, const Log& l) override {
    if (!cli_) return Fail("驱动管理连接未建立");
    return cli_->RunLog(ctx, l);
  }
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const std::map<std::string, Value>& data) override {
    if (!cli_) return Fail("驱动管理连接未建立");
    return cli_->UpdateTableData(ctx, table, id, data);
  }
  Status WriteEvent(const Context& ctx, const Event& e) override {
    if (!cli_) return Fail("驱动管理连接未建立");
    return cli_->WriteEvent(ctx, e);
  }

  Status WritePoints(const Context& ctx, const Point& p) override {
    return publisher_.WritePoints(ctx, p);
  }
  Status WriteWarning(const Context& ctx, const Warn& w) override {
    return publisher_.WriteWarning(ctx, w);
  }
  Status WriteWarningRecovery(const Context& ctx, const std::string& table,
                              const std::string& device, const WarnRecovery& r) override {
    return publisher_.WriteWarningRecovery(ctx, table, device, r);
  }

  void LogDebug(const std::string& table, const std::string& device, const Value& m) override {
    publisher_.LogDebug(table, device, m);
  }
  void LogError(const std::string& table, const std::string& device, const Value& m) override {
    publisher_.LogError(table, device, m);
  }
  void LogInfo(const std::string& table, const std::string& device, const Value& m) override {
    publisher_.LogInfo(table, device, m);
  }
  void LogWarn(const std::string& table, const std::string& device, const Value& m) override {
    publisher_.LogWarn(table, device, m);
  }

  [[noreturn]] void Start(Driver& driver) override {
    // The link runs in the background from here on; the driver manager starts the driver.
    cli_ = std::make_unique<Client>(cfg_, tables_);
    cli_->Start(*this, driver);
    const int sig = WaitForStopSignal();
    // The order is fixed: the devices' side first (no more reading, the connection scripts'
    // clean-up), then the link, then the transport delivers what it accepted, then the clients
    // the entry built. A driver that fails to stop does not hold the rest up.
    const auto logger = log::WithContext(Context::Background());
    const Duration allowed = std::max(cfg_.MQ.CloseTimeout, mq::kMinCloseTimeout);
    logger.Infof(
        "stop: {}; the devices' side stops, then the message queue has up to {} to "
        "deliver what it holds",
        SignalName(sig), FormatDuration(allowed));
    // An operator who cannot wait sends the signal again: the drain ends at once, and its line
    // still says what was dropped.
    auto [stopping, endDrain] = Context::Background().WithCancel();
    std::thread([endDrain, logger] {
      const int again = WaitForStopSignal();
      logger.Warnf("stop: {} again; the message queue stops delivering now", SignalName(again));
      endDrain();
    }).detach();
    // Publishers that would wait for room in a full send queue are let through, so the devices'
    // side stops without waiting for a slow broker; the drain sends what they published.
    if (transport_.stopping) transport_.stopping();
    if (auto st = driver.Stop(Context::Background(), *this); !st) {
      logger.Warnf("驱动停止: {}", st.error());
    }
    cli_->Stop();
    if (transport_.drain) {
      auto [ctx, release] = stopping.WithTimeout(allowed);
      LogDrain(logger, transport_.drain(ctx), allowed);
      release();
    } else if (transport_.clean) {
      transport_.clean();
    }
    for (const auto& fn : ShutdownCleanups()) {
      if (fn) fn();
    }
    logger.Debugf("关闭服务: 信号={}", SignalName(sig));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }

 private:
  static int WaitForStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }

  Config& cfg_;
  mq::Connection transport_;
  // The link's table caches, made before the link so that the publishing services can hold them.
  std::shared_ptr<LinkTableCache> tables_ = std::make_shared<LinkTableCache>();
  Publisher publisher_;
  std::unique_ptr<Client> cli_;
};

}  // namespace

void AddShutdownCleanup(std::function<void()> fn) {
  Cleanups& c = ShutdownCleanupList();
  MutexLock lock(c.mu);
  c.list.push_back(std::move(fn));
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signal);
  }
}

std::expected<std::unique_ptr<App>, AppFailure> NewApp(Config& cfg) {
  if (cfg.ServiceID.empty()) return std::unexpected(AppFailure{2, "服务id不能为空"});
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty())
    return std::unexpected(AppFailure{2, "驱动id或name不能为空"});

  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  log::InitLogger(cfg.Log);
  // Through a context so that the record names the service and project like every other.
  const auto logger = log::WithContext(Context::Background());
  if (logger.IsLevelEnabled(5)) logger.Debugf("配置: {}", PlusV(cfg.ToGoValue()));

  if (cfg.MQ.CloseTimeout < mq::kMinCloseTimeout) {
    logger.Warnf("mq.closeTimeout {} raised to {}: the message queue always gets that long at stop",
                 FormatDuration(cfg.MQ.CloseTimeout), FormatDuration(mq::kMinCloseTimeout));
  }
  auto transport = mq::NewMQ(cfg.MQ);
  if (!transport) {
    return std::unexpected(AppFailure{2, fmt::format("初始化消息队列错误,{}", transport.error())});
  }
  auto application = std::make_unique<app>(cfg, std::move(*transport));

  if (cfg.Pprof.Enable) StartPprof(cfg.Pprof.Address());
  metrics::SetBuildInfo(kVersion);
  if (cfg.Metrics.Enable) StartMetrics(cfg.Metrics.Host, cfg.Metrics.Port);
  return application;
}

}  // namespace tsd::sdk
