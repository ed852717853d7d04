/*
 * Turns an instance configuration into a running server and hands commands to it. Start calls take
 * turns through a ticket queue; each one ends the previous server, checks the configuration,
 * compiles the scripts and publishes a fresh run context before it builds and starts a server
 * through the factory. Commands copy the context and server as a pair under mu_ and work on the
 * copies without the lock. Stop does not queue behind the starts, so it can end one that is still
 * waiting out its delay.
 */
#include "driver/tcp_server_driver.h"

#include <chrono>
#include <exception>

#include "common/clock.h"
#include "common/gofmt.h"
#include "common/secrets.h"
#include "common/strings.h"
#include "driver/logging.h"
#include "driver/schema.h"
#include "driver/tcp_server.h"
#include "log/log.h"
#include "script/context/managed_context.h"
#include "script/program.h"
#include "sdk/app.h"
#include "sdk/entity.h"

namespace tsd::driver {
namespace {

constexpr std::string_view kNotRunning = "驱动未启动或已停止, 请重启驱动";
constexpr int64_t kDefaultBufferSize = 4096;

sdk::Log FailureLog(const std::string& serialNo, const std::string& desc) {
  return sdk::Log{serialNo, "Failure", UnixMillis(), desc};
}

}  // namespace

// Tickets are handed out under the lock, so they follow arrival order. Three callers get 0, 1 and
// 2; with serving_ at 0 only the first passes, and each Leave admits the next number. Every Enter
// needs exactly one Leave, or all later callers wait forever.
uint64_t TcpServerDriver::ArrivalOrder::Enter() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
  return ticket;
}

void TcpServerDriver::ArrivalOrder::Leave() {
  std::lock_guard lock(mu_);
  ++serving_;
  // All waiters share one condition variable but wait for different tickets. Waking just one could
  // pick the wrong ticket, which would sleep again while the right one is never woken.
  cv_.notify_all();
}

TcpServerDriver::TcpServerDriver(std::shared_ptr<platform::Client> apiClient, int64_t port,
                                 ServerFactory factory)
    : apiClient_(std::move(apiClient)),
      port_(port),
      // Created once with the driver object, so what scripts keep in shared contexts survives
      // every stop and restart by the platform.
      managedContext_(std::make_shared<script::ManagedContext>()),
      factory_(std::move(factory)) {}

std::unique_ptr<TcpServerDriver> NewTcpServer(std::shared_ptr<platform::Client> apiClient,
                                              int64_t port) {
  return std::make_unique<TcpServerDriver>(
      std::move(apiClient), port, [](ServerParts parts) -> Result<std::shared_ptr<Server>> {
        auto server = newTcpServer(std::move(parts));
        if (!server) return std::unexpected(server.error());
        // The move converts the concrete pointer to the interface pointer and keeps the same
        // ownership; a creation error is passed on unchanged above.
        return std::shared_ptr<Server>(std::move(*server));
      });
}

bool waitStartDelay(const Context& serverCtx, int64_t delayMs) {
  if (delayMs <= 0) return true;
  log::InfoContext(serverCtx, "启动服务: 启动延时 {}ms", delayMs);
  // A true result means the context ended during the wait, so the caller must not go on to listen.
  if (serverCtx.WaitFor(std::chrono::milliseconds(delayMs))) {
    log::InfoContext(serverCtx, "启动服务: 延迟启动中, 但接收到退出信号, 结束启动");
    return false;
  }
  return true;
}

Result<Json> TcpServerDriver::BatchRun(const Context&, sdk::App&, const sdk::BatchCommand&) {
  return Fail("不支持批量写入指令");
}

Result<Json> TcpServerDriver::Debug(const Context&, sdk::App&, const std::string&) {
  return Fail("不支持 debug");
}

Result<Json> TcpServerDriver::HttpProxy(const Context&, sdk::App&, const std::string&,
                                        const std::map<std::string, std::vector<std::string>>&,
                                        const std::string&) {
  return Fail("不支持 http 代理");
}

Result<Json> TcpServerDriver::WriteTag(const Context&, sdk::App&, const sdk::Command&) {
  return Fail("不支持数据点写入");
}

Result<std::string> TcpServerDriver::Schema(const Context&, sdk::App&) { return SchemaDocument(); }

