/*
 * Turns moments, text and numbers into the exact bytes of a log record, appending to a string the
 * caller owns. Time takes two steps: LocalTime or UtcTime splits a time point into whole seconds
 * and nanoseconds and breaks the seconds down into a CivilTime, then one of the stamp writers
 * formats that. Text goes through NeedsQuoting, which decides whether AppendQuoted has to escape
 * it, and both rely on the same test for printable characters. The only state kept between calls
 * is the per-thread cache in LocalTime.
 */
#include "log/encoding.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "common/strings.h"

namespace tsd::log::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the last two digits, zero-padded: 7 gives "07" and 123 gives "23". The value must not be
// negative, or the characters would fall below '0'.
void Append2(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

void Append4(std::string& out, int v) {
  Append2(out, v / 100);
  Append2(out, v % 100);
}

void AppendDate(std::string& out, const CivilTime& t, char sep) {
  Append4(out, t.year);
  out.push_back(sep);
  Append2(out, t.month);
  out.push_back(sep);
  Append2(out, t.day);
}

void AppendClock(std::string& out, const CivilTime& t, char sep) {
  Append2(out, t.hour);
  out.push_back(sep);
  Append2(out, t.minute);
  out.push_back(sep);
  Append2(out, t.second);
}

// Truncates instead of rounding, so 999,999,999 ns gives "999" and never carries into the seconds
// already written. With nanos below one second, ms is at most 999 and ms / 100 is a single digit.
void AppendMillis(std::string& out, int nanos) {
  const int ms = nanos / 1'000'000;
  out.push_back(char('0' + ms / 100));
  Append2(out, ms % 100);
}

void AppendZone(std::string& out, int offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is taken before abs, so hours and minutes are split from a positive number: -12600
  // gives 210 minutes and "-03:30". Seconds of the offset are dropped.
  out.push_back(offset_seconds < 0 ? '-' : '+');
  const int minutes = std::abs(offset_seconds) / 60;
  Append2(out, minutes / 60);
  out.push_back(':');
  Append2(out, minutes % 60);
}

std::pair<int64_t, int> SplitSeconds(std::chrono::system_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Integer division rounds toward zero, so a moment before 1970 leaves a negative remainder.
  // Borrowing one second keeps nanos in 0 to 999,999,999, which the digit writers need: -1 ns
  // becomes second -1 with 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, int(rem)};
}

// std::tm counts years from 1900 and months from 0. It has no fraction, so nanos stays 0 until the
// caller fills it in.
CivilTime FromTm(const std::tm& tm) {
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.offset_seconds = int(tm.tm_gmtoff);
  return c;
}

// Printable in the sense of letters, marks, numbers, punctuation and symbols: everything outside
// the control, format, separator, private-use and non-character ranges. Unassigned code points
// count as printable; the standard library carries no tables to tell them apart.
bool IsPrintNonAscii(uint32_t r) {
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 ||
      r == 0x180E)
    return false;
  // In this block only 0x2010 to 0x2027 and 0x2030 to 0x205E pass; the rest are spaces, line
  // separators and invisible format characters.
  if (r >= 0x2000 && r <= 0x206F) {
    return !(r <= 0x200F || (r >= 0x2028 && r <= 0x202F) || r >= 0x205F);
  }
  if (r == 0x3000) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                              // private use
  // The mask ignores the lowest bit and the plane, so one test catches the last two code points of
  // every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;  // tags
  if (r >= 0xF0000) return false;                                    // private use planes
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

}  // namespace

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  struct Cache {
    int64_t second = std::numeric_limits<int64_t>::min();
    CivilTime civil;
  };
  // The cache is per thread and needs no lock. Its starting second is the smallest int64_t, so the
  // first real moment misses and is converted.
  thread_local Cache cache;
  const auto [secs, nanos] = SplitSeconds(t);
  if (secs != cache.second) {
    const std::time_t tt = secs;
    std::tm tm{};
    localtime_r(&tt, &tm);
    cache.civil = FromTm(tm);
    cache.second = secs;
  }
  // Nanos are set on a copy because they differ between calls that share the cached second.
  CivilTime c = cache.civil;
  c.nanos = nanos;
  return c;
}

