// Timer cron expressions: parsing, and the next activations of whatever parses.
#include <cstdint>
#include <string_view>

#include "driver/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  auto schedule = tsd::driver::ParseCron(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  // A fixed start, so that a finding reproduces.
  auto t = tsd::driver::CronClock::time_point(std::chrono::seconds(1700000000));
  for (int i = 0; i < 3; ++i) {
    const auto next = (*schedule)->Next(t);
    if (next <= t && next != tsd::driver::CronClock::time_point{}) __builtin_trap();
    if (next == tsd::driver::CronClock::time_point{}) break;
    t = next;
  }
  return 0;
}
