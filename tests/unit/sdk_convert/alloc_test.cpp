// The conversion of everyday values must not touch the heap: it runs for every field of every
// report. Counts allocations made by this thread while a conversion runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "sdk/convert.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Replacements of the global allocation functions: malloc and free pair up here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tsd::sdk::convert {
namespace {

TEST(Allocation, ConvertingEverydayValuesDoesNotAllocate) {
  Tag tag;
  tag.TagValue = TagValue{0, 10, 4, 20};
  tag.Fixed = 2;
  tag.Mod = 0.1;
  sdk::Range rule;
  rule.Method = "valid";
  rule.Active = "boundary";
  RangeCondition rate;
  rate.Mode = "rate";
  rate.Condition = "range";
  rate.MinValue = -10;
  rate.MaxValue = 10;
  rate.DefaultCondition = true;
  rule.Conditions = {rate};
  const std::optional<sdk::Range> r = rule;
  const std::optional<Decimal> previous = Decimal::FromFloat64(3.3);

  allocations = 0;
  counting = true;
  double sink = 0;
  for (double raw : {12.0, 13.37, 19.99, -5.5, 1e6}) {
    const Decimal v = Value(tag, Decimal::FromFloat64(raw));
    const RangeResult res = Range(r, previous, v);
    sink += res.value.value_or(0) + v.Float64();
  }
  const Decimal f32 = Value(tag, Decimal::FromFloat32(7.25f));
  sink += f32.Float64();
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_NE(sink, 0);
}

}  // namespace
}  // namespace tsd::sdk::convert
