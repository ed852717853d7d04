/*
 * Converts loosely typed settings values into strings, integers, booleans, durations, lists and
 * TLS records. The public decoders take a pointer that may be null; a missing or null value
 * returns early, so whatever the caller put in the output beforehand stays as the default.
 * Integers go through two shared converters, which hand text to the parsers in the anonymous
 * namespace. Failures don't stop decoding: they pile up in errors_, which is never cleared here,
 * and Result turns them into one status. Call Result after the last field, since later errors
 * can't appear in a status already returned.
 */
#include "sdk/weak_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/strings.h"

namespace tsd::sdk {
namespace {

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Text goes into the message as is; other values are rendered through GoValue.
std::string Describe(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return V(GoValue::FromJson(v));
}

// Signed and unsigned integers share the default branch and are both reported as "int". Null would
// land there too, but the decoders return on null before building a message.
std::string GoTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "map[string]interface {}";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float64";
    default: return "int";
  }
}

// Parses integer text with an optional sign and a 0x/0o/0b/0 prefix, like the settings reader's
// weak conversion does.
bool ParseIntText(std::string_view s, int64_t& out, std::string& err, int bits) {
  // The view is trimmed as the sign and prefix are consumed, so the full text is kept for error
  // messages.
  const std::string orig(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test keeps a lone "0" decimal. Otherwise a leading zero selects the base: "0x1F"
  // gives 31, "010" gives 8, and "08" fails because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') base = 16, s.remove_prefix(2);
    else if (s[1] == 'o' || s[1] == 'O') base = 8, s.remove_prefix(2);
    else if (s[1] == 'b' || s[1] == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  uint64_t mag = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Syntax is checked before range because from_chars reports overflow with its end pointer after
  // the last digit. Overlong digits followed by junk are therefore a syntax error, not a range
  // error. The pointer comparison also rejects partial matches such as "12abc".
  if (s.empty() || res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) {
    err = "strconv.ParseInt: parsing " + Quote(orig) + ": invalid syntax";
    return false;
  }
  // The negative side reaches one further than the positive: with 32 bits the limit is 2147483647,
  // or 2147483648 after a minus sign.
  const uint64_t limit = (uint64_t(1) << (bits - 1)) - (neg ? 0 : 1);
  if (res.ec == std::errc::result_out_of_range || mag > limit) {
    err = "strconv.ParseInt: parsing " + Quote(orig) + ": value out of range";
    return false;
  }
  // Negating in unsigned arithmetic avoids signed overflow for the smallest 64-bit value, whose
  // magnitude 2^63 has no positive int64_t counterpart.
  out = neg ? static_cast<int64_t>(uint64_t(0) - mag) : static_cast<int64_t>(mag);
  return true;
}

// Takes the same prefixes as the signed parser. A minus sign is not stripped, and from_chars
// refuses it for an unsigned target, so "-1" is a syntax error.
bool ParseUintText(std::string_view s, uint64_t& out, std::string& err, int bits) {
  const std::string orig(s);
  int base = 10;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.size() > 1 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') base = 16, s.remove_prefix(2);
    else if (s[1] == 'o' || s[1] == 'O') base = 8, s.remove_prefix(2);
    else if (s[1] == 'b' || s[1] == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) {
    err = "strconv.ParseUint: parsing " + Quote(orig) + ": invalid syntax";
    return false;
  }
  // The width test comes first because shifting a 64-bit value by 64 is undefined. With 32 bits,
  // 4294967296 leaves 1 after the shift and is rejected.
  if (res.ec == std::errc::result_out_of_range || (bits < 64 && v >> bits)) {
    err = "strconv.ParseUint: parsing " + Quote(orig) + ": value out of range";
    return false;
  }
  out = v;
  return true;
}

// Matches exact spellings only, so "tRUE" and "yes" are refused. On failure the output is
// untouched.
bool ParseBoolText(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return out = true, true;
  for (auto f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

}  // namespace

const Json* WeakDecoder::Child(const Json* obj, std::string_view key) {
  if (!obj) return nullptr;
  return JsonObjectReader::Find(*obj, key);
}

// Booleans become "1" or "0", not "true" or "false". Objects and arrays are the kinds that end in
// an error.
void WeakDecoder::String(const Json* v, std::string_view path, std::string& out) {
  if (!v || v->is_null()) return;
  switch (v->type()) {
    case Json::value_t::string: out = v->get<std::string>(); return;
    case Json::value_t::boolean: out = v->get<bool>() ? "1" : "0"; return;
    case Json::value_t::number_integer: out = std::to_string(v->get<int64_t>()); return;
    case Json::value_t::number_unsigned: out = std::to_string(v->get<uint64_t>()); return;
    case Json::value_t::number_float: out = FormatFloatV(v->get<double>()); return;
    default:
      errors_.push_back(fmt::format("'{}' expected type 'string', got unconvertible type '{}', value: '{}'",
                                    path, GoTypeName(*v), Describe(*v)));
  }
}

// The width in bits limits text only; numeric values are checked against the 64-bit range alone,
// so a caller wanting fewer bits must check the result itself, as Int32 does. Empty text counts as
// 0.
bool WeakDecoder::IntFrom(const Json& v, std::string_view path, int64_t& out, int bits) {
  std::string err;
  switch (v.type()) {
    case Json::value_t::number_integer: out = v.get<int64_t>(); return true;
    case Json::value_t::number_unsigned:
      // Leaving the switch leads to the shared "unconvertible type" error below, as it does for
      // floats out of range.
      if (v.get<uint64_t>() > uint64_t(INT64_MAX)) break;
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Casting a float outside the target range is undefined, so the bound sits just under 2^63
      // (about 9.223e18). Accepted floats lose their fraction toward zero: 2.9 gives 2 and -2.9
      // gives -2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) break;
      out = static_cast<int64_t>(d);
      return true;
    }
    case Json::value_t::boolean: out = v.get<bool>() ? 1 : 0; return true;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = 0;
        return true;
      }
      if (ParseIntText(s, out, err, bits)) return true;
      errors_.push_back(fmt::format("cannot parse '{}' as int: {}", path, err));
      return false;
    }
    default: break;
  }
  errors_.push_back(fmt::format("'{}' expected type 'int', got unconvertible type '{}', value: '{}'",
                                path, GoTypeName(v), Describe(v)));
  return false;
}

