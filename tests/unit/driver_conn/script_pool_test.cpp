// The script pool: lanes keep their order and never run two tasks at once; a lane that waits or
// loops does not hold up the others; the thread count returns to its base once the stall is over.
#include "driver/script_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script/engine/blocking.h"

namespace tsd::driver {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(ScriptPool, LanesRunInOrderOneTaskAtATime) {
  ScriptPool pool({.threads = 2, .maxThreads = 4});
  constexpr int kLanes = 8, kTasks = 300;
  std::vector<std::shared_ptr<ScriptPool::Lane>> lanes;
  std::vector<std::vector<int>> seen(kLanes);
  std::vector<std::atomic<int>> inside(kLanes);
  std::atomic<bool> overlap{false};
  std::atomic<int> done{0};
  for (int l = 0; l < kLanes; ++l) lanes.push_back(pool.NewLane());
  for (int t = 0; t < kTasks; ++t) {
    for (int l = 0; l < kLanes; ++l) {
      ASSERT_TRUE(pool.Post(lanes[l], [&, l, t] {
        if (inside[l]++ != 0) overlap = true;
        seen[l].push_back(t);
        --inside[l];
        ++done;
      }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return done == kLanes * kTasks; }));
  EXPECT_FALSE(overlap);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kTasks));
    for (int t = 0; t < kTasks; ++t) EXPECT_EQ(s[t], t);
  }
}

