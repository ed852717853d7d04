#include "driver/engine.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "common/gofmt.h"
#include "driver/logging.h"
#include "log/log.h"
#include "script/engine/jsc.h"
#include "script/engine/runtime.h"
#include "script/globals.h"
#include "sdk/config.h"
#include "sdk/weak_decode.h"

namespace tsd::driver {

struct GroupLease::Slot {
  std::shared_ptr<script::Group> group;
  std::shared_ptr<ScriptPool::Lane> lane;
  size_t users = 0;  // guarded by the engine's groupsMu_
  bool shared = true;
  std::atomic<size_t> preparing{0};   // spare runtimes queued for building on the lane
  std::atomic<size_t> preparingData{0};  // of those, for split and data-processing runtimes
  std::atomic<bool> noSpares{false};  // building one failed: none more for this group
};

namespace {

// Empty shared groups kept for the next connections, so that connect/close churn does not build
// and tear down a group every time.
constexpr size_t kSpareGroups = 2;

// Runtimes a shared group keeps built ahead, for its next connections and for the runtimes its
// connections are still to build (see PrepareAhead).
constexpr size_t kPreparedPerGroup = 4;
// Runtimes a connection holds once it has sent data: its connection runtime, built when it is
// taken, and the split and data-processing runtimes, built at its first bytes (the command runtime,
// built at the first command, is not counted: most connections never get one).
constexpr size_t kRuntimesPerConnection = 3;
// Runtimes gone since the last return of freed memory to the system before the next one: a few
// tens of megabytes.
constexpr size_t kTrimAfterRuntimes = 64;
// A group's lane, with the group's garbage collection as its idle task (see Group::CollectIfDue):
// the collection runs when none of the group's work is waiting, instead of in the middle of a read,
// and preferably while the pool's other threads rest, since it stops them while it lasts.
std::shared_ptr<ScriptPool::Lane> NewGroupLane(ScriptPool& pool, const std::shared_ptr<script::Group>& group) {
  auto lane = pool.NewLane();
  if (script::Group::CanCollect()) {
    pool.SetIdleTask(lane, [&pool, weak = std::weak_ptr<script::Group>(group)] {
      if (auto g = weak.lock()) g->CollectIfDue(pool.OthersAtWork());
    });
  }
  return lane;
}

size_t Cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// A new context group, made so that no socket thread (or any other thread outside the pool) is
// ever counted among the group's threads. The engine keeps a list of every thread that has entered
// a group, the one that created it included, until that thread ends, and every collection of the
// group stops each thread on the list with a signal (and waits until it is scheduled to answer)
// to scan its stack: a socket thread that had made a group stopped, with every read it serves,
// at each collection of that group, which on busy processors took tens of milliseconds. The pool's
// threads run the group anyway; any other caller has it made on a short-lived thread of its own,
// which leaves the list when it ends.
std::shared_ptr<script::Group> NewGroup(const ScriptPool& pool, script::Group::Millis limit) {
  if (pool.OnPoolThread()) return std::make_shared<script::Group>(limit);
  std::shared_ptr<script::Group> group;
  std::exception_ptr failed;
  std::thread maker([&] {
    try {
      group = std::make_shared<script::Group>(limit);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  maker.join();
  if (failed) std::rethrow_exception(failed);
  return group;
}

}  // namespace

EngineOptions EngineOptions::Defaults() {
  EngineOptions o;
  o.ioThreads = Cores();
  o.scriptThreads = Cores();
  return o;
}

EngineOptions EngineOptions::FromSettings() {
  EngineOptions o = Defaults();
  const auto& settings = sdk::ProcessSettings();
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleServer))});
  const auto count = [&](std::string_view key, size_t& out, int64_t min) {
    const Json v = settings.Get(key);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return;
    sdk::WeakDecoder d;
    int64_t n = 0;
    d.Int(&v, key, n);
    if (auto st = d.Result(); !st || n < min) {
      logger.Errorf("读取配置 {} 失败, 使用默认值 {}, {}", key, out, st ? V(GoValue(v.dump())) : st.error().Text());
      return;
    }
    out = size_t(n);
  };
  const auto duration = [&](std::string_view key, std::chrono::milliseconds& out) {
    const Json v = settings.Get(key);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return;
    sdk::WeakDecoder d;
    Duration dur{};
    d.Dur(&v, key, dur);
    if (auto st = d.Result(); !st || dur.count() < 0) {
      logger.Errorf("读取配置 {} 失败, 使用默认值 {}, {}", key, FormatDuration(out),
                    st ? V(GoValue(v.dump())) : st.error().Text());
      return;
    }
    out = std::chrono::duration_cast<std::chrono::milliseconds>(dur);
  };
  // 0 (the default) keeps the core count.
  size_t threads = 0;
  count("server.threads", threads, 0);
  if (threads > 0) o.ioThreads = o.scriptThreads = threads;
  count("script.maxThreads", o.maxScriptThreads, 1);
  count("script.connectionsPerGroup", o.connectionsPerGroup, 1);
  duration("script.timeLimit", o.timeLimit);
  count("server.writeQueueBytes", o.writeQueueBytes, 1);
  duration("server.writeTimeout", o.writeTimeout);
  o.maxScriptThreads = std::max(o.maxScriptThreads, o.scriptThreads);
  return o;
}

