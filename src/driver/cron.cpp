/*
 * Turns a cron expression into a schedule that answers when it runs next. ParseCron handles
 * descriptors itself and passes each of six fields through Field, Term and Number, which reduce it
 * to a 64-bit set with one bit per allowed value. FieldSchedule searches the calendar against
 * those sets, while EverySchedule simply adds a period. Neither changes after it is built, so Next
 * depends only on the time passed in and, for field schedules, the local time zone.
 */
#include "driver/cron.h"

#include <ctime>
#include <vector>

#include "common/gofmt.h"
#include "common/strings.h"

namespace tsd::driver {

namespace {

// The highest value in any field is 59, so bit 63 never collides with a value bit. DayMatches is
// the place where the mark matters.
constexpr uint64_t kStar = uint64_t(1) << 63;  // the field was "*" or "?"

// Limits are inclusive. A name's value is its index plus nameBase: "jan" is 0 + 1 = 1, "sun" is 0
// + 0 = 0.
struct Bounds {
  int min, max;
  const char* const* names;  // index = value - min... or null
  int nameBase;
};

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSeconds{0, 59, nullptr, 0};
const Bounds kMinutes{0, 59, nullptr, 0};
const Bounds kHours{0, 23, nullptr, 0};
const Bounds kDom{1, 31, nullptr, 0};
const Bounds kMonth{1, 12, kMonths, 1};
const Bounds kDow{0, 6, kDays, 0};

// Both ends are included and a step may overshoot: Bits(5, 59, 20) sets bits 5, 25 and 45.
uint64_t Bits(int lo, int hi, int step) {
  uint64_t b = 0;
  for (int i = lo; i <= hi; i += step) b |= uint64_t(1) << i;
  return b;
}

// Names match whole and in any letter case. The range is not checked here but in Term, which also
// uses this for steps.
Result<int> Number(std::string_view s, const Bounds& r) {
  if (r.names) {
    const std::string low = ToLower(s);
    const int count = r.max - r.min + 1;
    for (int i = 0; i < count; ++i) {
      if (low == r.names[i]) return i + r.nameBase;
    }
  }
  // Nine digits at most, so the value stays within 999,999,999 and cannot overflow an int.
  if (s.empty() || s.size() > 9) return Fail(fmt::format("failed to parse int from {}", s));
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(fmt::format("failed to parse int from {}", s));
    v = v * 10 + (c - '0');
  }
  return v;
}

// One comma-separated term: "*", "?", "a", "a-b", with an optional "/step".
Result<uint64_t> Term(std::string_view expr, const Bounds& r) {
  const auto slash = Split(expr, "/");
  if (slash.size() > 2) return Fail(fmt::format("too many slashes: {}", expr));
  const auto range = Split(slash[0], "-");
  if (range.size() > 2) return Fail(fmt::format("too many hyphens: {}", expr));
  int lo, hi;
  uint64_t extra = 0;
  if (range[0] == "*" || range[0] == "?") {
    if (range.size() > 1) return Fail(fmt::format("too many hyphens: {}", expr));
    lo = r.min;
    hi = r.max;
    extra = kStar;
  } else {
    auto a = Number(range[0], r);
    if (!a) return std::unexpected(a.error());
    lo = hi = *a;
    if (range.size() == 2) {
      auto b = Number(range[1], r);
      if (!b) return std::unexpected(b.error());
      hi = *b;
    }
  }
  int step = 1;
  if (slash.size() == 2) {
    // These bounds carry no names, so a step must be written in digits. A minus sign already fails
    // in Number, which leaves zero for the test below to refuse.
    auto s = Number(slash[1], Bounds{0, 0, nullptr, 0});
    if (!s) return std::unexpected(s.error());
    step = *s;
    if (step <= 0) return Fail(fmt::format("step of range should be a positive number: {}", expr));
    if (range.size() == 1 && extra == 0) hi = r.max;  // "a/n" runs from a to the end
    extra = 0;
  }
  if (lo < r.min) return Fail(fmt::format("beginning of range ({}) below minimum ({}): {}", lo, r.min, expr));
  if (hi > r.max) return Fail(fmt::format("end of range ({}) above maximum ({}): {}", hi, r.max, expr));
  // Ranges do not wrap around: "fri-mon" is 5 to 1 and is refused, and has to be written as
  // "fri-sat,sun-mon".
  if (lo > hi) return Fail(fmt::format("beginning of range ({}) beyond end of range ({}): {}", lo, hi, expr));
  return Bits(lo, hi, step) | extra;
}

// Joins the terms' sets, so overlapping terms do no harm; the first bad term fails the whole
// field.
Result<uint64_t> Field(std::string_view expr, const Bounds& r) {
  uint64_t bits = 0;
  for (const auto& term : Split(expr, ",")) {
    auto b = Term(term, r);
    if (!b) return b;
    bits |= *b;
  }
  return bits;
}

class FieldSchedule final : public Schedule {
 public:
  uint64_t second, minute, hour, dom, month, dow;