// The idle task runs in the lane's turn once its queue is empty: never beside one of the lane's
// tasks, and work posted while it runs waits for it and then runs.
TEST(ScriptPool, IdleTaskRunsInTheLanesTurnWhenItsQueueIsEmpty) {
  ScriptPool pool({.threads = 2, .maxThreads = 4});
  auto lane = pool.NewLane(), other = pool.NewLane();
  std::atomic<int> inside{0}, idles{0}, done{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 2000;
  pool.SetIdleTask(lane, [&] {
    if (inside++ != 0) overlap = true;
    ++idles;
    std::this_thread::sleep_for(100us);
    --inside;
  });
  std::thread poster([&] {
    for (int t = 0; t < kTasks; ++t) {
      pool.Post(lane, [&] {
        if (inside++ != 0) overlap = true;
        --inside;
        ++done;
      });
      // Some bursts, some pauses: the lane runs empty now and then, with work arriving meanwhile.
      if (t % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int t = 0; t < kTasks; ++t) pool.Post(other, [] {});
  poster.join();
  ASSERT_TRUE(WaitUntil([&] { return done == kTasks; }));
  ASSERT_TRUE(WaitUntil([&] { return inside == 0; }));
  EXPECT_FALSE(overlap);
  EXPECT_GT(idles.load(), 0);
}

// Both threads stall - one in a marked wait, one in a long task - and a third lane still gets its
// work done; afterwards the extra threads end.
TEST(ScriptPool, StalledLanesHoldUpOnlyThemselves) {
  ScriptPool pool({.threads = 2, .maxThreads = 8, .longTask = 50ms});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const auto waitRelease = [&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  };
  auto waiting = pool.NewLane(), looping = pool.NewLane(), other = pool.NewLane();
  pool.Post(waiting, [&] {
    const script::BlockingScope marked;
    waitRelease();
  });
  std::atomic<bool> stopLoop{false};
  pool.Post(looping, [&] {
    while (!stopLoop) std::this_thread::sleep_for(1ms);  // stands for a script looping on the CPU
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) pool.Post(other, [&] { ++ran; });
  EXPECT_TRUE(WaitUntil([&] { return ran == 10; }));
  EXPECT_GT(pool.threadCount(), 2u);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  stopLoop = true;
  EXPECT_TRUE(WaitUntil([&] { return pool.threadCount() == 2; }, 20s)) << pool.threadCount();
}

// Once a stall is over the extra threads end even though light work keeps coming: a device that
// reports every few hundred milliseconds must not keep a thread alive that only a stall needed.
TEST(ScriptPool, ExtraThreadsEndUnderLightSteadyWork) {
  ScriptPool pool({.threads = 2, .maxThreads = 8, .longTask = 50ms});
  auto waiting = pool.NewLane(), other = pool.NewLane(), light = pool.NewLane();
  std::atomic<bool> go{false};
  for (int i = 0; i < 2; ++i) {
    pool.Post(i == 0 ? waiting : other, [&] {
      const script::BlockingScope marked;
      while (!go) std::this_thread::sleep_for(1ms);
    });
  }
  std::atomic<int> ran{0};
  pool.Post(light, [&] { ++ran; });
  ASSERT_TRUE(WaitUntil([&] { return ran == 1; }));
  ASSERT_GT(pool.threadCount(), 2u);
  go = true;
  // A small task every 300 ms, for longer than an idle extra thread would wait before it ends.
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) {
    pool.Post(light, [&] { ++ran; });
    std::this_thread::sleep_for(300ms);
    back = pool.threadCount() == 2;
  }
  EXPECT_TRUE(back) << pool.threadCount();
}

// What a lane's collection asks before it stops the pool's other threads: whether any of them is
// running work, or work is queued. A thread inside a marked wait is not at work.
TEST(ScriptPool, OthersAtWorkSeesRunningAndQueuedWorkNotWaits) {
  ScriptPool pool({.threads = 2, .maxThreads = 8, .longTask = 10s});
  auto ask = pool.NewLane(), busy = pool.NewLane();
  const auto othersAtWork = [&] {
    std::atomic<int> answer{-1};
    pool.Post(ask, [&] { answer = pool.OthersAtWork() ? 1 : 0; });
    EXPECT_TRUE(WaitUntil([&] { return answer >= 0; }));
    return answer == 1;
  };
  // Once its threads have started and found nothing to do.
  ASSERT_TRUE(WaitUntil([&] { return !othersAtWork(); }));

  std::atomic<bool> go{false}, started{false};
  pool.Post(busy, [&] {
    started = true;
    while (!go) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_TRUE(othersAtWork());
  go = true;
  ASSERT_TRUE(WaitUntil([&] { return !othersAtWork(); }));

  // A thread inside a marked wait (a platform call) is not at work.
  started = false;
  go = false;
  pool.Post(busy, [&] {
    const script::BlockingScope marked;
    started = true;
    while (!go) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_FALSE(othersAtWork());
  go = true;

  // Work queued for another thread counts (one thread: nobody else takes it meanwhile).
  ScriptPool single({.threads = 1, .maxThreads = 1});
  auto one = single.NewLane(), two = single.NewLane();
  std::atomic<int> alone{-1}, queued{-1};
  single.Post(one, [&] {
    alone = single.OthersAtWork() ? 1 : 0;
    single.Post(two, [] {});
    queued = single.OthersAtWork() ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return queued >= 0; }));
  EXPECT_EQ(alone, 0);
  EXPECT_EQ(queued, 1);
}

// Waiting for the broker is not a stall: nobody takes over, everyone is meant to slow down.
TEST(ScriptPool, BackPressureDoesNotGrowThePool) {
  ScriptPool pool({.threads = 1, .maxThreads = 8, .longTask = 20ms});
  std::atomic<bool> go{false};
  auto a = pool.NewLane(), b = pool.NewLane();
  pool.Post(a, [&] {
    const script::BackPressureScope publishing;
    while (!go) std::this_thread::sleep_for(1ms);
  });
  std::atomic<bool> ranB{false};
  pool.Post(b, [&] { ranB = true; });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool.threadCount(), 1u);
  EXPECT_FALSE(ranB);
  go = true;
  EXPECT_TRUE(WaitUntil([&] { return ranB.load(); }));
}

// Urgent tasks (a new connection's first task) run before the work already queued, on their own
// lane and on others, while each lane's ordinary tasks keep their order; a long run of urgent
// work still lets ordinary work through now and then.
TEST(ScriptPool, UrgentTasksGoFirstWithoutStarvingTheRest) {
  ScriptPool pool({.threads = 1, .maxThreads = 1});
  auto a = pool.NewLane(), b = pool.NewLane(), c = pool.NewLane();
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> go{false};
  const auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      order.push_back(what);
    };
  };
  pool.Post(a, [&] { while (!go) std::this_thread::sleep_for(1ms); });
  for (int i = 0; i < 3; ++i) {
    pool.Post(a, note("a" + std::to_string(i)));
    pool.Post(b, note("b" + std::to_string(i)));
  }
  pool.Post(a, note("ua"), /*urgent=*/true);
  pool.Post(b, note("ub"), /*urgent=*/true);
  for (int i = 0; i < 40; ++i) pool.Post(c, note("uc"), /*urgent=*/true);
  go = true;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 48;
  }));
  const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  for (const char* queued : {"a0", "b0"}) {
    EXPECT_LT(at("ua"), at(queued));
    EXPECT_LT(at("ub"), at(queued));
  }
  EXPECT_LT(at("a0"), at("a1"));
  EXPECT_LT(at("a1"), at("a2"));
  EXPECT_LT(at("b0"), at("b1"));
  EXPECT_LT(at("b1"), at("b2"));
  // Ordinary work got turns while urgent work was still queued.
  EXPECT_LT(at("a0"), std::find(order.rbegin(), order.rend(), "uc").base() - order.begin() - 1);
}

TEST(ScriptPool, StopRunsWhatIsQueuedThenRefusesMore) {
  auto pool = std::make_unique<ScriptPool>(ScriptPool::Options{.threads = 2, .maxThreads = 2});
  auto lane = pool->NewLane();
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) pool->Post(lane, [&] {
      std::this_thread::sleep_for(100us);
      ++ran;
    });
  pool->Stop();
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(pool->threadCount(), 0u);
  EXPECT_FALSE(pool->Post(lane, [&] { ++ran; }));
}

}  // namespace
}  // namespace tsd::driver
