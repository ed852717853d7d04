/*
 * Checks decimal arithmetic that has to be exact where binary floating point isn't. Values enter
 * from floats, integers or text, pass through the operators, division or rounding, and are
 * compared as strings so that every digit counts. Several cases are chosen to outgrow a 64-bit
 * coefficient, since small and big numbers are held differently and must give the same kind of
 * answer.
 */
#include "sdk/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tsd::sdk::numberx {
namespace {

// Reports bad text as a test failure and carries on with a default Decimal. An ASSERT can't be
// used here, because it returns without a value and so needs a void function.
Decimal P(std::string_view s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(Decimal, FloatsBecomeTheirShortestDecimal) {
  EXPECT_EQ(Decimal::FromFloat64(0.1).String(), "0.1");
  EXPECT_EQ(Decimal::FromFloat64(-1234.5678).String(), "-1234.5678");
  EXPECT_EQ(Decimal::FromFloat64(1e21).String(), "1000000000000000000000");
  // Two characters for "0." and 324 decimal places make 326.
  EXPECT_EQ(Decimal::FromFloat64(5e-324).String().size(), 326u);  // 0.000…5
  // A float32 is read at its own width: 0.1f is 0.1, not 0.100000001490116…
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  // 16777217 is 2^24 + 1, which a float32 can't hold, so the literal is already 16777216 before
  // the conversion sees it.
  EXPECT_EQ(Decimal::FromFloat32(16777217.0f).String(), "16777216");
  EXPECT_EQ(Decimal::FromFloat64(0.0).String(), "0");
}

TEST(Decimal, ArithmeticIsExact) {
  // The classic binary failure: 0.1 + 0.2 != 0.3.
  EXPECT_EQ(Decimal::FromFloat64(0.1) + Decimal::FromFloat64(0.2), Decimal::FromFloat64(0.3));
  // In doubles 0.1 * 3 gives 0.30000000000000004; the decimal product is exactly 0.3 and converts
  // to the same double as the literal.
  EXPECT_EQ((Decimal::FromFloat64(0.1) * Decimal::FromInt(3)).Float64(), 0.3);
  EXPECT_EQ((P("1.5") - P("2.25")).String(), "-0.75");
  // Far apart exponents and results beyond 64 bits go through the big coefficient.
  const Decimal big = Decimal::FromFloat64(1e300) + Decimal::FromInt(1);
  EXPECT_FALSE(big.IsSmall());
  // Getting exactly 1 back shows that the addition kept all 301 digits; in doubles the 1 would
  // have vanished.
  EXPECT_EQ(big - Decimal::FromFloat64(1e300), Decimal::FromInt(1));
  const Decimal max = Decimal::FromInt(std::numeric_limits<int64_t>::max());
  EXPECT_EQ((max + max).String(), "18446744073709551614");
  EXPECT_EQ((max * max).String(), "85070591730234615847396907784232501249");
  // The negated minimum is 2^63, one more than int64_t can hold, so negation must widen too.
  EXPECT_EQ((-Decimal::FromInt(std::numeric_limits<int64_t>::min())).String(),
            "9223372036854775808");
}

TEST(Decimal, DivisionKeepsSixteenPlacesRoundedHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"30", "100", "0.3"},
      {"1", "8", "0.125"},
      {"5", "1e17", "0.0000000000000001"},  // 0.00000000000000005 rounds up
      {"4", "1e17", "0"},                   // 0.00000000000000004 rounds down
      {"1e30", "7", "142857142857142857142857142857.1428571428571429"},
      {"0", "7", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.a).Div(P(c.b)).String(), c.want) << c.a << " / " << c.b;
  }
  // Dividing by zero yields 0 and neither throws nor reports an error, so callers can't tell it
  // from a true zero quotient.
  EXPECT_EQ(P("1").Div(P("0")).String(), "0");
}

TEST(Decimal, RoundsHalfAwayFromZero) {
  struct Case {
    const char* v;
    // Negative places round to the left of the point: with -2 the step is 100, so 49 goes to 0 and
    // 50 to 100. Asking for more places than the value has leaves it alone, with no zeros added.
    int32_t places;
    const char* want;
  } cases[] = {
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"3.14159", 2, "3.14"},
      {"0.125", 2, "0.13"},
      {"-0.125", 2, "-0.13"},
      {"1234", -1, "1230"},
      {"1235", -1, "1240"},
      {"1.5", 3, "1.5"},
      {"49", -2, "0"},
      {"50", -2, "100"},
      {"7", -400, "0"},
      {"123456789012345678901234567890.5", 0, "123456789012345678901234567891"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.v).Round(c.places).String(), c.want) << c.v << " to " << c.places;
  }
}

TEST(Decimal, ComparesExactlyAcrossScales) {
  EXPECT_EQ(P("1.50"), P("1.5"));
  EXPECT_LT(P("0.1"), P("0.10000000000000000001"));
  EXPECT_GT(P("-1e-30"), P("-1e-29"));
  EXPECT_LT(P("-5"), P("0"));
  // The two differ only in the 81st significant digit, so comparing through doubles would call
  // them equal.
  EXPECT_EQ(P("1e40").Cmp(P("1e40") + P("1e-40")), -1);
}

TEST(Decimal, Float64IsTheNearestDouble) {
  EXPECT_EQ(P("0.1").Float64(), 0.1);
  EXPECT_EQ(P("0.6666666666666667").Float64(), 0.6666666666666667);
  EXPECT_EQ(P("123456789012345678901234567890").Float64(), 1.2345678901234568e29);
  EXPECT_EQ(P("9007199254740993").Float64(), 9007199254740992.0);  // ties to even
  EXPECT_EQ(P("1e400").Float64(), std::numeric_limits<double>::infinity());
  // 0.0 and -0.0 compare equal, so this proves the underflow to zero but not its sign.
  EXPECT_EQ(P("-1e-400").Float64(), -0.0);
}

TEST(Decimal, ParseRejectsMalformedText) {
  // The last entry is well formed but its exponent is too large to accept, whereas 1e400 above
  // still parses.
  for (const char* bad : {"", "-", "1.2.3", "abc", "1e", "1e+", "1x", "1e999999"}) {
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tsd::sdk::numberx
