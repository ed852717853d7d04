/*
 * Runs the configured cron scripts against the connections open at that moment. Each timer goes
 * round a cycle: schedule arms a wait on the timer's strand, fire posts the run to the timer's
 * lane, and the end of the run posts schedule again. The strand protects the wait and the due
 * time, while mu_ protects the stop flag and the count of runs. Stopping only breaks the cycle;
 * the destructor is what waits for runs to end.
 */
#include "driver/timers.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>

#include "common/metric_families.h"
#include "common/strings.h"
#include "driver/client_object.h"
#include "driver/engine.h"
#include "driver/logging.h"
#include "driver/tcp_client.h"
#include "log/log.h"
#include "script/engine/engine_lock.h"
#include "script/engine/jsc.h"

namespace tsd::driver {

namespace asio = boost::asio;

// The schedule, strand and timer stay null until startTimers sets them, and for good when the cron
// expression does not parse.
struct Timers::Timer {
  size_t index = 0;
  TimerConfig config;
  std::shared_ptr<GroupLease> group;
  std::shared_ptr<script::ScriptVM> vm;
  std::shared_ptr<const Schedule> schedule;
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> strand;
  std::unique_ptr<asio::system_timer> timer;  // on the strand
  CronClock::time_point due{};                 // on the strand: the activation set last
};

Timers::~Timers() {
  stop();
  // Runs hold this object: the owner stops the engine (which runs what is posted) first.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

Result<std::unique_ptr<Timers>> Timers::newTimers(std::shared_ptr<const ClientContext> ctx,
                                                  const std::vector<TimerConfig>& timers,
                                                  std::shared_ptr<Engine> engine) {
  std::unique_ptr<Timers> out(new Timers());
  out->engine_ = engine;
  // No timers is not an error: the caller gets an object that is not usable and whose start does
  // nothing.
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
      // A script that does not compile fails the whole creation, unlike a disabled or empty timer,
      // which is just skipped.
      return Fail(fmt::format("创建服务器: 定时器 {} 脚本编译失败, {}", i, program.error().Text()));
    }
    // Each timer has a client context of its own, made of the same services, and a group of its
    // own: its runs never wait for a connection's scripts, nor they for it.
    auto timerCtx = NewClientContext(ctx->ctx, ctx->modelCtx, ctx->deviceMgr, ctx->app, ctx->apiClient);
    auto lease = engine->OwnGroup();
    auto vm = script::NewScriptVM(NewScriptHost(timerCtx), script::kModuleTimer, *program,
                                  script::TimerOptions(), lease->group());
    if (!vm) {
      logger.Errorf("创建服务器: 创建定时器 {} 的脚本执行器失败, {}", i, vm.error());
      return Fail(fmt::format("创建服务器: 定时器 {} 的脚本执行器失败, {}", i, vm.error().Text()));
    }
    auto timer = std::make_unique<Timer>();
    // The index is the position in the configuration, not in timers_. With timer 1 of 0, 1 and 2
    // disabled, timers_ holds indexes 0 and 2, so runOnce has to search by index.
    timer->index = i;
    timer->config = t;
    timer->group = std::move(lease);
    timer->vm = *vm;
    out->timers_.push_back(std::move(timer));
  }
  return out;
}

bool Timers::usable() const { return !timers_.empty(); }

void Timers::startTimers(const Context& serverCtx, Snapshot clients) {
  if (timers_.empty()) return;
  const Context lctx = log::NewModuleContext(serverCtx, std::string(kModuleTimer));
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Set before the first schedule is posted, so a run can read it without taking the lock.
  clients_ = std::move(clients);
  for (auto& t : timers_) {
    log::InfoContext(lctx, "启动定时器: 创建定时器 {}, 执行周期 {}", t->index, t->config.Cron);
    // A bad cron expression disables only its own timer; the others still start.
    auto parsed = ParseCron(t->config.Cron);
    if (!parsed) {
      log::ErrorContext(lctx, "启动定时器: 创建定时器 {} 任务失败, {}", t->index, parsed.error());
      continue;
    }
    t->schedule = *parsed;
    t->strand = std::make_unique<asio::strand<asio::io_context::executor_type>>(asio::make_strand(engine_->io()));
    t->timer = std::make_unique<asio::system_timer>(*t->strand);
    Timer* raw = t.get();
    // Even the first arming goes through the strand, so due and the asio timer are never touched
    // by two threads at once.
    asio::post(*t->strand, [this, raw] { schedule(*raw); });
  }
}