  // Moves forward from the largest unit to the smallest and starts over after each move, since a
  // carry can change the larger ones. For "0 30 2 * * *" asked at 10:15:20, the hour steps from
  // 11:00:00 on to the next day's 02:00:00, then the minute steps to 02:30:00.
  CronClock::time_point Next(CronClock::time_point t) const override {
    std::time_t tt = CronClock::to_time_t(t) + 1;  // whole seconds, strictly after t
    std::tm tm{};
    localtime_r(&tt, &tm);
    // Ends the search for dates that do not exist, such as 30 February; the epoch then means "no
    // run".
    const int yearLimit = tm.tm_year + 5;
    const auto has = [](uint64_t bits, int v) { return (bits >> v) & 1; };
    // Lets mktime carry overflowing fields (month 12, day 32, hour 24) and work out the weekday
    // and daylight saving afresh.
    const auto norm = [&] {
      tm.tm_isdst = -1;
      const std::time_t x = std::mktime(&tm);
      localtime_r(&x, &tm);
    };
    for (;;) {
      if (tm.tm_year > yearLimit) return CronClock::time_point{};
      if (!has(month, tm.tm_mon + 1)) {
        tm.tm_mon += 1;
        // Back to the first before normalising: 31 January plus a month would otherwise become a
        // day in March and skip February.
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        norm();
        continue;
      }
      if (!DayMatches(tm)) {
        tm.tm_mday += 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        norm();
        continue;
      }
      if (!has(hour, tm.tm_hour)) {
        tm.tm_hour += 1;
        tm.tm_min = tm.tm_sec = 0;
        norm();
        continue;
      }
      if (!has(minute, tm.tm_min)) {
        tm.tm_min += 1;
        tm.tm_sec = 0;
        norm();
        continue;
      }
      if (!has(second, tm.tm_sec)) {
        tm.tm_sec += 1;
        norm();
        continue;
      }
      tm.tm_isdst = -1;
      return CronClock::from_time_t(std::mktime(&tm));
    }
  }

 private:
  // A starred field has all its value bits set, so "and" leaves the decision to the other one. Day
  // 13 with weekday 5 matches each 13th and each Friday; day 13 with "*" matches the 13th alone.
  bool DayMatches(const std::tm& tm) const {
    const bool domOk = (dom >> tm.tm_mday) & 1;
    const bool dowOk = (dow >> tm.tm_wday) & 1;
    if ((dom & kStar) || (dow & kStar)) return domOk && dowOk;
    return domOk || dowOk;
  }
};

class EverySchedule final : public Schedule {
 public:
  static constexpr std::chrono::seconds kHorizon = std::chrono::hours(24 * 366 * 5);
  explicit EverySchedule(std::chrono::seconds d) : d_(d) {}
  // Counts from the time passed in, not from round clock times: 10:00:00.7 with a period of 5 s
  // gives 10:00:05.
  CronClock::time_point Next(CronClock::time_point t) const override {
    // A period beyond the schedules' horizon never comes round; adding it could also pass the
    // end of the clock's range (about the year 2262).
    if (d_ > kHorizon) return CronClock::time_point{};
    // Whole seconds: the next run is the period later, rounded down to the second.
    return std::chrono::time_point_cast<std::chrono::seconds>(t) + d_;
  }

 private:
  std::chrono::seconds d_;
};

std::shared_ptr<const Schedule> Fields(uint64_t s, uint64_t mi, uint64_t h, uint64_t dom,
                                       uint64_t mo, uint64_t dow) {
  auto f = std::make_shared<FieldSchedule>();
  f->second = s;
  f->minute = mi;
  f->hour = h;
  f->dom = dom;
  f->month = mo;
  f->dow = dow;
  return f;
}

}  // namespace

Result<std::shared_ptr<const Schedule>> ParseCron(std::string_view expr) {
  const std::string text(TrimSpace(expr));
  if (text.empty()) return Fail("empty cron expression");
  if (text[0] == '@') {
    // In the calls below a plain 1 is bit 0, the value zero, and 1 << 1 is the value one. So
    // @weekly runs at 00:00:00 on weekday 0, Sunday.
    const uint64_t all = kStar;
    const auto star = [&](const Bounds& b) { return Bits(b.min, b.max, 1) | all; };
    if (text == "@yearly" || text == "@annually") {
      return Fields(1, 1, 1, 1 << 1, 1 << 1, star(kDow));
    }
    if (text == "@monthly") return Fields(1, 1, 1, 1 << 1, star(kMonth), star(kDow));
    if (text == "@weekly") return Fields(1, 1, 1, star(kDom), star(kMonth), 1);
    if (text == "@daily" || text == "@midnight") {
      return Fields(1, 1, 1, star(kDom), star(kMonth), star(kDow));
    }
    if (text == "@hourly") return Fields(1, 1, star(kHours), star(kDom), star(kMonth), star(kDow));
    constexpr std::string_view every = "@every ";
    if (text.starts_with(every)) {
      auto d = ParseDuration(TrimSpace(std::string_view(text).substr(every.size())));
      if (!d) return Fail(fmt::format("failed to parse duration {}: {}", text, d.error().Text()));
      // Fractions are cut off, so a period of 1.5 s becomes 1 s.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
      // Periods under a second run once a second.
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
      return std::make_shared<EverySchedule>(secs);
    }
    return Fail(fmt::format("unrecognized descriptor: {}", text));
  }
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  std::vector<std::string> fields;
  // Runs of blanks give empty pieces, which are dropped so that they do not count as fields.
  for (auto& f : Split(spaced, " ")) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 6) {
    return Fail(fmt::format("expected exactly 6 fields, found {}: {}", fields.size(), text));
  }
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonth, &kDow};
  uint64_t bits[6];
  for (size_t i = 0; i < 6; ++i) {
    auto b = Field(fields[i], *bounds[i]);
    if (!b) return std::unexpected(b.error());
    bits[i] = *b;
  }
  return Fields(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]);
}

}  // namespace tsd::driver
