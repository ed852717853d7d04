// The threads that run script work, shared by every connection and timer of a server.
//
// Work is posted to lanes. A lane runs its tasks one at a time, in the order they were posted, on
// whichever thread of the pool is free; different lanes run at the same time. The engine gives
// every context group one lane, so the runtimes of a group are never entered by two threads at
// once and a connection's work keeps its order.
//
// The pool has `threads` threads. A thread that waits inside a marked wait (see
// script/engine/blocking.h: a platform call, a sleep) or that has been running one task for a
// long time (a script looping until its time limit ends it) is stalled; while stalled threads leave
// fewer than `threads` to take queued work, the pool starts another, up to `maxThreads`, and the
// extra threads end once they are idle again. So the thread count stays at `threads` in steady
// state and does not grow with the number of connections, and one group that waits or loops holds
// up only its own lane. Waiting for the broker (back-pressure) is not a stall: everyone is meant
// to slow down then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tsd::driver {

class ScriptPool {
 public:
  struct Options {
    size_t threads = 2;
    size_t maxThreads = 64;
    // A task running longer than this (outside a marked wait) counts as stalled.
    std::chrono::milliseconds longTask{200};
  };
  class Lane;
  using Task = std::function<void()>;

  explicit ScriptPool(Options options);
  ~ScriptPool();
  ScriptPool(const ScriptPool&) = delete;
  ScriptPool& operator=(const ScriptPool&) = delete;

  std::shared_ptr<Lane> NewLane();
  // Queues task on lane. False when the pool has stopped: the task is dropped unrun.
  // An `urgent` task runs before the lane's other queued tasks, and a lane with urgent work is
  // taken before lanes without: the first task of a new connection (building its runtimes and
  // greeting the device) then does not wait behind the runtime builds and first packets of the
  // connections accepted before it. Urgent tasks keep their order among themselves; use it only
  // for a task that nothing already queued on the lane must precede.
  bool Post(const std::shared_ptr<Lane>& lane, Task task, bool urgent = false);
  // Work for idle time: called on a pool thread that finds nothing queued, outside the pool's
  // lock, once each time that thread runs out of work; it may post tasks, which then run like any
  // other (so work posted by it never delays work queued before it). Set before work is posted.
  void SetIdleWork(std::function<void()> fn) { idleWork_ = std::move(fn); }
  // Gives a lane a task to run whenever the lane's queue runs empty, in the lane's turn (nothing else
  // of the lane runs at the same time). Meant for upkeep that should wait until no work of the lane
  // is waiting for it; it must be quick when it has nothing to do. Set before the lane is used.
  void SetIdleTask(const std::shared_ptr<Lane>& lane, Task task);
  // Runs everything queued, then ends every thread. Must not be called from a pool thread.
  void Stop();

  // Threads now (for tests and figures).
  size_t threadCount() const;
  // Whether the calling thread is one of this pool's.
  bool OnPoolThread() const;
  // From a pool thread: whether another thread of the pool is running work now (a task, an idle
  // task or idle work; not one inside a marked wait) or work is queued for one.
  bool OthersAtWork() const;

 private:
  struct Worker;
  void Run(Worker& w);
  void Monitor();
  void Spawn();            // caller holds mu_
  void MaybeGrow();        // caller holds mu_
  void Reap();             // caller holds mu_: joins threads that have ended
  void WaitChanged(Worker& w, int blockingDelta);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_;     // queued work or stop, for idle workers
  std::condition_variable monitor_;  // wakes the monitor early at stop
  std::deque<std::shared_ptr<Lane>> ready_;
  size_t urgentLanes_ = 0;   // lanes holding urgent tasks
  size_t urgentStreak_ = 0;  // turns given to urgent lanes in a row
  std::list<std::unique_ptr<Worker>> workers_;
  size_t live_ = 0;     // workers not yet ended
  size_t idle_ = 0;     // workers waiting for work
  size_t waiting_ = 0;  // workers inside a marked blocking wait
  size_t long_ = 0;     // workers on a long task, as the monitor last counted them
  bool stopping_ = false;
  std::function<void()> idleWork_;
  std::thread monitor_thread_;
};

}  // namespace tsd::driver