// On the timer's strand.
void Timers::schedule(Timer& t) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  const auto now = CronClock::now();
  // A default due time means the timer has not been armed yet, so there is nothing to count.
  if (t.due != CronClock::time_point{}) {
    // The next activation is set only when a run has ended, so runs of one timer never overlap:
    // the activations that came due while the last run was going are skipped. Counted here.
    uint64_t skipped = 0;
    // With a run each minute, due at 10:00:00 and ended at 10:02:30, this counts 10:01 and 10:02
    // as skipped. The limit bounds the loop when the gap is very long.
    for (auto n = t.schedule->Next(t.due); n != CronClock::time_point{} && n <= now && skipped < 100000;
         n = t.schedule->Next(n)) {
      ++skipped;
    }
    if (skipped > 0) metrics::Families().timer_overlaps_skipped.Inc(skipped);
  }
  // Computed from now and not from the last due time, so missed activations are not caught up: the
  // example continues at 10:03.
  const auto next = t.schedule->Next(now);
  t.due = next;
  // The schedule has no further activation, so the timer is not armed again.
  if (next == CronClock::time_point{}) return;
  t.timer->expires_at(next);
  t.timer->async_wait(asio::bind_executor(*t.strand, [this, &t](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error code and must not start a run.
    if (!ec) fire(t);
  }));
}

// On the timer's strand: the run goes to the timer's lane; the next activation is set when it ends.
void Timers::fire(Timer& t) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Counted in the same locked step as the stop check and before the post, so the destructor
    // cannot see zero while a run is on its way.
    ++running_;
  }
  const bool posted = engine_->pool().Post(t.group->lane(), [this, &t] {
    runOnce(t.index);
    // Held through the notify and the new post, so a waiting destructor cannot go on while this
    // run still uses the object.
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
    if (!stopping_) asio::post(*t.strand, [this, &t] { schedule(t); });
  });
  if (posted) {
    metrics::Families().timer_ticks.Inc();
  } else {
    // The pool refused the run, so its count is taken back here. Nothing schedules the timer
    // again, which ends its cycle.
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }
}

void Timers::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (auto& t : timers_) {
    // Asio timers are not safe for concurrent use, so the cancel runs on the strand. Timers that
    // never started have neither strand nor timer and are passed over.
    if (t->timer) asio::post(*t->strand, [raw = t.get()] { raw->timer->cancel(); });
  }
}

bool Timers::idle() {
  std::lock_guard lock(mu_);
  return running_ == 0;
}

void Timers::runOnce(size_t index) {
  Timer* found = nullptr;
  for (auto& t : timers_) {
    if (t->index == index) found = t.get();
  }
  if (!found) return;
  const Timer& t = *found;
  const auto logger = NewLogger({WithModule(std::string(kModuleTimer))});
  if (!clients_) return;
  const auto clients = clients_();
  if (clients.empty()) {
    logger.Debugf("执行定时器: 执行定时器 {}, 当前无客户端连接, 不执行脚本", t.index);
    return;
  }
  script::ScriptVM& vm = *t.vm;
  // Declared before the script values below, so they are destroyed while the engine lock is still
  // held.
  const script::EngineLock lock(vm.runtime());
  std::vector<script::Value> objects;
  for (const auto& c : clients) {
    auto obj = newJsClient(vm, c);
    if (!obj) {
      logger.Errorf("执行定时器: 执行定时器 {} 失败, 创建客户端 '{}' 脚本对象失败, {}", t.index,
                    c->remoteAddr(), obj.error());
      // A client whose object cannot be made is left out; the script still runs for the others.
      continue;
    }
    objects.push_back(std::move(*obj));
  }
  // With at least one object the script runs once, not once per client: it gets the whole list as
  // its argument, and the global "client" is the last entry.
  if (objects.empty()) return;
  (void)vm.Set("client", script::Arg(objects.back()));
  // These are plain handles taken from objects, which stays in scope until the call has returned.
  std::vector<JSValueRef> refs;
  refs.reserve(objects.size());
  for (const auto& o : objects) refs.push_back(o.ref());
  JSObjectRef array = JSObjectMakeArray(vm.ctx(), refs.size(), refs.data(), nullptr);
  script::Value list(vm.runtime_ptr(), array);
  // A script error is only logged, so the timer is still armed for its next activation.
  if (auto r = vm.Call({script::Arg(list)}); !r) {
    logger.Errorf("执行定时器: 执行定时器 {} 失败, {}", t.index, r.error());
  }
}

}  // namespace tsd::driver
