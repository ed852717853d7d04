// The pieces records are made of: time stamps, quoted text values, numbers. Internal to the
// logging library; pure functions so that the exact bytes can be tested without a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsd::log::internal {

// A moment broken down in some zone; `offset_seconds` is east of UTC.
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  int offset_seconds = 0;
};

// The moment in the process's local zone. Each thread remembers the last second it converted, so
// records within one second skip the C library's zone lookup and its lock.
CivilTime LocalTime(std::chrono::system_clock::time_point t);
CivilTime UtcTime(std::chrono::system_clock::time_point t);

// "2006-01-02T15:04:05.999999999+08:00": up to nine fraction digits with trailing zeros (and a
// bare dot) dropped, "Z" for a zero offset.
void AppendRfc3339Nano(std::string& out, const CivilTime& t);
// "2006-01-02T15:04:05.000+08:00": exactly three fraction digits, truncated.
void AppendRfc3339Millis(std::string& out, const CivilTime& t);
// "2006/01/02 15:04:05 ": the plain console prefix.
void AppendConsoleStamp(std::string& out, const CivilTime& t);
// "2006-01-02T15-04-05.000": the stamp in rotated file names.
void AppendBackupStamp(std::string& out, const CivilTime& t);

// A text value of a key=value record: as is, or double-quoted with escapes when it is empty or
// holds a blank, '"', '=', a control or other non-printable character, or invalid UTF-8.
// Printable non-ASCII text (Chinese module names) stays readable.
bool NeedsQuoting(std::string_view s);
void AppendTextValue(std::string& out, std::string_view s);
// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not
// UTF-8 and for ASCII controls, \uNNNN or \UNNNNNNNN for other non-printable characters.
void AppendQuoted(std::string& out, std::string_view s);

// A float in its shortest form, exponent form below 1e-4 and from 1e+06 on ("1e+06", "1.5e-05"),
// "NaN", "+Inf", "-Inf". `single` formats with the digits of a 32-bit float.
void AppendShortFloat(std::string& out, double v, bool single = false);
void AppendInt(std::string& out, int64_t v);

}  // namespace tsd::log::internal
