// The connection engine of one server: the threads that serve every device connection, and the
// script engine groups the connections' runtimes live in.
//
// Design, and why:
//  - Sockets: one Boost.Asio io_context run by `server.threads` threads (default: the core count,
//    at least 2). Each connection's socket operations run on a strand of its own, one read at a
//    time, so the number of threads never depends on the number of connections.
//  - Script work never runs on those threads: a script may wait (a work-table call to the
//    platform, apilib.SleepMill, a reportCommand run log) or loop until its time limit ends it, and
//    a socket thread that waits stalls every connection. Script work goes to a ScriptPool (see
//    script_pool.h): `cores` threads that grow by one while a thread is stalled in such a wait or
//    a long task, up to `script.maxThreads`, and shrink back when the stall ends. A thread per
//    connection would cost megabytes each and thousands of threads; a fixed pool with no growth
//    would let one waiting script hold up everyone.
//  - Engine groups: a JavaScriptCore context group (a VM, with its heap, lock and watchdog) costs
//    about 1 MB and 4 ms; a context inside a shared group costs a tenth of that. So connections
//    share groups, `script.connectionsPerGroup` to a group (each connection still has four global
//    contexts of its own: nothing one defines is visible to another), and every group has one lane
//    of the pool. A group's runtimes are therefore entered by one thread at a time, a connection's
//    work runs in order, and a script that waits or loops delays only the connections of its
//    group. Timers get a group and a lane each. Idle script threads build a few runtimes ahead in
//    groups with room, and in groups whose greeted devices have not sent their first bytes yet
//    (see PrepareAhead), which the next connections and those first bytes take.
//  - Garbage collection: every connection of a group waits while its heap is collected, so the
//    engine is not left to collect in the middle of a read once a heap has doubled (groups under
//    the same load get there together, and their long pauses came in bunches). A group's lane
//    collects when it runs idle instead: young objects every so many runs, now and then the whole
//    heap (script::Group::CollectIfDue).
//  - A per-call time limit (`script.timeLimit`) ends runaway handler runs through the engine's
//    watchdog; stop cancels what still runs after a grace period, so a stop always ends.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/engine_options.h"
#include "driver/script_pool.h"

namespace tsd::script {
class Group;
}

namespace tsd::driver {

// One connection's (or timer's) place in a context group, with the group's lane. Dropping the
// last lease of a group lets the engine release the group.
class GroupLease {
 public:
  ~GroupLease();
  const std::shared_ptr<script::Group>& group() const { return group_; }
  const std::shared_ptr<ScriptPool::Lane>& lane() const { return lane_; }

 private:
  friend class Engine;
  struct Slot;
  std::shared_ptr<Slot> slot_;
  std::weak_ptr<class Engine> engine_;
  std::shared_ptr<script::Group> group_;
  std::shared_ptr<ScriptPool::Lane> lane_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> New(EngineOptions options);
  ~Engine();

  const EngineOptions& options() const { return options_; }
  boost::asio::io_context& io() { return io_; }
  ScriptPool& pool() { return pool_; }

  // Starts the socket threads (once).
  void Start();
  // A place in a shared group with room left (a new group when all are full).
  std::shared_ptr<GroupLease> AcquireGroup();
  // A group of its own.
  std::shared_ptr<GroupLease> OwnGroup();
  // Asks every script running or about to run in a group of this engine to stop; the runs end
  // with an error (used by stop, after the connections had their chance to end).
  void CancelScripts();
  // Runs what the pool has queued, ends the pool's threads and the socket threads. Nothing of this
  // engine runs afterwards. Not from an engine thread.
  void Stop();

  // Live context groups (for tests and figures).
  size_t groupCount() const;

 private:
  friend class GroupLease;
  explicit Engine(EngineOptions options);
  void Release(const std::shared_ptr<GroupLease::Slot>& slot);
  // The script pool's idle work: builds one runtime ahead where one is wanted (see engine.cpp).
  void PrepareAhead();
  void ReturnFreedMemory(size_t live);

  EngineOptions options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ScriptPool pool_;
  std::vector<std::thread> ioThreads_;
  bool started_ = false;
  bool stopped_ = false;
  mutable std::mutex groupsMu_;
  std::vector<std::shared_ptr<GroupLease::Slot>> slots_;  // shared groups
  std::vector<std::weak_ptr<script::Group>> own_;         // groups of their own, for cancelling
  bool sharedUsed_ = false;                  // a connection has taken a shared group (groupsMu_)
  std::atomic<bool> wantSpares_{false};      // a group may lack runtimes built ahead
  std::atomic<size_t> seenLive_{0};          // live runtimes when PrepareAhead last looked
  std::atomic<size_t> peakLive_{0};          // most live runtimes seen since ReturnFreedMemory last ran
  std::atomic<bool> trimDue_{false};         // a group has gone since ReturnFreedMemory last ran
};

}  // namespace tsd::driver