// The copied pointer keeps the server object alive for a command in progress, even if Stop takes
// the member away meanwhile.
std::pair<Context, std::shared_ptr<Server>> TcpServerDriver::current() {
  std::lock_guard lock(mu_);
  return {ctx_, server_};
}

Status TcpServerDriver::Start(const Context& ctx, sdk::App& app, const std::string& config) {
  startOrder_.Enter();
  // The guard gives up the turn on every way out, including an exception. The turn is held through
  // the start delay as well, so a later start waits until this one has returned.
  struct Leave {
    ArrivalOrder& order;
    ~Leave() { order.Leave(); }
  } leave{startOrder_};
  return start(ctx, app, config);
}

Status TcpServerDriver::start(const Context& ctx, sdk::App& app, const std::string& config) {
  const auto logger = log::WithContext(ctx);
  // The configuration carries the instance's device and table settings, passwords among them.
  const std::string shown = MaskSecretsInJsonText(config);
  logger.Infof("启动驱动: {}", shown);

  // Whatever the new configuration turns out to be, the old one stops serving.
  (void)Stop(ctx, app);

  // The old server is already gone here. A failure from this point until the new server is stored
  // leaves server_ null, and commands are refused with kNotRunning until a later start gets
  // further.
  auto inst = DecodeDriverInstance(config);
  if (!inst) {
    logger.Errorf("启动驱动: 解析配置失败, config = {}, {}", shown, inst.error());
    return FailWrap("解析配置失败", inst.error());
  }
  // This refers into inst, which must stay alive to the end of the method. The loop further down
  // moves out only the models, so the settings stay valid.
  const InstanceSettings& settings = inst->Config.Settings;
  // A script made only of whitespace counts as missing, and is reported by its role before
  // anything is compiled.
  if (TrimSpace(settings.SplitScript).empty()) return Fail("解析实例配置失败, 拆包处理脚本不能为空");
  if (TrimSpace(settings.ParseScript).empty()) return Fail("解析实例配置失败, 数据处理脚本不能为空");
  if (TrimSpace(settings.ConnectionScript).empty())
    return Fail("解析实例配置失败, 连接处理脚本不能为空");
  if (TrimSpace(settings.CommandScript).empty()) return Fail("解析实例配置失败, 指令处理脚本不能为空");

  if (inst->Models.empty()) {
    logger.Warnf("启动驱动: 驱动关联的表列表为空, 请检查表的驱动实例配置是否正确");
  }

  // The initialiser is positional: parse, split, command, connection. That differs from the order
  // of the checks above.
  auto scripts = script::CompileScripts(script::ScriptSources{
      settings.ParseScript, settings.SplitScript, settings.CommandScript, settings.ConnectionScript});
  if (!scripts) {
    logger.Errorf("启动驱动: 解析脚本内容失败, {}", scripts.error());
    return FailWrap("解析脚本内容失败", scripts.error());
  }

  // The run context belongs to this start, not to the request: it outlives the request and ends
  // only with the next stop.
  auto [runCtx, cancel] = Context::Background().WithCancel();
  {
    // Published before the server is built and before any delay, so a Stop that arrives meanwhile
    // finds a cancel function to call.
    std::lock_guard lock(mu_);
    ctx_ = runCtx;
    cancel_ = cancel;
  }

  ServerParts parts;
  parts.runCtx = runCtx;
  parts.managedContext = managedContext_;
  parts.apiClient = apiClient_;
  parts.app = &app;
  parts.scripts = std::move(*scripts);
  parts.timers = settings.Timers;
  // Each model with devices is moved out, so inst->Models must not be read after this loop. A
  // table without devices is logged and left out, and does not fail the start.
  for (auto& model : inst->Models) {
    if (model.Devices.empty()) {
      logger.Warnf("启动驱动: 设备表={}. 设备表中没有任何设备", model.Id);
      continue;
    }
    parts.tables.push_back(mergeConfig(std::move(model)));
  }

  std::shared_ptr<Server> server;
  if (factory_) {
    auto built = factory_(std::move(parts));
    if (!built) {
      logger.Errorf("启动驱动: 创建 tcp server 失败, {}", built.error());
      return FailWrap("创建 tcp server 失败", built.error());
    }
    server = std::move(*built);
    // Stored before start is called, because start can block for the whole delay and Stop must be
    // able to reach the server during it. The local pointer keeps the object alive until start
    // returns.
    std::lock_guard lock(mu_);
    server_ = server;
  }

  logger.Infof("启动驱动: 已启动, listening on :{}", port_);

  // Zero and negative sizes select the default: 0 or -1 gives 4096, while 1024 is kept.
  const int64_t bufferSize = settings.BufferSize <= 0 ? kDefaultBufferSize : settings.BufferSize;
  if (server) {
    if (auto st = server->start(port_, settings.DelayStart, bufferSize); !st) {
      logger.Errorf("启动驱动: 启动 tcp server 失败, {}", st.error());
      return FailWrap("启动 tcp server 失败", st.error());
    }
  } else {
    // No server to wait in: the start still honours its delay, and a stop still ends it.
    waitStartDelay(log::NewModuleContext(runCtx, std::string(kModuleServer)), settings.DelayStart);
  }
  return Ok();
}