// The output may already hold a value when this returns false, because the width check comes after
// the assignment. Callers therefore pass a local and copy it only on success.
bool WeakDecoder::UintFrom(const Json& v, std::string_view path, uint64_t& out, int bits) {
  std::string err;
  switch (v.type()) {
    case Json::value_t::number_unsigned: out = v.get<uint64_t>(); break;
    case Json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i < 0) {
        errors_.push_back(fmt::format("cannot parse '{}', {} overflows uint", path, i));
        return false;
      }
      out = static_cast<uint64_t>(i);
      break;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Any negative float is refused, even -0.5, which would truncate to 0. The upper bound stays
      // just below 2^64 (about 1.845e19) to keep the cast defined.
      if (!std::isfinite(d) || d < 0 || d >= 1.8e19) {
        errors_.push_back(fmt::format("cannot parse '{}', {} overflows uint", path, FormatFloatV(d)));
        return false;
      }
      out = static_cast<uint64_t>(d);
      break;
    }
    case Json::value_t::boolean: out = v.get<bool>() ? 1 : 0; break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) {
        out = 0;
        return true;
      }
      if (!ParseUintText(s, out, err, bits)) {
        errors_.push_back(fmt::format("cannot parse '{}' as uint: {}", path, err));
        return false;
      }
      return true;
    }
    default:
      errors_.push_back(
          fmt::format("'{}' expected type 'uint', got unconvertible type '{}', value: '{}'", path,
                      GoTypeName(v), Describe(v)));
      return false;
  }
  // Covers numbers and booleans; text has returned earlier, with its width already checked by
  // ParseUintText.
  if (bits < 64 && out >> bits) {
    errors_.push_back(fmt::format("cannot parse '{}', {} overflows uint{}", path, out, bits));
    return false;
  }
  return true;
}

void WeakDecoder::Int(const Json* v, std::string_view path, int64_t& out) {
  if (!v || v->is_null()) return;
  int64_t value = 0;
  if (IntFrom(*v, path, value, 64)) out = value;
}

void WeakDecoder::Int32(const Json* v, std::string_view path, int32_t& out) {
  if (!v || v->is_null()) return;
  int64_t value = 0;
  if (!IntFrom(*v, path, value, 32)) return;
  // Needed for numeric input such as 3000000000, which IntFrom accepts despite the 32-bit request.
  // Text of that size has already failed in the parser.
  if (value < INT32_MIN || value > INT32_MAX) {
    errors_.push_back(fmt::format("cannot parse '{}', {} overflows int32", path, value));
    return;
  }
  out = static_cast<int32_t>(value);
}

