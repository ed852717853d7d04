/*
 * Checks the parser for six-field cron expressions, seconds first, and for the @ descriptors.
 * Valid expressions go through ParseCron and then Next from one fixed local time; invalid ones
 * must yield an error that contains a given phrase. An empty time point from Next means that the
 * schedule never fires.
 */
#include "driver/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace tsd::driver {
namespace {

using ::testing::HasSubstr;

// The tm structure counts years from 1900 and months from 0. A tm_isdst of -1 lets mktime work out
// daylight saving, so the times hold in whatever zone the test runs.
CronClock::time_point Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return CronClock::from_time_t(std::mktime(&tm));
}

TEST(Cron, NextActivation) {
  // 2026-03-04 is a Wednesday.
  const auto from = Local(2026, 3, 4, 10, 20, 30);
  struct Case {
    const char* expr;
    CronClock::time_point want;
  };
  // The result is strictly later than the start, so a match each second gives :31, not :30. 5/20
  // means seconds 5, 25 and 45, hence :45. An @every period below one second is raised to one
  // second, and 43800 hours, five years of 365 days, is still accepted.
  const Case cases[] = {
      {"* * * * * *", Local(2026, 3, 4, 10, 20, 31)},
      {"*/15 * * * * ?", Local(2026, 3, 4, 10, 20, 45)},
      {"0 */5 * * * *", Local(2026, 3, 4, 10, 25, 0)},
      {"10,40 20-22 10 * * *", Local(2026, 3, 4, 10, 20, 40)},
      {"0 0 9 * * MON-FRI", Local(2026, 3, 5, 9, 0, 0)},
      {"0 0 0 1 jan ?", Local(2027, 1, 1, 0, 0, 0)},
      {"5/20 * * * * *", Local(2026, 3, 4, 10, 20, 45)},
      {"0 0 12 31 * *", Local(2026, 3, 31, 12, 0, 0)},
      {"0 0 12 15 * SUN", Local(2026, 3, 8, 12, 0, 0)},  // either day field matches
      {"@hourly", Local(2026, 3, 4, 11, 0, 0)},
      {"@daily", Local(2026, 3, 5, 0, 0, 0)},
      {"@midnight", Local(2026, 3, 5, 0, 0, 0)},
      {"@weekly", Local(2026, 3, 8, 0, 0, 0)},
      {"@monthly", Local(2026, 4, 1, 0, 0, 0)},
      {"@yearly", Local(2027, 1, 1, 0, 0, 0)},
      {"@every 1m30s", from + std::chrono::seconds(90)},
      {"@every 100ms", from + std::chrono::seconds(1)},
      // Found by fuzzing: the longest period overflowed the clock. Beyond five years: never.
      {"@every 2562047h", CronClock::time_point{}},
      {"@every 43800h", from + std::chrono::hours(43800)},
      {"0 0 0 30 2 *", CronClock::time_point{}},  // never
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.expr);
    ASSERT_TRUE(s.has_value()) << c.expr << ": " << s.error().Text();
    EXPECT_EQ((*s)->Next(from), c.want) << c.expr;
  }
}

TEST(Cron, RejectedExpressions) {
  struct Case {
    const char* expr;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"* * * * *", "expected exactly 6 fields"},
      {"60 * * * * *", "above maximum"},
      {"* * * 0 * *", "below minimum"},
      {"5-1 * * * * *", "beyond end of range"},
      {"*/0 * * * * *", "positive"},
      {"a * * * * *", "failed to parse int"},
      {"* * * * FOO *", "failed to parse int"},
      {"1/2/3 * * * * *", "too many slashes"},
      {"@often", "unrecognized descriptor"},
      {"@every soon", "failed to parse duration"},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.expr);
    ASSERT_FALSE(s.has_value()) << c.expr;
    // Compares a part of the message only, so its remaining wording may change.
    EXPECT_THAT(s.error().Text(), HasSubstr(c.why)) << c.expr;
  }
}

}  // namespace
}  // namespace tsd::driver
