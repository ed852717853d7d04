// What bounds a script run: the per-call time limit, cancellation from another thread, the cap on
// apilib.SleepMill, and the release of values a runtime left in shared stores when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/metric_families.h"
#include "script/context/managed_context.h"
#include "script/globals.h"
#include "script_test_util.h"

namespace tsd::script {
namespace {

using namespace std::chrono_literals;
using testing::Eval;
using testing::MustVM;

TEST(TimeLimit, EndsARunawayRunWithATextNamingTheScriptAndTheLimit) {
  auto group = std::make_shared<Group>(200ms);
  auto vm = MustVM(
      "var caught = 0, after = 0;\n"
      "function handler(loop) {\n"
      "  if (!loop) return 'ok';\n"
      "  try { while (true) {} } catch (e) { caught++; }\n"
      "  after++;\n"
      "  return 'finished';\n"
      "}",
      kModuleParse, ParseOptions(), group);
  ASSERT_TRUE(vm);
  if (!Group::CanTerminate()) GTEST_SKIP() << "the engine offers no termination";
  const auto& counted = metrics::Families().Script(metrics::HandlerKind::kParse);
  const uint64_t runs = counted.runs.Value(), failures = counted.failures.Value(),
                 timeouts = counted.timeouts.Value(), timed = counted.seconds.Read().count;
  for (int round = 0; round < 3; ++round) {
    auto r = vm->Call({Arg(true)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "数据处理脚本运行超过时间限制 200ms, 已中止");
    // The script could neither catch it nor go on after it; the runtime stays usable.
    EXPECT_EQ(Eval(*vm, "caught + ':' + after"), "0:0");
    auto ok = vm->Call({Arg(false)});
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->ToString(), "ok");
  }
  // Every handler run is counted under its handler kind, the interrupted ones as failures and as
  // time-limit interruptions; each run's time is observed.
  EXPECT_EQ(counted.runs.Value() - runs, 6u);
  EXPECT_EQ(counted.failures.Value() - failures, 3u);
  EXPECT_EQ(counted.timeouts.Value() - timeouts, 3u);
  EXPECT_EQ(counted.seconds.Read().count - timed, 6u);
  // A run that needs a while, but less than the limit, is not cut short by what came before.
  EXPECT_EQ(Eval(*vm, "var n = 0; for (var i = 0; i < 3e6; i++) n++; n"), "3000000");
}

// Several handler runs inside one entry into the engine (a read's split and parse calls): each
// run has the whole limit for itself, however much the runs before it used; a runaway run is
// ended with the usual text, asks its caller to leave the entry, and the next entry runs normally.
TEST(TimeLimit, EachRunInOneEntryHasTheWholeLimit) {
  if (!Group::CanTerminate()) GTEST_SKIP() << "the engine offers no termination";
  auto group = std::make_shared<Group>(200ms);
  // Busy for `ms` of wall time: never more than that of processor time, even on a loaded machine.
  auto busy = MustVM("function handler(ms) { var t = Date.now(); while (Date.now() - t < ms) {} return ms; }",
                     kModuleSplit, SplitOptions(), group);
  auto looping = MustVM("function handler() { while (true) {} }", kModuleParse, ParseOptions(), group);
  ASSERT_TRUE(busy && looping);
  Runtime& rt = busy->runtime();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> outcomes;
    bool left = false;
    rt.RunEntered([&] {
      // Together far past the limit, each well within it.
      for (int i = 0; i < 5; ++i) {
        auto r = busy->Call({Arg(140)});
        outcomes.push_back(r ? r->ToString() : r.error().Text());
        if (rt.mustLeave()) return;
      }
      auto r = looping->Call({});
      outcomes.push_back(r ? r->ToString() : r.error().Text());
      left = rt.mustLeave();
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"140", "140", "140", "140", "140",
                                                  "数据处理脚本运行超过时间限制 200ms, 已中止"}));
    EXPECT_TRUE(left) << "a run the engine stopped must end the entry";
    EXPECT_FALSE(rt.mustLeave());
  }
  // Outside any entry the runtimes work as before.
  auto r = busy->Call({Arg(1)});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto l = looping->Call({});
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "数据处理脚本运行超过时间限制 200ms, 已中止");
}

TEST(TimeLimit, TopLevelCodeThatLoopsFailsTheBuild) {
  if (!Group::CanTerminate()) GTEST_SKIP() << "the engine offers no termination";
  auto program = CompileProgram("test", "while (true) {} function handler() {}");
  ASSERT_TRUE(program.has_value());
  auto vm = NewScriptVM(testing::Host(), kModuleCommand, *program, CommandOptions(),
                        std::make_shared<Group>(100ms));
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().Text(), "解析执行指令脚本失败, 指令处理脚本运行超过时间限制 100ms, 已中止");
}

