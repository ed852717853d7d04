/*
 * Turns durations, floats and GoValue trees into text, and reads duration text back. FromJson
 * builds a tree by recursion over a parsed document; V and PlusV start Print on an empty string,
 * and Print walks the tree, appending to that one string and using FormatDuration and FormatFloatV
 * for such leaves. The two differ in one flag, handed down through the recursion, which adds field
 * names to records.
 */
#include "common/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/strings.h"

namespace tsd {

// Below a second one unit is used. From a second on, every unit under the largest is printed even
// at zero, so one hour gives "1h0m0s". Hours are the top unit: two days give "48h0m0s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Work on the magnitude as unsigned so that the most negative duration prints correctly.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  auto frac = [](uint64_t v, int digits, std::string& s) {
    // Appends "." and the fractional digits of v (with `digits` decimals), trailing zeros dropped.
    std::string f(digits, '0');
    // Fills from the right over zeros, so leading zeros survive: 50 with 3 digits becomes "050",
    // then ".05". A value of 0 adds nothing, not even the point.
    for (int i = digits - 1; i >= 0; --i) {
      f[i] = char('0' + v % 10);
      v /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) s += "." + f;
  };
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = std::to_string(u / 1000);
      frac(u % 1000, 3, out);
      out += "µs";
    } else {
      out = std::to_string(u / 1'000'000);
      frac(u % 1'000'000, 6, out);
      out += "ms";
    }
  } else {
    const uint64_t secs = u / 1'000'000'000ULL;
    const uint64_t rem = u % 1'000'000'000ULL;
    // Built from the smallest unit up, larger ones put in front: 90 s leaves "30s", and the one
    // minute makes it "1m30s".
    std::string s = std::to_string(secs % 60);
    frac(rem, 9, s);
    s += "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      const uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero may stand without a unit, also as "+0" or "-0", since the sign is already removed.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds and check the range at the end; units are exact
  // integers so the usual inputs ("10s", "1.5h", "300ms") come out exact.
  long double total = 0;
  // Each pass takes one number and its unit off the front, so "1h30m" needs two. Units may repeat
  // and come in any order.
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so that ten times the value plus a digit up to 9 still fits in
      // 64 bits.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
      any = true;
    }
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        fraction += scale * (s[i] - '0');
        scale /= 10;
        ++i;
        any = true;
      }
    }
    // A digit on either side of the point is enough: ".5s" and "5.s" pass, ".s" fails.
    if (!any) return invalid();
    // The unit runs to the next digit or point, so "1h-30m" fails on the unit "h-": a sign is
    // accepted at the very front only.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail("time: missing unit in duration \"" + orig + "\"");
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return Fail("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    // "1.5h" adds (1 + 0.5) * 3600e9 = 5.4e12 ns.
    total += (static_cast<long double>(whole) + fraction) * mult;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max()))
    return invalid();
  // Rounds to the nearest nanosecond, halves away from zero: "0.5ns" becomes 1 ns. The total is a
  // magnitude, so the sign comes last.
  auto ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // %v of a float: the shortest digits that read back; the exponent form when the decimal
  // exponent is below -4 or from 6 on ("1e+06", "1.5e-05"), plain notation otherwise.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  const size_t e = text.find('e');
  const int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(text);
  // Overwrites the buffer that text points into, so text must not be read after this. With
  // exponents from -4 to 5 the plain form fits easily in 64 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

GoValue GoValue::FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return GoValue(j.get<bool>());
    case Json::value_t::number_integer: return GoValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: return GoValue(j.get<uint64_t>());
    case Json::value_t::number_float: return GoValue(j.get<double>());
    case Json::value_t::string: return GoValue(j.get<std::string>());
    case Json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(FromJson(e));
      return GoValue(std::move(l));
    }
    case Json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return GoValue(std::move(m));
    }
    // Null ends up here and prints as <nil>; so does a binary value.
    default: return GoValue();
  }
}

void GoValue::Print(std::string& out, bool plus) const {
  // Holds the output by reference, so nested values append in place. It must accept every
  // alternative of v_, or std::visit does not compile.
  struct Visitor {
    std::string& out;
    bool plus;
    void operator()(const Nil&) { out += "<nil>"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(uint64_t v) { out += std::to_string(v); }
    void operator()(double v) { out += FormatFloatV(v); }
    // Strings go in without quotes or escapes, so the string "1" and the number 1 print alike.
    void operator()(const std::string& s) { out += s; }
    void operator()(Duration d) { out += FormatDuration(d); }
    void operator()(const std::shared_ptr<Struct>& s) {
      out += '{';
      for (size_t i = 0; i < s->fields.size(); ++i) {
        if (i) out += ' ';
        if (plus) {
          out += s->fields[i].name;
          out += ':';
        }
        s->fields[i].value.Print(out, plus);
      }
      out += '}';
    }
    void operator()(const std::shared_ptr<Map>& m) {
      out += "map[";
      bool first = true;
      // std::map iterates in key order, which gives the sorted output without a sort here.
      for (const auto& [k, v] : *m) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        v.Print(out, plus);
      }
      out += ']';
    }
    void operator()(const std::shared_ptr<List>& l) {
      out += '[';
      for (size_t i = 0; i < l->size(); ++i) {
        if (i) out += ' ';
        (*l)[i].Print(out, plus);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out, plus}, v_);
}

std::string V(const GoValue& v) {
  std::string out;
  v.Print(out, false);
  return out;
}

std::string PlusV(const GoValue& v) {
  std::string out;
  v.Print(out, true);
  return out;
}

}  // namespace tsd
