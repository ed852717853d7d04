#include "driver/timers.h"

#include "common/strings.h"
#include "driver/client_object.h"
#include "driver/logging.h"
#include "driver/tcp_client.h"
#include "log/log.h"
#include "script/engine/engine_lock.h"
#include "script/engine/jsc.h"

namespace tsd::driver {

Timers::~Timers() { stop(); }

Result<std::unique_ptr<Timers>> Timers::newTimers(std::shared_ptr<const ClientContext> ctx,
                                                  const std::vector<TimerConfig>& timers) {
  std::unique_ptr<Timers> out(new Timers());
  if (timers.empty()) return out;
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleTimer))});
  for (size_t i = 0; i < timers.size(); ++i) {
    const TimerConfig& t = timers[i];
    if (!t.Enabled) {
      logger.Infof("创建服务器: 定时器 {} 未启用", i);
      continue;
    }
    const std::string source(TrimSpace(t.Script));
    if (source.empty()) {
      logger.Warnf("创建服务器: 定时器 {} 未配置脚本, 不启动", i);
      continue;
    }
    auto program = script::CompileProgram(fmt::format("timer_{}", i), source);
    if (!program) {
      logger.Errorf("创建服务器: 解析定时器 {} 脚本失败, {}", i, program.error());
      return Fail(fmt::format("创建服务器: 定时器 {} 脚本编译失败, {}", i, program.error().Text()));
    }
    // Each timer has a client context of its own, made of the same services.
    auto timerCtx = NewClientContext(ctx->ctx, ctx->modelCtx, ctx->deviceMgr, ctx->app, ctx->apiClient);
    auto vm = script::NewScriptVM(NewScriptHost(timerCtx), script::kModuleTimer, *program,
                                  script::TimerOptions());
    if (!vm) {
      logger.Errorf("创建服务器: 创建定时器 {} 的脚本执行器失败, {}", i, vm.error());
      return Fail(fmt::format("创建服务器: 定时器 {} 的脚本执行器失败, {}", i, vm.error().Text()));
    }
    out->timers_.push_back(Timer{i, t, *vm});
  }
  return out;
}

bool Timers::usable() const { return !timers_.empty(); }

void Timers::startTimers(const Context& serverCtx, WithClients withClients) {
  if (timers_.empty()) return;
  withClients_ = std::move(withClients);
  const Context lctx = log::NewModuleContext(serverCtx, std::string(kModuleTimer));
  std::lock_guard lock(mu_);
  if (stopping_) return;
  for (size_t k = 0; k < timers_.size(); ++k) {
    const Timer& t = timers_[k];
    log::InfoContext(lctx, "启动定时器: 创建定时器 {}, 执行周期 {}", t.index, t.config.Cron);
    auto schedule = ParseCron(t.config.Cron);
    if (!schedule) {
      log::ErrorContext(lctx, "启动定时器: 创建定时器 {} 任务失败, {}", t.index, schedule.error());
      continue;
    }
    threads_.emplace_back([this, k, schedule = *schedule] {
      std::unique_lock l(mu_);
      for (;;) {
        const auto next = schedule->Next(CronClock::now());
        if (next == CronClock::time_point{}) return;
        if (cv_.wait_until(l, next, [&] { return stopping_; })) return;
        l.unlock();
        runOnce(k);
        l.lock();
        if (stopping_) return;
      }
    });
  }
}

void Timers::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Timers::runOnce(size_t k) {
  const Timer& t = timers_[k];
  const auto logger = NewLogger({WithModule(std::string(kModuleTimer))});
  if (!withClients_) return;
  withClients_([&](const std::vector<std::shared_ptr<TcpClient>>& clients) {
    if (clients.empty()) {
      logger.Debugf("执行定时器: 执行定时器 {}, 当前无客户端连接, 不执行脚本", t.index);
      return;
    }
    script::ScriptVM& vm = *t.vm;
    const script::EngineLock lock(vm.runtime());
    std::vector<script::Value> objects;
    for (const auto& c : clients) {
      auto obj = newJsClient(vm, c);
      if (!obj) {
        logger.Errorf("执行定时器: 执行定时器 {} 失败, 创建客户端 '{}' 脚本对象失败, {}", t.index,
                      c->remoteAddr(), obj.error());
        continue;
      }
      objects.push_back(std::move(*obj));
    }
    if (objects.empty()) return;
    (void)vm.Set("client", script::Arg(objects.back()));
    std::vector<JSValueRef> refs;
    refs.reserve(objects.size());
    for (const auto& o : objects) refs.push_back(o.ref());
    JSObjectRef array = JSObjectMakeArray(vm.ctx(), refs.size(), refs.data(), nullptr);
    script::Value list(vm.runtime_ptr(), array);
    if (auto r = vm.Call({script::Arg(list)}); !r) {
      logger.Errorf("执行定时器: 执行定时器 {} 失败, {}", t.index, r.error());
    }
  });
}

}  // namespace tsd::driver