void WeakDecoder::Uint(const Json* v, std::string_view path, uint64_t& out) {
  if (!v || v->is_null()) return;
  uint64_t value = 0;
  if (UintFrom(*v, path, value, 64)) out = value;
}

void WeakDecoder::Uint32(const Json* v, std::string_view path, uint32_t& out) {
  if (!v || v->is_null()) return;
  uint64_t value = 0;
  if (UintFrom(*v, path, value, 32)) out = static_cast<uint32_t>(value);
}

// Numbers are true when non-zero, so 2 gives true, while the text "2" is an error because text
// must match a ParseBoolText spelling. Empty text is false.
void WeakDecoder::Bool(const Json* v, std::string_view path, bool& out) {
  if (!v || v->is_null()) return;
  switch (v->type()) {
    case Json::value_t::boolean: out = v->get<bool>(); return;
    case Json::value_t::number_integer: out = v->get<int64_t>() != 0; return;
    case Json::value_t::number_unsigned: out = v->get<uint64_t>() != 0; return;
    case Json::value_t::number_float: out = v->get<double>() != 0; return;
    case Json::value_t::string: {
      const auto& s = v->get_ref<const std::string&>();
      if (s.empty()) {
        out = false;
        return;
      }
      bool b = false;
      if (ParseBoolText(s, b)) {
        out = b;
        return;
      }
      errors_.push_back(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing {}: invalid syntax",
                                    path, Quote(s)));
      return;
    }
    default:
      errors_.push_back(fmt::format("'{}' expected type 'bool', got unconvertible type '{}', value: '{}'",
                                    path, GoTypeName(*v), Describe(*v)));
  }
}

void WeakDecoder::Dur(const Json* v, std::string_view path, Duration& out) {
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    auto d = ParseDuration(v->get_ref<const std::string&>());
    if (!d) {
      errors_.push_back(fmt::format("error decoding '{}': {}", path, d.error().Text()));
      return;
    }
    out = *d;
    return;
  }
  // A bare number counts nanoseconds: 10 means 10ns, whereas ten seconds is written as the text
  // "10s".
  int64_t ns = 0;
  if (IntFrom(*v, path, ns, 64)) out = Duration(ns);
}

void WeakDecoder::StringList(const Json* v, std::string_view path, std::vector<std::string>& out) {
  if (!v || v->is_null()) return;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Empty text is handled separately so that it yields an empty list.
    out = s.empty() ? std::vector<std::string>{} : Split(s, ",");
    return;
  }
  if (v->is_array()) {
    std::vector<std::string> list;
    for (size_t i = 0; i < v->size(); ++i) {
      std::string e;
      // The index goes into the path, so a bad second element is reported as "path[1]". A null
      // element leaves its string empty but keeps its place, so positions match the input.
      String(&(*v)[i], fmt::format("{}[{}]", path, i), e);
      list.push_back(std::move(e));
    }
    out = std::move(list);
    return;
  }
  // A single scalar becomes a one-element list.
  std::string e;
  String(v, path, e);
  out = {e};
}

// Fields absent from the block keep the values already in the record. Each child's path is
// extended with its key, so errors name the full setting, such as "mq.mqtt.tls.enable".
void WeakDecoder::Tls(const Json* v, std::string_view path, TlsConfig& out) {
  if (!v || v->is_null()) return;
  const std::string p(path);
  Bool(Child(v, "enable"), p + ".enable", out.Enable);
  String(Child(v, "caFile"), p + ".caFile", out.CaFile);
  String(Child(v, "certFile"), p + ".certFile", out.CertFile);
  String(Child(v, "keyFile"), p + ".keyFile", out.KeyFile);
  String(Child(v, "keyPassword"), p + ".keyPassword", out.KeyPassword);
  String(Child(v, "serverName"), p + ".serverName", out.ServerName);
  Bool(Child(v, "insecureSkipVerify"), p + ".insecureSkipVerify", out.InsecureSkipVerify);
}

Status WeakDecoder::Result() const {
  if (errors_.empty()) return Ok();
  std::vector<std::string> points;
  for (const auto& e : errors_) points.push_back("* " + e);
  // Sorting makes the report's order depend on the message text, not on the order in which fields
  // were decoded.
  std::sort(points.begin(), points.end());
  return Fail(fmt::format("{} error(s) decoding:\n\n{}", errors_.size(), Join(points, "\n")));
}

}  // namespace tsd::sdk