Status TcpServerDriver::Stop(const Context& ctx, sdk::App&) {
  std::shared_ptr<Server> server;
  Context::CancelFunc cancel;
  {
    // Ownership is taken under the lock and used after it is released, so a slow server stop does
    // not block commands reading the pair. A second Stop finds both members empty and does
    // nothing.
    std::lock_guard lock(mu_);
    server = std::move(server_);
    server_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  // The server stops before the run context is cancelled, so its own shutdown is not started by
  // that cancellation.
  if (server) server->stop(ctx);
  // Also a run context without a server (a start that failed to build one, or one still waiting
  // out its delay) ends here, so nothing of an old start keeps running.
  if (cancel) cancel();
  return Ok();
}

Result<Json> TcpServerDriver::Run(const Context& ctx, sdk::App& app, const sdk::Command& req) {
  const Context tctx = log::NewTableContext(ctx, req.Table);
  const auto logger = log::WithContext(tctx);
  try {
    auto cmd = DecodeCommand(req.Command);
    if (!cmd) return FailWrap("解析指令配置失败, 指令配置不是个有效的对象", cmd.error());
    logger.Infof("执行指令: 设备表={},设备={},serialNo={}. {}", req.Table, req.Id, req.SerialNo,
                 PlusV(ToGoValue(*cmd)));

    // Both come from one start, so a failure of this server is reported under the context that
    // belongs to it.
    auto [runCtx, server] = current();
    if (!server) {
      const std::string reason(kNotRunning);
      logger.Warnf("执行指令: 设备表={},设备={},serialNo={}. {}", req.Table, req.Id, req.SerialNo,
                   reason);
      app.LogError(req.Table, req.Id, sdk::Value(reason));
      // There is no live run context to report under (none before the first start, a cancelled
      // one after a stop); the report gets a context of its own, bounded by the request.
      Context report = Context::Background();
      Context::CancelFunc release;
      // Only the request's deadline is carried over, not its cancellation. Without a deadline the
      // report is unbounded and release stays empty, hence the check before it is called.
      if (auto d = ctx.Deadline()) std::tie(report, release) = report.WithDeadline(*d);
      if (auto st = app.RunLog(report, FailureLog(req.SerialNo, reason)); !st) {
        logger.Errorf("执行指令: 设备表={},设备={},serialNo={}. 上报指令运行结果 '{}' 失败, {}",
                      req.Table, req.Id, req.SerialNo, reason, st.error());
      }
      if (release) release();
      return Fail(reason);
    }

    if (auto st = server->sendCommand(tctx, req.SerialNo, req.Table, req.Id, *cmd); !st) {
      logger.Errorf("执行指令: 设备表={},设备={},serialNo={}. 指令执行失败, {}", req.Table, req.Id,
                    req.SerialNo, st.error());
      // A report that fails is only logged; the caller still receives the error of the command
      // itself.
      if (auto rs = app.RunLog(runCtx, FailureLog(req.SerialNo, st.error().Text())); !rs) {
        logger.Errorf("执行指令: 设备表={},设备={},serialNo={}. 上报指令运行结果失败, {}",
                      req.Table, req.Id, req.SerialNo, rs.error());
      }
      app.LogError(req.Table, req.Id, sdk::Value(st.error().Text()));
      return Fail(st.error());
    }
    return Json();
  } catch (...) {
    // Exceptions end here and become an error result, so none of them reaches the caller of Run.
    return Fail("执行指令失败, " + DescribeException(std::current_exception()));
  }
}

}  // namespace tsd::driver
