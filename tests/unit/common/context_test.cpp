/*
 * Checks what a context derived from another one inherits: values, cancellation and deadlines.
 * Each test builds a short chain of contexts and looks at it from both ends, since effects must
 * travel from parent to child and not back.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tsd {
namespace {

using namespace std::chrono_literals;

const ContextKey kKey{"k"};
const ContextKey kOther{"other"};

TEST(Context, ValuesAreFoundNearestFirstAndTyped) {
  Context root;
  auto a = root.WithValue(kKey, std::string("a"));
  auto b = a.WithValue(kKey, std::string("b"));
  ASSERT_NE(b.Value<std::string>(kKey), nullptr);
  EXPECT_EQ(*b.Value<std::string>(kKey), "b");
  EXPECT_EQ(*a.Value<std::string>(kKey), "a");
  EXPECT_EQ(b.Value<int>(kKey), nullptr);  // another type counts as absent
  EXPECT_EQ(b.Value<std::string>(kOther), nullptr);
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithValue(kKey, 1).WithCancel();
  auto grandchild = child.WithValue(kOther, 2);
  // The grandchild was derived with WithValue alone, so the cancellation has to pass through a
  // context that has no cancel function of its own.
  cancel_child();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");

  auto [late, cancel_late] = parent.WithCancel();
  std::atomic<bool> fired{false};
  late.OnCancel([&] { fired = true; });
  std::thread t([&, c = cancel_parent] { c(); });
  late.Wait();
  // Joining before `fired` is read makes the check independent of whether Wait returns before or
  // after the callback has run.
  t.join();
  EXPECT_TRUE(fired);
  auto [after, cancel_after] = parent.WithCancel();  // derived from an already cancelled parent
  EXPECT_TRUE(after.Done());
}

TEST(Context, DeadlineExpiresAndIsInherited) {
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  auto [longer, cancel2] = ctx.WithTimeout(10s);
  EXPECT_FALSE(longer.Done());
  EXPECT_LE(*longer.Deadline(), *ctx.Deadline());  // a child cannot outlive its parent's deadline
  // The 5s is only a cap: the inherited 30ms deadline should end the wait long before it.
  EXPECT_TRUE(longer.WaitFor(5s));
  EXPECT_EQ(longer.Err()->Text(), "context deadline exceeded");
  EXPECT_FALSE(Context().WaitFor(1ms));
}

}  // namespace
}  // namespace tsd
