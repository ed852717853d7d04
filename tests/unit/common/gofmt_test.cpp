/*
 * Pins the text that durations, nested values and floats are printed as, and the errors of the
 * duration parser, to the conventions of Go. Most tests run a table of inputs against exact
 * strings, so a change in a single character shows up. The last test covers the masking of secrets
 * in a JSON document.
 */
#include "common/gofmt.h"

#include <gtest/gtest.h>

namespace tsd {
namespace {

using namespace std::chrono_literals;

// Units run from the largest that fits, and smaller ones stay even when zero: 600s is "10m0s",
// while 3661s splits into 3600 + 60 + 1. Below a second a single unit with a fraction is used, so
// 1500us is "1.5ms".
TEST(Duration, FormatsLikeOperatorsReadThem) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {5s, "5s"},           {600s, "10m0s"},     {3661s, "1h1m1s"},
      {1500ms, "1.5s"},   {100ms, "100ms"},     {1500us, "1.5ms"},   {7ns, "7ns"},
      {-90s, "-1m30s"},   {Duration(1001), "1.001µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesUnitsAndRejectsNonsense) {
  struct Case {
    const char* in;
    // Expected nanoseconds: "2h45m" is 7200s + 2700s = 9900s. A bare "0" needs no unit, although
    // "10" is refused below.
    int64_t ns;
  } good[] = {{"10s", 10'000'000'000}, {"1.5h", 5'400'000'000'000}, {"2h45m", 9'900'000'000'000},
              {"300ms", 300'000'000},  {"-1m", -60'000'000'000},     {"0", 0},
              {"1us", 1000},           {"1µs", 1000}};
  for (const auto& c : good) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  auto parsecs = ParseDuration("5 parsecs");
  ASSERT_FALSE(parsecs);
  // The unit is taken as everything after the digits, which is why the quoted unit begins with a
  // space.
  EXPECT_EQ(parsecs.error().Text(), "time: unknown unit \" parsecs\" in duration \"5 parsecs\"");
  EXPECT_EQ(ParseDuration("10").error().Text(), "time: missing unit in duration \"10\"");
  EXPECT_FALSE(ParseDuration(""));
  EXPECT_FALSE(ParseDuration("s"));
}

TEST(GoValue, PrintsRecordsMapsAndLists) {
  GoValue rec = GoStruct({{"Host", "h"}, {"Port", 9224}, {"Wait", Duration(5s)},
                          {"Nested", GoStruct({{"A", true}, {"B", GoValue()}})},
                          {"List", GoValue::List{"a", "b"}}});
  EXPECT_EQ(PlusV(rec), "{Host:h Port:9224 Wait:5s Nested:{A:true B:<nil>} List:[a b]}");
  EXPECT_EQ(V(rec), "{h 9224 5s {true <nil>} [a b]}");
  // The keys are written out of order on purpose, b before a and y before x, since the printed map
  // must come out sorted.
  auto j = Json::parse(R"({"b":{"y":1.5,"x":"t"},"a":[1,2]})");
  EXPECT_EQ(PlusV(GoValue::FromJson(j)), "map[a:[1 2] b:map[x:t y:1.5]]");
}

TEST(GoValue, FloatsPrintShortestWithTheExponentFormOutsideTheUsualRange) {
  struct Case {
    double v;
    // The plain form ends between 123456 and 1e6 at the top, and between 0.0001 and 0.00001 at the
    // bottom. Exponents have at least two digits.
    const char* want;
  } cases[] = {{0, "0"},           {1.5, "1.5"},         {123456, "123456"},
               {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
               {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"}, {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloatV(c.v), c.want) << c.v;
}

TEST(Secrets, AreMaskedAtAnyDepth) {
  auto j = Json::parse(R"({"mq":{"mqtt":{"password":"p","username":"u"}},
                           "grpcclient":{"secretkey":"s","accesskey":"a"},
                           "etcd":{"password":""},"token":"t"})");
  // Masking goes by key name at each level: password, secretkey and token are replaced, while
  // username and accesskey stay readable.
  auto m = MaskSecrets(j);
  EXPECT_EQ(m["mq"]["mqtt"]["password"], "******");
  EXPECT_EQ(m["mq"]["mqtt"]["username"], "u");
  EXPECT_EQ(m["grpcclient"]["secretkey"], "******");
  EXPECT_EQ(m["grpcclient"]["accesskey"], "a");
  EXPECT_EQ(m["etcd"]["password"], "");  // nothing to hide, and it shows the setting is empty
  EXPECT_EQ(m["token"], "******");
}

}  // namespace
}  // namespace tsd
