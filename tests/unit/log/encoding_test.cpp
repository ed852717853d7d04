/*
 * Checks the formatting helpers beneath the logger by comparing their output with exact strings:
 * time stamps, text values and short floating-point numbers. The Append functions write into a
 * string the caller passes in, so each result starts from an empty one. One test changes the TZ
 * variable of the process and puts it back before its checks.
 */
#include "log/encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tsd::log::internal {
namespace {

using namespace std::chrono;

// Fixes the date and time so that cases differ in just the nanoseconds and the zone offset, which
// is in seconds east of UTC: 8 * 3600 prints as +08:00.
CivilTime At(int nanos, int offset) { return CivilTime{2026, 12, 15, 11, 47, 29, nanos, offset}; }

TEST(TimeStamp, Layouts) {
  struct Case {
    CivilTime t;
    // The layouts treat the fraction differently: 120000000 ns gives .12 in `nano`, which drops
    // trailing zeros, and .120 in `millis`, which keeps three digits.
    std::string nano, millis;
  };
  const Case cases[] = {
      {At(123456789, 8 * 3600), "2026-12-15T11:47:29.123456789+08:00",
       "2026-12-15T11:47:29.123+08:00"},
      {At(120000000, 0), "2026-12-15T11:47:29.12Z", "2026-12-15T11:47:29.120Z"},
      {At(0, -5 * 3600), "2026-12-15T11:47:29-05:00", "2026-12-15T11:47:29.000-05:00"},
      {At(999999999, 5 * 3600 + 1800), "2026-12-15T11:47:29.999999999+05:30",
       "2026-12-15T11:47:29.999+05:30"},  // truncated, never rounded up
      {At(1000, -(9 * 3600 + 30 * 60)), "2026-12-15T11:47:29.000001-09:30",
       "2026-12-15T11:47:29.000-09:30"},
  };
  for (const Case& c : cases) {
    std::string nano, millis;
    AppendRfc3339Nano(nano, c.t);
    AppendRfc3339Millis(millis, c.t);
    EXPECT_EQ(nano, c.nano);
    EXPECT_EQ(millis, c.millis);
  }
  std::string console, backup;
  AppendConsoleStamp(console, CivilTime{2026, 1, 2, 3, 4, 5, 6000000, 0});
  AppendBackupStamp(backup, CivilTime{2026, 1, 2, 3, 4, 5, 6000000, 0});
  EXPECT_EQ(console, "2026/01/02 03:04:05 ");
  EXPECT_EQ(backup, "2026-01-02T03-04-05.006");
}

TEST(TimeStamp, LocalZoneAndUtc) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv call below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  setenv("TZ", "CST-8", 1);  // eight hours east, no zone database needed
  tzset();
  // An instant no other test converts, so the per-thread cache cannot hold it from before.
  const auto t = sys_days(2031y / March / 4) + 17h + 5min + 6s + 7ms;
  // Both conversions have to run before TZ is restored. 17:05 UTC plus eight hours is 01:05 on the
  // next day, so the date changes as well.
  std::string local, utc;
  AppendRfc3339Nano(local, LocalTime(t));
  AppendRfc3339Nano(utc, UtcTime(t));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(local, "2031-03-05T01:05:06.007+08:00");
  EXPECT_EQ(utc, "2031-03-04T17:05:06.007Z");
}

TEST(TextValue, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, out;
  };
  // A backslash alone does not force quotes, but it is doubled once something else, such as a
  // blank, does.
  const Case cases[] = {
      {"plain", "plain"},
      {"TCP服务器", "TCP服务器"},
      {"a\\b", "a\\b"},
      {"<tag>&", "<tag>&"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\a\b\f\v", R"("bell\a\b\f\v")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"中文 空格", R"("中文 空格")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"ideo\u3000space", R"("ideo\u3000space")"},
      {"zw\u200bsp", R"("zw\u200bsp")"},
      {"private\U000F0001", R"("private\U000f0001")"},
      {"quote \\ inside", R"("quote \\ inside")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(ShortFloat, ExponentFormOutsideTheUsualRange) {
  struct Case {
    double v;
    std::string out;
  };
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendShortFloat(out, c.v);
    EXPECT_EQ(out, c.out);
  }
  std::string single;
  // Widened to double, 0.1f is about 0.10000000149; the flag asks for the shortest digits that
  // identify the float, which gives 0.1.
  AppendShortFloat(single, double(0.1f), /*single=*/true);
  EXPECT_EQ(single, "0.1");
}

}  // namespace
}  // namespace tsd::log::internal
