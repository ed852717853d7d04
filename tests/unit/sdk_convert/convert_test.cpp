/*
 * Checks three conversions: a raw tag value to its final number, that number through a range rule,
 * and an untyped value to a double or a string. Most tests are tables whose rows are put together
 * by small builders, and Check runs each range row and compares all the parts of its result. The
 * previous value is an input of each row and no state is kept between calls, so rows can be added
 * or reordered freely. Numbers are compared exactly, without a tolerance, because the arithmetic
 * is decimal.
 */
#include "sdk/convert.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace tsd::sdk::convert {
namespace {

using numberx::Decimal;
using std::nullopt;
using OptD = std::optional<double>;

Decimal D(double v) { return Decimal::FromFloat64(v); }

// The raw bounds come first, then the engineering bounds. nullopt leaves a bound unset, which is
// different from 0 and decides whether a value is scaled or only clamped.
TagValue Scale(OptD min_raw, OptD max_raw, OptD min_value, OptD max_value) {
  TagValue tv;
  tv.MinRaw = min_raw;
  tv.MaxRaw = max_raw;
  tv.MinValue = min_value;
  tv.MaxValue = max_value;
  return tv;
}

// With all four bounds the value is mapped linearly and may run past the ends: for raw 4..20 to
// 0..100, 12 gives (12 - 4) / 16 × 100 = 50, and 150 on 0..100 to 0..10 gives 15. With raw bounds
// alone the value is clamped. Equal raw bounds would mean a division by zero, so they clamp as
// well: 3 becomes 5.
TEST(TagValueConversion, ScalingClampingRoundingAndMultiplier) {
  // Rounding comes before the multiplier: 1.25 with one place is 1.3 and times 10 gives 13, where
  // the other order would give 12.5. Halves go away from zero, so -2.5 becomes -3, and negative
  // places round to the left of the point: 1234 with -1 is 1230.
  struct Case {
    const char* name;
    std::optional<TagValue> tv;
    std::optional<int32_t> fixed;
    OptD mod;
    double raw;
    double want;
  } cases[] = {
      {"no rules", nullopt, nullopt, nullopt, 12.75, 12.75},
      {"scaled mid", Scale(0, 100, 0, 10), nullopt, nullopt, 50, 5},
      {"extrapolated above", Scale(0, 100, 0, 10), nullopt, nullopt, 150, 15},
      {"extrapolated below", Scale(0, 100, 0, 10), nullopt, nullopt, -10, -1},
      {"clamp max only", Scale(nullopt, 100, nullopt, nullopt), nullopt, nullopt, 150, 100},
      {"inside max only", Scale(nullopt, 100, nullopt, nullopt), nullopt, nullopt, 50, 50},
      {"clamp min only", Scale(10, nullopt, nullopt, nullopt), nullopt, nullopt, 3, 10},
      {"equal raw bounds clamp", Scale(5, 5, 0, 10), nullopt, nullopt, 3, 5},
      {"engineering offset", Scale(4, 20, 0, 100), nullopt, nullopt, 12, 50},
      {"fixed 2", nullopt, 2, nullopt, 3.14159, 3.14},
      {"fixed 0 half up", nullopt, 0, nullopt, 2.5, 3},
      {"fixed 0 half away negative", nullopt, 0, nullopt, -2.5, -3},
      {"fixed -1", nullopt, -1, nullopt, 1234, 1230},
      {"fixed then mod", nullopt, 1, 10, 1.25, 13},
      {"decimal mod", nullopt, nullopt, 3, 0.1, 0.3},
      {"decimal mod small", nullopt, nullopt, 0.1, 3, 0.3},
      // 2 ÷ 3 carried to 16 places and rounded up; binary division gives 0.6666666666666666.
      {"sixteen places", Scale(0, 3, 0, 1), nullopt, nullopt, 2, 0.6666666666666667},
  };
  for (const auto& c : cases) {
    Tag tag;
    tag.TagValue = c.tv;
    tag.Fixed = c.fixed;
    tag.Mod = c.mod;
    // Exact equality is intended. In binary 0.1 × 3 gives 0.30000000000000004, so a calculation
    // that slipped into doubles would fail here.
    EXPECT_EQ(Value(tag, D(c.raw)).Float64(), c.want) << c.name;
  }
}

TEST(TagValueConversion, Float32RawKeepsItsOwnShortestForm) {
  Tag tag;
  tag.Mod = 3;
  // Widened to double first, 0.1f would be 0.10000000149011612 and the product would not be 0.3.
  // The decimal has to be made from the float's own shortest form.
  EXPECT_EQ(Value(tag, Decimal::FromFloat32(0.1f)).Float64(), 0.3);
}

// A "range" condition reads min and max, while "greater" and "less" read value; the operands not
// used stay nullopt. def marks the condition that supplies the limit for the "boundary" action,
// and invalid_type is the label reported when an "invalid" rule matches.
RangeCondition Cond(std::string mode, std::string condition, OptD min, OptD max, OptD value,
                    bool def = false, std::string invalid_type = "") {
  RangeCondition c;
  c.Mode = std::move(mode);
  c.Condition = std::move(condition);
  c.MinValue = min;
  c.MaxValue = max;
  c.Value = value;
  c.DefaultCondition = def;
  c.InvalidType = std::move(invalid_type);
  return c;
}

// Builds a rule with bounds on the rule itself, which takes precedence over any method or
// conditions.
sdk::Range Band(double lo, double hi, std::string active, OptD fixed_value = nullopt) {
  sdk::Range r;
  r.MinValue = lo;
  r.MaxValue = hi;
  r.Active = std::move(active);
  r.FixedValue = fixed_value;
  // A band rule ignores method and conditions.
  r.Method = "valid";
  // A decoy that would change the results if it were evaluated: 50 lies outside 1000..2000 and
  // would be rejected, yet "band inside" expects it back unchanged.
  r.Conditions = {Cond("number", "range", 1000, 2000, nullopt)};
  return r;
}

// Leaves the rule's own MinValue and MaxValue unset, so that the method and its conditions decide.
sdk::Range Rule(std::string method, std::vector<RangeCondition> conds, std::string active,
                std::string action = "", OptD fixed_value = nullopt) {
  sdk::Range r;
  r.Method = std::move(method);
  r.Conditions = std::move(conds);
  r.Active = std::move(active);
  r.InvalidAction = std::move(action);
  r.FixedValue = fixed_value;
  return r;
}

// value is the number to report, with nullopt when it is dropped. raw holds the original number
// when the rule rejects it and the action is "save". remember is true in the rows for the "valid"
// and "invalid" methods and false for absent rules, bands and unknown methods.
struct RangeCase {
  const char* name;
  std::optional<sdk::Range> rule;
  OptD previous;
  double v;
  OptD value;
  OptD raw;
  std::string type;
  bool remember;
};

void Check(const RangeCase& c) {
  std::optional<Decimal> prev;
  // An absent previous value and a previous value of 0 are different cases, so the decimal is made
  // only when the row has one.
  if (c.previous) prev = D(*c.previous);
  const RangeResult r = Range(c.rule, prev, D(c.v));
  // Comparing optionals covers both halves: an empty result equals only an empty expectation and
  // never 0.
  EXPECT_EQ(r.value, c.value) << c.name;
  EXPECT_EQ(r.raw, c.raw) << c.name;
  EXPECT_EQ(r.invalidType, c.type) << c.name;
  EXPECT_EQ(r.remember, c.remember) << c.name;
}

// Without the operand it needs, a band does the reverse of a "valid" rule. "fixed" with no value
// lets 120 through here but drops the number there, and "latest" with no previous value drops it
// here but lets it through there.
TEST(RangeRule, AbsentRuleAndBand) {
  const RangeCase cases[] = {
      {"no rule", nullopt, 5, 7, 7, nullopt, "", false},
      {"band inside", Band(0, 100, "boundary"), nullopt, 50, 50, nullopt, "", false},
      {"band edge", Band(0, 100, "boundary"), nullopt, 100, 100, nullopt, "", false},
      {"band boundary above", Band(0, 100, "boundary"), nullopt, 120, 100, nullopt, "", false},
      {"band boundary below", Band(0, 100, "boundary"), nullopt, -5, 0, nullopt, "", false},
      {"band discard", Band(0, 100, "discard"), nullopt, 120, nullopt, nullopt, "", false},
      {"band fixed without value", Band(0, 100, "fixed"), nullopt, 120, 120, nullopt, "", false},
      {"band fixed", Band(0, 100, "fixed", 7), nullopt, 120, 7, nullopt, "", false},
      {"band latest with previous", Band(0, 100, "latest"), 42, 120, 42, nullopt, "", false},
      {"band latest without", Band(0, 100, "latest"), nullopt, 120, nullopt, nullopt, "", false},
      {"band other action", Band(0, 100, "whatever"), nullopt, 120, 120, nullopt, "", false},
      {"unknown method", Rule("other", {Cond("number", "greater", nullopt, nullopt, 0)}, "discard"),
       nullopt, 5, 5, nullopt, "", false},
  };
  for (const auto& c : cases) Check(c);
}

// The conditions list what is allowed, and one match is enough: 150 fails 0..100 but passes
// "greater than 140". With no conditions every number passes. A condition that is incomplete,
// unknown or written in another letter case never matches, so it does not let the number through.
// raw is filled only for a rejected number, even with "save".
TEST(RangeRule, ValidConditions) {
  const auto number_0_100 = Cond("number", "range", 0, 100, nullopt);
  const RangeCase cases[] = {
      {"no conditions", Rule("valid", {}, "discard"), nullopt, 5, 5, nullopt, "", true},
      {"valid value", Rule("valid", {number_0_100}, "discard", "save"), nullopt, 50, 50, nullopt,
       "", true},
      {"discard and save", Rule("valid", {number_0_100}, "discard", "save"), nullopt, 150, nullopt,
       150, "", true},
      {"discard without save", Rule("valid", {number_0_100}, "discard"), nullopt, 150, nullopt,
       nullopt, "", true},
      {"fixed", Rule("valid", {number_0_100}, "fixed", "", 9), nullopt, 150, 9, nullopt, "", true},
      {"fixed without value", Rule("valid", {number_0_100}, "fixed"), nullopt, 150, nullopt,
       nullopt, "", true},
      {"latest with previous", Rule("valid", {number_0_100}, "latest"), 60, 150, 60, nullopt, "",
       true},
      {"latest without previous", Rule("valid", {number_0_100}, "latest"), nullopt, 150, 150,
       nullopt, "", true},
      {"boundary without default", Rule("valid", {number_0_100}, "boundary", "save"), nullopt, 150,
       nullopt, 150, "", true},
      {"second condition matches",
       Rule("valid", {number_0_100, Cond("number", "greater", nullopt, nullopt, 140)}, "discard"),
       nullopt, 150, 150, nullopt, "", true},
      {"range needs both bounds",
       Rule("valid", {Cond("number", "range", 0, nullopt, nullopt)}, "discard"), nullopt, 5,
       nullopt, nullopt, "", true},
      {"unknown condition",
       Rule("valid", {Cond("number", "equal", nullopt, nullopt, 5)}, "discard"), nullopt, 5,
       nullopt, nullopt, "", true},
      {"mode names are case sensitive",
       Rule("valid", {Cond("Number", "range", 0, 100, nullopt)}, "discard"), nullopt, 5, nullopt,
       nullopt, "", true},
  };
  for (const auto& c : cases) Check(c);
}

// When no condition matches, "boundary" replaces the number with the nearest limit of the default
// condition. If several are marked default the last one counts, so 150 becomes 50 and not 10. A
// default condition without its operand has no limit to give, and the number is dropped.
TEST(RangeRule, BoundaryFollowsTheDefaultCondition) {
  // Rates are percentages of the previous value: from 100 to 130 is +30 %, and the limit of 10
  // gives 100 × 1.10 = 110. With no previous value, or with 0, there is no rate, and 130 passes
  // unchanged.
  const auto rate_less_10 = Cond("rate", "less", nullopt, nullopt, 10, true);
  // Deltas are absolute steps from the previous value: around 100 the allowed span is 90..110, so
  // 130 becomes 110 and 80 becomes 90.
  const auto delta_pm10 = Cond("delta", "range", -10, 10, nullopt, true);
  const RangeCase cases[] = {
      {"rate less: +30% capped at +10%", Rule("valid", {rate_less_10}, "boundary"), 100, 130, 110,
       nullopt, "", true},
      {"rate with previous 0 cannot be computed", Rule("valid", {rate_less_10}, "boundary"), 0, 130,
       130, nullopt, "", true},
      {"rate without previous", Rule("valid", {rate_less_10}, "boundary"), nullopt, 130, 130,
       nullopt, "", true},
      {"delta above", Rule("valid", {delta_pm10}, "boundary"), 100, 130, 110, nullopt, "", true},
      {"delta below", Rule("valid", {delta_pm10}, "boundary"), 100, 80, 90, nullopt, "", true},
      {"delta without previous", Rule("valid", {delta_pm10}, "boundary"), nullopt, 130, 130,
       nullopt, "", true},
      {"rate range above",
       Rule("valid", {Cond("rate", "range", -10, 10, nullopt, true)}, "boundary"), 100, 130, 110,
       nullopt, "", true},
      {"rate range below",
       Rule("valid", {Cond("rate", "range", -10, 10, nullopt, true)}, "boundary"), 100, 50, 90,
       nullopt, "", true},
      {"number range above",
       Rule("valid", {Cond("number", "range", 0, 100, nullopt, true)}, "boundary", "save"), nullopt,
       150, 100, 150, "", true},
      {"number greater gives its value",
       Rule("valid", {Cond("number", "greater", nullopt, nullopt, 200, true)}, "boundary"), nullopt,
       150, 200, nullopt, "", true},
      {"delta greater",
       Rule("valid", {Cond("delta", "greater", nullopt, nullopt, 5, true)}, "boundary"), 100, 101,
       105, nullopt, "", true},
      {"last default wins",
       Rule("valid",
            {Cond("number", "range", 0, 10, nullopt, true),
             Cond("number", "range", 0, 100, nullopt, false),
             Cond("number", "range", 0, 50, nullopt, true)},
            "boundary"),
       nullopt, 150, 50, nullopt, "", true},
      {"default without operand",
       Rule("valid", {Cond("number", "greater", nullopt, nullopt, nullopt, true)}, "boundary"),
       nullopt, 150, nullopt, nullopt, "", true},
  };
  for (const auto& c : cases) Check(c);
}

// Here the conditions list what is forbidden, so no match, or no conditions at all, means the
// number is good. The first match decides the reported type: 150 exceeds both 10 and 100 and is
// labelled "a". A rate against a previous value of 0 is skipped, while 100 to 150 is +50 % and
// matches.
TEST(RangeRule, InvalidConditions) {
  const auto over = Cond("number", "greater", nullopt, nullopt, 100, false, "over");
  // The first two rows form a sequence. With nothing to fall back on, 150 is kept although it is
  // invalid, and it is remembered; the next report of 200 then yields that 150, with 200 kept as
  // raw.
  const RangeCase cases[] = {
      {"first report latest keeps value", Rule("invalid", {over}, "latest", "save"), nullopt, 150,
       150, 150, "over", true},
      {"next report latest gives previous", Rule("invalid", {over}, "latest", "save"), 150, 200,
       150, 200, "over", true},
      {"no match", Rule("invalid", {over}, "latest", "save"), nullopt, 50, 50, nullopt, "", true},
      {"no conditions", Rule("invalid", {}, "discard"), nullopt, 50, 50, nullopt, "", true},
      {"discard", Rule("invalid", {over}, "discard"), nullopt, 150, nullopt, nullopt, "over", true},
      {"fixed", Rule("invalid", {over}, "fixed", "", 1), nullopt, 150, 1, nullopt, "over", true},
      {"boundary is not available", Rule("invalid", {over}, "boundary", "save"), nullopt, 150,
       nullopt, 150, "over", true},
      {"first matching condition names the type",
       Rule("invalid", {Cond("number", "greater", nullopt, nullopt, 10, false, "a"), over},
            "discard"),
       nullopt, 150, nullopt, nullopt, "a", true},
      {"rate skipped while previous is 0",
       Rule("invalid", {Cond("rate", "greater", nullopt, nullopt, 10, false, "jump")}, "discard"),
       0, 150, 150, nullopt, "", true},
      {"rate matches with previous",
       Rule("invalid", {Cond("rate", "greater", nullopt, nullopt, 10, false, "jump")}, "discard"),
       100, 150, nullopt, nullopt, "jump", true},
  };
  for (const auto& c : cases) Check(c);
}

TEST(UntypedConversion, NormalisesPlainValuesAndRefusesOthers) {
  // Both steps are strict: a refused value or a result that holds a string instead of a double
  // throws and fails the test, so a wrong type cannot pass as a number.
  auto num = [](const sdk::Value& v) { return std::get<double>(GetValueByType(v).value()); };
  EXPECT_EQ(std::get<std::string>(GetValueByType(sdk::Value("abc")).value()), "abc");
  EXPECT_EQ(num(sdk::Value(true)), 1.0);
  EXPECT_EQ(num(sdk::Value(false)), 0.0);
  // One level of reference is followed. A reference to a reference is refused, as the list below
  // shows.
  EXPECT_EQ(num(sdk::Value(std::make_shared<const sdk::Value>(7))), 7.0);
  EXPECT_EQ(num(sdk::Value(int8_t{-3})), -3.0);
  // Unsigned values convert as unsigned here (unlike the numeric path of WritePoints).
  EXPECT_EQ(num(sdk::Value(std::numeric_limits<uint64_t>::max())), 18446744073709551615.0);
  // A float is simply widened here, to 0.10000000149011612, and does not go through its shortest
  // decimal form as in the tag conversion.
  EXPECT_EQ(num(sdk::Value(0.1f)), static_cast<double>(0.1f));

  const std::string refused =
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
      "float64, string, bool";
  // A list, bytes, a double reference, a null reference and an empty value all get the same
  // message, which names the accepted types and not the offending one.
  const sdk::Value others[] = {
      sdk::Value(Json::array({1, 2})),
      sdk::Value(Bytes{"\x01"}),
      sdk::Value(std::make_shared<const sdk::Value>(std::make_shared<const sdk::Value>(7))),
      sdk::Value(ValueRef()),
      sdk::Value(),
  };
  for (const auto& v : others) {
    auto r = GetValueByType(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), refused);
  }
}

}  // namespace
}  // namespace tsd::sdk::convert