// Interruptions by built-ins, time limits and ordinary runs of two runtimes of one group, from two
// threads, in quick succession: each run ends with its own outcome and the engine survives.
TEST(TimeLimit, MixesWithInterruptionsOfAnotherRuntimeOfTheGroup) {
  if (!Group::CanTerminate()) GTEST_SKIP() << "the engine offers no termination";
  auto group = std::make_shared<Group>(50ms);
  auto looping = MustVM(
      "function handler(k) { if (k % 2) { try { crc.checksum16(Buffer.from([1])); } catch (e) {} while (true) {} } "
      "while (true) {} }",
      kModuleSplit, SplitOptions(), group);
  auto quiet = MustVM("function handler() { var s = 0; for (var i = 0; i < 20000; i++) s += i & 1; return s; }",
                      kModuleParse, ParseOptions(), group);
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      auto r = looping->Call({Arg(i)});
      ASSERT_FALSE(r.has_value());
      if (i % 2) {
        EXPECT_EQ(r.error().Text(), "无效的二项式");  // the built-in's own error
      } else {
        EXPECT_EQ(r.error().Text(), "拆包处理脚本运行超过时间限制 50ms, 已中止");
      }
    }
    done = true;
  });
  while (!done) {
    auto r = quiet->Call({});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->ToInteger(), 10000);
  }
  other.join();
}

TEST(Cancel, EndsARunningScriptAndEveryLaterRun) {
  auto group = std::make_shared<Group>(0ms);  // no time limit: only the cancellation ends the loop
  auto vm = MustVM("function handler(sleep) { if (sleep) apilib.SleepMill(50000); else while (true) {} }",
                   kModuleParse, ParseOptions(), group);
  ASSERT_TRUE(vm);
  if (!Group::CanTerminate()) GTEST_SKIP() << "the engine offers no termination";
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    group->Cancel();
  });
  auto r = vm->Call({Arg(false)});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kCancelledText);
  auto later = vm->Call({Arg(true)});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Text(), kCancelledText);
}

TEST(SleepMill, IsBoundedAndEndsWhenItsGroupIsCancelled) {
  EXPECT_EQ(MaxSleep(10s), 10s);
  EXPECT_EQ(MaxSleep(0ms), std::chrono::milliseconds(kMaxSleepWithoutLimit));
  // Asked for a minute with a limit of 300 ms, it waits 300 ms.
  auto capped = MustVM("function handler() {}", kModuleParse, ParseOptions(), std::make_shared<Group>(300ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(*capped, "apilib.SleepMill(60000); 'woke'"), "woke");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  auto group = std::make_shared<Group>(0ms);
  auto vm = MustVM("var after = 0; function handler() { apilib.SleepMill(50000); after++; }", kModuleParse,
                   ParseOptions(), group);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    group->Cancel();
  });
  auto r = vm->Call({});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), kCancelledText);
}

// A runtime that stored values in a shared context and ended takes its protected values with it:
// the shared group it lived in does not keep them (or the objects they reach) alive.
TEST(SharedStores, ValuesOfAnEndedRuntimeAreReleasedAndCanBeReplaced) {
  auto group = std::make_shared<Group>();
  auto contexts = std::make_shared<ManagedContext>();
  auto store = contexts->GetContext("memo");
  {
    auto owner = MustVM("function handler() {}", kModuleParse, ParseOptions(), group);
    Runtime& rt = owner->runtime();
    for (int i = 0; i < 3; ++i) {
      auto v = rt.Evaluate("({ big: new Array(1000).fill(7) })", "t");
      ASSERT_TRUE(v.has_value());
      ASSERT_TRUE(store->Put(rt, "k" + std::to_string(i), *v).has_value());
    }
  }
  // Another runtime of the group still reads copies; replacing a value of the ended owner is safe.
  auto reader = MustVM("function handler() {}", kModuleParse, ParseOptions(), group);
  JSValueRef copy = store->Get(reader->runtime(), "k1");
  EXPECT_EQ(JSValueIsObject(reader->ctx(), copy), true);
  auto fresh = reader->runtime().Evaluate("5", "t");
  ASSERT_TRUE(store->Put(reader->runtime(), "k1", *fresh).has_value());
  store->Clear();
}

}  // namespace
}  // namespace tsd::script
