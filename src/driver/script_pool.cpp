#include "driver/script_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "log/log.h"
#include "script/engine/blocking.h"

namespace tsd::driver {

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

thread_local const ScriptPool* t_pool = nullptr;

// Lanes with urgent work taken in a row before the longest waiting lane gets a turn.
constexpr size_t kUrgentStreak = 8;

// Idle extra threads end after this long without work.
constexpr auto kRetireAfter = std::chrono::seconds(2);

}  // namespace

class ScriptPool::Lane {
 public:
  std::deque<Task> urgent;  // guarded by the pool's mu_; run before `tasks`
  std::deque<Task> tasks;   // guarded by the pool's mu_
  bool scheduled = false;   // in ready_ or being run; guarded by mu_
  Task idle;                // run when the queue runs empty (SetIdleTask); set before first use

  bool empty() const { return urgent.empty() && tasks.empty(); }
};

struct ScriptPool::Worker final : script::WaitHooks {
  ScriptPool* pool = nullptr;
  std::thread thread;
  bool ended = false;                  // guarded by mu_
  std::atomic<int64_t> taskStart{0};   // when the current task began; 0 when idle
  std::atomic<int> blocking{0};        // nesting of marked blocking waits
  std::atomic<int> backPressure{0};    // nesting of back-pressure waits

  void BeginWait(Kind kind) override {
    if (kind == Kind::BackPressure) {
      ++backPressure;
    } else if (blocking++ == 0) {
      pool->WaitChanged(*this, +1);
    }
  }
  void EndWait(Kind kind) override {
    if (kind == Kind::BackPressure) {
      --backPressure;
    } else if (--blocking == 0) {
      pool->WaitChanged(*this, -1);
    }
  }
};

ScriptPool::ScriptPool(Options options) : options_(options) {
  if (options_.threads == 0) options_.threads = 1;
  if (options_.maxThreads < options_.threads) options_.maxThreads = options_.threads;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < options_.threads; ++i) Spawn();
  monitor_thread_ = std::thread([this] { Monitor(); });
}

ScriptPool::~ScriptPool() { Stop(); }

std::shared_ptr<ScriptPool::Lane> ScriptPool::NewLane() { return std::make_shared<Lane>(); }

bool ScriptPool::Post(const std::shared_ptr<Lane>& lane, Task task, bool urgent) {
  std::unique_lock lock(mu_);
  if (stopping_ && live_ == 0) return false;
  if (urgent) {
    if (lane->urgent.empty()) ++urgentLanes_;
    lane->urgent.push_back(std::move(task));
  } else {
    lane->tasks.push_back(std::move(task));
  }
  if (!lane->scheduled) {
    lane->scheduled = true;
    ready_.push_back(lane);
    if (idle_ > 0) {
      work_.notify_one();
    } else {
      MaybeGrow();
    }
  }
  return true;
}

void ScriptPool::SetIdleTask(const std::shared_ptr<Lane>& lane, Task task) {
  std::lock_guard lock(mu_);
  lane->idle = std::move(task);
}

void ScriptPool::Spawn() {
  auto w = std::make_unique<Worker>();
  w->pool = this;
  Worker* raw = w.get();
  workers_.push_back(std::move(w));
  ++live_;
  raw->thread = std::thread([this, raw] { Run(*raw); });
}

void ScriptPool::MaybeGrow() {
  if (stopping_ || ready_.empty() || idle_ > 0 || live_ >= options_.maxThreads) return;
  const size_t stalled = waiting_ + long_;
  if (live_ < options_.threads + stalled) Spawn();
}

void ScriptPool::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ScriptPool::WaitChanged(Worker&, int delta) {
  std::lock_guard lock(mu_);
  waiting_ = size_t(int64_t(waiting_) + delta);
  if (delta > 0) MaybeGrow();
}

namespace {

// Runs pool work on a pool thread: nothing it throws may end the thread, so it is logged instead.
template <class Fn>
void RunLogged(const Fn& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Default().Errorf("{} failed: {}", what, e.what());
  } catch (...) {
    log::Default().Errorf("{} failed", what);
  }
}

}  // namespace