GroupLease::~GroupLease() {
  if (auto e = engine_.lock()) {
    e->Release(slot_);
  }
}

std::shared_ptr<Engine> Engine::New(EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(options));
}

Engine::Engine(EngineOptions options)
    : options_(options),
      work_(boost::asio::make_work_guard(io_)),
      pool_(ScriptPool::Options{options.scriptThreads, options.maxScriptThreads}) {
  pool_.SetIdleWork([this] { PrepareAhead(); });
}

Engine::~Engine() { Stop(); }

void Engine::Start() {
  std::lock_guard lock(groupsMu_);
  if (started_ || stopped_) return;
  started_ = true;
  for (size_t i = 0; i < std::max<size_t>(1, options_.ioThreads); ++i) {
    ioThreads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tsd-io");
      io_.run();
    });
  }
}

std::shared_ptr<GroupLease> Engine::AcquireGroup() {
  std::lock_guard lock(groupsMu_);
  // Fill the fullest group that has room: fewer groups, less memory.
  std::shared_ptr<GroupLease::Slot> best;
  for (const auto& s : slots_) {
    if (s->users < options_.connectionsPerGroup && (!best || s->users > best->users)) best = s;
  }
  if (!best) {
    best = std::make_shared<GroupLease::Slot>();
    best->group = NewGroup(pool_, options_.timeLimit);
    best->lane = NewGroupLane(pool_, best->group);
    slots_.push_back(best);
  }
  ++best->users;
  // The new connection will likely take a spare: make its replacement when the pool is idle.
  sharedUsed_ = true;
  wantSpares_.store(true, std::memory_order_release);
  auto lease = std::shared_ptr<GroupLease>(new GroupLease());
  lease->slot_ = best;
  lease->engine_ = weak_from_this();
  lease->group_ = best->group;
  lease->lane_ = best->lane;
  return lease;
}

std::shared_ptr<GroupLease> Engine::OwnGroup() {
  auto slot = std::make_shared<GroupLease::Slot>();
  slot->group = NewGroup(pool_, options_.timeLimit);
  slot->lane = NewGroupLane(pool_, slot->group);
  slot->shared = false;
  slot->users = 1;
  {
    std::lock_guard lock(groupsMu_);
    own_.push_back(slot->group);
    std::erase_if(own_, [](const auto& g) { return g.expired(); });
  }
  auto lease = std::shared_ptr<GroupLease>(new GroupLease());
  lease->slot_ = slot;
  lease->engine_ = weak_from_this();
  lease->group_ = slot->group;
  lease->lane_ = slot->lane;
  return lease;
}

void Engine::Release(const std::shared_ptr<GroupLease::Slot>& slot) {
  std::shared_ptr<GroupLease::Slot> drop;  // released outside the lock
  std::lock_guard lock(groupsMu_);
  if (!slot->shared || slot->users == 0) return;
  wantSpares_.store(true, std::memory_order_release);  // room for one more connection
  if (--slot->users > 0) return;
  const size_t spare = size_t(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->users == 0; }));
  if (spare > kSpareGroups) {
    auto it = std::find(slots_.begin(), slots_.end(), slot);
    if (it != slots_.end()) {
      drop = std::move(*it);
      slots_.erase(it);
      // Its memory is the allocator's once the lease that let it go has gone too, still in the
      // task that ends the connection: the pool's idle time then finds it due.
      trimDue_.store(true, std::memory_order_release);
    }
  }
}

void Engine::ReturnFreedMemory(size_t live) {
  // A burst of connections builds hundreds of runtimes at once; once most of them have ended, the
  // C allocator keeps their memory (it gives back only the free end of a heap, and the blocks of
  // the runtimes still in use are spread all over it), so every burst left the process a few
  // hundred megabytes larger for good. Idle time hands the free pages back once a good number of
  // runtimes or a group has gone since the last time; this walks the allocator's heaps under their
  // locks, so only when none of the pool's other threads works.
  size_t peak = peakLive_.load(std::memory_order_relaxed);
  while (live > peak && !peakLive_.compare_exchange_weak(peak, live)) {
  }
  const bool due = peak >= live + kTrimAfterRuntimes || trimDue_.load(std::memory_order_acquire);
  if (!due || pool_.OthersAtWork()) return;
  if (!peakLive_.compare_exchange_strong(peak, live)) return;  // another thread does it
  trimDue_.store(false, std::memory_order_release);
  ::malloc_trim(0);
}

