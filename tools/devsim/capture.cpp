/*
 * Turns the text of a recording into a list of reads with optional times. ParseCapture goes line
 * by line, cuts comments, hands a leading time to ParseTime and decodes the rest as hex pairs.
 * ParseTime moves one position through its text with Digits and Expect, which check the bounds
 * before they advance. No state is kept between calls, but reads are appended as they are decoded,
 * so after a failure the list still holds those before the bad line.
 */
#include "capture.h"

#include <cctype>
#include <chrono>
#include <sstream>

namespace devsim {

namespace {

// `n` decimal digits at text[pos], advancing pos.
bool Digits(const std::string& text, size_t& pos, int n, int& out) {
  if (pos + size_t(n) > text.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + size_t(i)];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += size_t(n);
  return true;
}

// Only the input is upper-cased, so `c` must be passed as a capital or a non-letter; this is how
// "t" and "z" are accepted too.
bool Expect(const std::string& text, size_t& pos, char c) {
  if (pos >= text.size() || std::toupper(static_cast<unsigned char>(text[pos])) != c) return false;
  ++pos;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int64_t> ParseTime(const std::string& text) {
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!Digits(text, pos, 4, y) || !Expect(text, pos, '-') || !Digits(text, pos, 2, mo) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, d) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, h) || !Expect(text, pos, ':') || !Digits(text, pos, 2, mi) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  int64_t ms = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Each digit is worth a tenth of the one before: ".12" gives 100 + 20 = 120 ms. After three
    // digits the scale is 0, so finer digits are read but dropped, not rounded.
    int64_t scale = 100;
    const size_t first = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      ms += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om)) {
      return std::nullopt;
    }
    offsetMinutes = sign * (oh * 60 + om);
  } else if (!Expect(text, pos, 'Z')) {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // The offset is subtracted to get UTC: 16:00 at +08:00 is 16:00 less 480 minutes, 08:00Z.
  const auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - minutes(offsetMinutes);
  return duration_cast<milliseconds>(t.time_since_epoch()).count() + ms;
}

bool ParseCapture(const std::string& text, std::vector<CaptureRead>& out, std::string& why) {
  std::istringstream in(text);
  std::string line;
  // The count goes up on skipped lines too, so messages give the line as an editor shows it.
  for (int number = 1; std::getline(in, line); ++number) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    size_t pos = line.find_first_not_of(" \t\r");
    if (pos == std::string::npos) continue;
    CaptureRead read;
    read.line = number;
    // A time starts with a four-digit year and a dash; bytes never have a dash.
    if (pos + 4 < line.size() && line[pos + 4] == '-') {
      // Without a blank after the time find_first_of returns npos, which the min turns into the
      // line's end.
      const size_t end = std::min(line.find_first_of(" \t\r", pos), line.size());
      read.ms = ParseTime(line.substr(pos, end - pos));
      if (!read.ms) {
        why = "line " + std::to_string(number) +
              ": not an RFC 3339 time: " + line.substr(pos, end - pos);
        return false;
      }
      pos = end;
    }
    // A pair takes two steps, one here and one in the body. Blanks may stand between pairs but not
    // inside one: "680a" and "68 0a" give the same two bytes, while "6 8" fails at column 1.
    for (; pos < line.size(); ++pos) {
      const char c = line[pos];
      if (c == ' ' || c == '\t' || c == '\r') continue;
      const int hi = HexDigit(c);
      const int lo = pos + 1 < line.size() ? HexDigit(line[pos + 1]) : -1;
      if (hi < 0 || lo < 0) {
        why = "line " + std::to_string(number) + ": not a pair of hex digits at column " +
              std::to_string(pos + 1);
        return false;
      }
      read.bytes.push_back(uint8_t(hi * 16 + lo));
      ++pos;
    }
    // Only a line with a time gets here without bytes; blank lines were skipped above.
    if (read.bytes.empty()) {
      why = "line " + std::to_string(number) + ": a time without bytes";
      return false;
    }
    out.push_back(std::move(read));
  }
  // The player in main.cpp indexes the reads without testing for an empty list, so a capture of
  // comments alone has to fail here.
  if (out.empty()) {
    why = "no reads";
    return false;
  }
  return true;
}

}  // namespace devsim