void ScriptPool::Run(Worker& w) {
  pthread_setname_np(pthread_self(), "tsd-script");
  t_pool = this;
  script::SetThreadWaitHooks(&w);
  std::unique_lock lock(mu_);
  bool worked = false;  // ran a task since this thread last found nothing to do
  for (;;) {
    if (ready_.empty()) {
      if (stopping_) break;
      if (worked && idleWork_) {
        worked = false;
        lock.unlock();
        RunLogged(idleWork_, "script pool idle work");
        lock.lock();
        continue;
      }
      const bool extra = live_ > options_.threads + waiting_ + long_;
      // An extra thread that runs out of work while another thread already waits for some ends
      // now: under steady light work every thread is woken now and then, so none of them would
      // ever sit idle for the whole retirement time and the pool would keep its stall-time size.
      if (extra && idle_ > 0) break;
      ++idle_;
      const bool woke = work_.wait_for(lock, kRetireAfter, [this] { return !ready_.empty() || stopping_; });
      --idle_;
      // An extra thread that found nothing to do for a while ends.
      if (!woke && extra && live_ > options_.threads + waiting_ + long_) break;
      continue;
    }
    // The first lane with urgent work, else the one that has waited longest. Every few urgent
    // turns the longest waiting lane gets one anyway, so that a storm of new connections slows
    // down the work of the open ones but does not stop it.
    auto pick = ready_.begin();
    if (urgentLanes_ > 0 && urgentStreak_ < kUrgentStreak) {
      const auto found = std::find_if(ready_.begin(), ready_.end(), [](const auto& l) { return !l->urgent.empty(); });
      if (found != ready_.end()) pick = found;
    }
    urgentStreak_ = (*pick)->urgent.empty() ? 0 : urgentStreak_ + 1;
    std::shared_ptr<Lane> lane = std::move(*pick);
    ready_.erase(pick);
    // Run the lane's tasks while no other lane waits; otherwise one, then to the back of the line.
    do {
      Task task;
      if (!lane->urgent.empty()) {
        task = std::move(lane->urgent.front());
        lane->urgent.pop_front();
        if (lane->urgent.empty()) --urgentLanes_;
      } else {
        task = std::move(lane->tasks.front());
        lane->tasks.pop_front();
      }
      lock.unlock();
      w.taskStart.store(NowTicks(), std::memory_order_relaxed);
      RunLogged(task, "script task");
      task = nullptr;  // what the task held is released on this thread, still in the lane's turn
      w.taskStart.store(0, std::memory_order_relaxed);
      worked = true;
      lock.lock();
    } while (!lane->empty() && ready_.empty());
    if (lane->empty() && lane->idle) {
      // Still the lane's turn: work posted meanwhile queues and is taken up below.
      lock.unlock();
      w.taskStart.store(NowTicks(), std::memory_order_relaxed);
      RunLogged(lane->idle, "script idle task");
      w.taskStart.store(0, std::memory_order_relaxed);
      lock.lock();
    }
    if (lane->empty()) {
      lane->scheduled = false;
    } else {
      ready_.push_back(std::move(lane));
      if (idle_ > 0) work_.notify_one();
    }
  }
  --live_;
  w.ended = true;
  script::SetThreadWaitHooks(nullptr);
  t_pool = nullptr;
  monitor_.notify_all();
}

void ScriptPool::Monitor() {
  pthread_setname_np(pthread_self(), "tsd-script-mon");
  std::unique_lock lock(mu_);
  while (!(stopping_ && live_ == 0)) {
    monitor_.wait_for(lock, std::chrono::milliseconds(50));
    Reap();
    const int64_t limit = NowTicks() - std::chrono::duration_cast<Clock::duration>(options_.longTask).count();
    size_t longRunning = 0;
    for (const auto& w : workers_) {
      if (w->ended) continue;
      const int64_t start = w->taskStart.load(std::memory_order_relaxed);
      if (start != 0 && start < limit && w->blocking.load() == 0 && w->backPressure.load() == 0) ++longRunning;
    }
    long_ = longRunning;
    MaybeGrow();
  }
  Reap();
}

void ScriptPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !monitor_thread_.joinable()) return;
    stopping_ = true;
  }
  work_.notify_all();
  monitor_.notify_all();
  if (monitor_thread_.joinable()) monitor_thread_.join();
  std::lock_guard lock(mu_);
  Reap();
}

size_t ScriptPool::threadCount() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool ScriptPool::OnPoolThread() const { return t_pool == this; }

bool ScriptPool::OthersAtWork() const {
  std::lock_guard lock(mu_);
  // The caller is neither idle nor waiting.
  return !ready_.empty() || live_ > idle_ + waiting_ + 1;
}

}  // namespace tsd::driver