void Engine::PrepareAhead() {
  // Building a runtime is mostly the engine's global context and the base set-up that every
  // runtime shares; neither depends on the connection. Idle processors build a few ahead in each
  // group that has room for more connections or connections that are still to build runtimes
  // (greeted devices that have not sent their first bytes: their split and data-processing
  // runtimes), and, once connections have been served, in one group made ahead when every group
  // is full. A burst of new devices is then greeted sooner, and a burst of first frames does not
  // wait for runtimes to be built on its group's lane. Bounded: at most kPreparedPerGroup per
  // group and never more than the group's connections and free places will take; work that is
  // queued always goes first (this runs only when the pool is idle, and what it posts queues
  // behind everything else).
  // A connection taking a spare (or building a runtime) changes the live count: look again then.
  const size_t live = script::Runtime::LiveCount();
  ReturnFreedMemory(live);
  if (!wantSpares_.load(std::memory_order_acquire) && live == seenLive_.load(std::memory_order_relaxed)) return;
  seenLive_.store(live, std::memory_order_relaxed);
  std::shared_ptr<GroupLease::Slot> pick;
  bool pickData = false;
  {
    std::lock_guard lock(groupsMu_);
    if (stopped_) return;
    bool room = false;
    for (const auto& s : slots_) {
      const size_t free = options_.connectionsPerGroup > s->users ? options_.connectionsPerGroup - s->users : 0;
      if (free > 0) room = true;
      if (s->noSpares.load()) continue;
      const size_t held = s->group->runtimeCount();
      const size_t owed = kRuntimesPerConnection * s->users > held ? kRuntimesPerConnection * s->users - held : 0;
      // One connection's worth for those still to come (their Buffer class made ahead too): the
      // lane refills them between first frames, and a group of devices that stay silent keeps no
      // more than that waiting.
      // Those for new connections first: a greeting waits for its runtime, a first frame that
      // finds none builds its own as before.
      const size_t forData = std::min(owed, kRuntimesPerConnection - 1);
      const size_t forNew = std::min(kPreparedPerGroup, free);
      const size_t data = s->group->spareCount(int(script::SpareKind::kData)) + s->preparingData.load();
      const size_t all = s->group->spareCount() + s->preparing.load();
      if (all >= forNew + forData) continue;
      pick = s;
      pickData = all - std::min(all, data) >= forNew && data < forData;
      break;
    }
    if (!pick && !room && sharedUsed_) {
      pick = std::make_shared<GroupLease::Slot>();
      pick->group = NewGroup(pool_, options_.timeLimit);
      pick->lane = NewGroupLane(pool_, pick->group);
      slots_.push_back(pick);
    }
    if (!pick) {
      wantSpares_.store(false, std::memory_order_release);
      return;
    }
    ++pick->preparing;
    if (pickData) ++pick->preparingData;
  }
  const auto done = [pick, pickData] {
    if (pickData) --pick->preparingData;
    --pick->preparing;
  };
  const bool posted = pool_.Post(pick->lane, [pick, pickData, done] {
    if (!pick->group->cancelled()) {
      const auto kind = pickData ? script::SpareKind::kData : script::SpareKind::kAny;
      if (auto st = script::PrepareRuntime(pick->group, kind); !st) {
        pick->noSpares = true;
        log::Default().Warnf("预先构建脚本运行环境失败, {}", st.error());
      }
    }
    done();
  });
  if (!posted) done();
}

void Engine::CancelScripts() {
  std::vector<std::shared_ptr<script::Group>> groups;
  {
    std::lock_guard lock(groupsMu_);
    for (const auto& s : slots_) groups.push_back(s->group);
    for (const auto& w : own_) {
      if (auto g = w.lock()) groups.push_back(std::move(g));
    }
  }
  for (const auto& g : groups) g->Cancel();
}

void Engine::Stop() {
  {
    std::lock_guard lock(groupsMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (pool_.OnPoolThread() || io_.get_executor().running_in_this_thread()) {
    // Never from the engine's own threads (a thread cannot wait for itself to end).
    log::Default().Errorf("connection engine stopped from its own thread");
    return;
  }
  pool_.Stop();
  // The socket threads end when their work runs out: every connection has ended by now, and
  // their last handlers release what they hold. Whatever is still pending after a moment (it
  // should be nothing) is abandoned.
  work_.reset();
  for (int i = 0; i < 200 && started_ && !io_.stopped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io_.stop();
  for (auto& t : ioThreads_) {
    if (t.joinable()) t.join();
  }
}

size_t Engine::groupCount() const {
  std::lock_guard lock(groupsMu_);
  size_t n = slots_.size();
  for (const auto& w : own_) n += w.expired() ? 0 : 1;
  return n;
}

}  // namespace tsd::driver