CivilTime UtcTime(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = SplitSeconds(t);
  const std::time_t tt = secs;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  CivilTime c = FromTm(tm);
  c.offset_seconds = 0;
  c.nanos = nanos;
  return c;
}

void AppendRfc3339Nano(std::string& out, const CivilTime& t) {
  AppendDate(out, t, '-');
  out.push_back('T');
  AppendClock(out, t, ':');
  if (t.nanos != 0) {
    char frac[9];
    int v = t.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = char('0' + v % 10);
      v /= 10;
    }
    // Nanos is not zero here, so at least one digit is not '0' and the loop stops before n reaches
    // 0. For 120,000,000 the digits are "120000000", n ends at 2 and ".12" is written.
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  AppendZone(out, t.offset_seconds);
}

void AppendRfc3339Millis(std::string& out, const CivilTime& t) {
  AppendDate(out, t, '-');
  out.push_back('T');
  AppendClock(out, t, ':');
  out.push_back('.');
  AppendMillis(out, t.nanos);
  AppendZone(out, t.offset_seconds);
}

void AppendConsoleStamp(std::string& out, const CivilTime& t) {
  AppendDate(out, t, '/');
  out.push_back(' ');
  AppendClock(out, t, ':');
  out.push_back(' ');
}

// Uses '-' within the clock too, so the stamp holds no colon. No zone is written, so a reader has
// to know which one the caller used.
void AppendBackupStamp(std::string& out, const CivilTime& t) {
  AppendDate(out, t, '-');
  out.push_back('T');
  AppendClock(out, t, '-');
  out.push_back('.');
  AppendMillis(out, t.nanos);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The first comparison covers the space and every control below it. A backslash alone does
      // not force quoting, so such a value is written as it is.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0 || !IsPrintNonAscii(r)) return true;
    i += n;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(char(b));
      } else if (b >= 0x20 && b < 0x7F) {
        out.push_back(char(b));
      } else {
        switch (b) {
          case '\a':
            out.append("\\a");
            break;
          case '\b':
            out.append("\\b");
            break;
          case '\f':
            out.append("\\f");
            break;
          case '\n':
            out.append("\\n");
            break;
          case '\r':
            out.append("\\r");
            break;
          case '\t':
            out.append("\\t");
            break;
          case '\v':
            out.append("\\v");
            break;
          default:
            AppendHexEscape(out, 'x', b, 2);
        }
      }
      continue;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    // A result of 0 means no valid character starts here. Only this byte is escaped and skipped,
    // so decoding resumes at the next one and valid text after a bad byte is kept.
    if (n == 0) {
      AppendHexEscape(out, 'x', b, 2);
      ++i;
    } else if (IsPrintNonAscii(r)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      if (r < 0x10000) {
        AppendHexEscape(out, 'u', r, 4);
      } else {
        AppendHexEscape(out, 'U', r, 8);
      }
      i += n;
    }
  }
  out.push_back('"');
}

void AppendShortFloat(std::string& out, double v, bool single) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // Narrowing first matters for values that began as float: 0.1f held in a double would otherwise
  // print as 0.10000000149011612 instead of 0.1.
  auto print = [&](std::chars_format f) {
    return single ? std::to_chars(buf, buf + sizeof buf, float(v), f)
                  : std::to_chars(buf, buf + sizeof buf, v, f);
  };
  // The shortest digits decide the form: the exponent of the scientific text is the exponent
  // of the value's leading digit.
  auto sci = print(std::chars_format::scientific);
  const std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  const size_t e = text.find('e');
  // from_chars rejects a leading '+', so it is skipped, while '-' is left to be parsed. "1e+06"
  // yields 6 and keeps the exponent form; "9.999995e+05" yields 5 and is printed again as
  // 999999.5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) {
    // text is a view into buf, so it must be used before the fixed form overwrites the buffer.
    out.append(text);
    return;
  }
  auto fixed = print(std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace tsd::log::internal
