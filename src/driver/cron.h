// Cron schedules for the instance's timers: six fields (second, minute, hour, day of month, month,
// day of week) with names (JAN-DEC, SUN-SAT), lists, ranges, steps and "?", or a descriptor:
// @yearly (@annually), @monthly, @weekly, @daily (@midnight), @hourly, "@every <duration>".
// Times are the process's local time.
//
// When both day fields are restricted, a day matches if either matches; when one of them is "*"
// or "?", only the other one counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tsd::driver {

using CronClock = std::chrono::system_clock;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation time strictly after t; the epoch when there is none within five years.
  virtual CronClock::time_point Next(CronClock::time_point t) const = 0;
};

Result<std::shared_ptr<const Schedule>> ParseCron(std::string_view expr);

}  // namespace tsd::driver
