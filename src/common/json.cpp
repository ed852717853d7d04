/*
 * Writes JSON text, converts base64, and reads typed fields out of parsed documents. JsonWriter
 * appends straight to the caller's string: each value or key first passes through Separate, which
 * uses the container stack and the after-key flag to decide on a comma. Value walks a parsed tree
 * and drives the writer's other methods. The writer does not check the order of calls, so the
 * caller must pair each Begin with its End and put a Key before each value in an object.
 * JsonObjectReader looks keys up through Find and copies a value out once its kind fits.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/strings.h"

namespace tsd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out.append("\\u");
  out.push_back(kHex[(cp >> 12) & 15]);
  out.push_back(kHex[(cp >> 8) & 15]);
  out.push_back(kHex[(cp >> 4) & 15]);
  out.push_back(kHex[cp & 15]);
}

}  // namespace

// Unchanged text is copied in runs: start marks the first byte not yet written and i the scan
// position. Each escape first flushes the run before it, then moves start past the escaped
// character. For a"b the run "a" goes out, then the escaped quote, and "b" follows after the loop.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                         !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b':
          if (escape_html) out.append("\\b"); else AppendUnicodeEscape(out, c);
          break;
        case '\f':
          if (escape_html) out.append("\\f"); else AppendUnicodeEscape(out, c);
          break;
        // Takes the remaining control characters, and '<', '>' and '&' when escape_html is on.
        default: AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    // Zero means no valid character starts here. One byte is replaced and the scan resumes at the
    // next, so a bad byte does not swallow valid text behind it.
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON but breaks JavaScript parsers that read the output as code.
      out.append(s.substr(start, i - start));
      AppendUnicodeEscape(out, cp);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Splits the shortest scientific form into sign, bare digits and exponent, then places the point
// itself. 2^64 gives 17 digits and exponent 19, so three zeros fill up the 20 integer places.
void AppendJsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Start from the shortest digits that read back, then lay them out. (The library's own fixed
  // form prints large whole numbers with all their exact digits, 2^64 as 18446744073709551616,
  // where the platform expects 18446744073709552000.)
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const size_t e = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mant = sci.substr(0, e);
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  const double a = std::fabs(v);
  // The limits are tested on the value itself: 1e-6 still prints as 0.000001, while 1e21 already
  // takes the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with as few exponent digits as needed: "1e-7", "1.5e+21".
    if (neg) out.push_back('-');
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Going through the number drops the leading zero that to_chars writes: "e-07" becomes "e-7".
    out.append(std::to_string(exp < 0 ? -exp : exp));
    return;
  }
  if (neg) out.push_back('-');
  // The sign is already out, so negative zero prints as "-0".
  if (v == 0) {
    out.push_back('0');
    return;
  }
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    // 1500 has digits "15" and exponent 3: four integer places, so two zeros are added. 12.5 has
    // "125" and exponent 1, so the point goes after two digits.
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    out.append("0.");
    // 0.05 has exponent -2, which puts one zero between the point and the 5.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  }
}

// Must run before each key or value is written. After a key it just clears the flag, because the
// key has already placed the comma and counted as the element. Outside all containers the stack is
// empty, so no comma is written between top-level values.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Separate must come before the push, so that the comma and the element mark go to the enclosing
  // container and not to the new one.
  Separate();
  out_.push_back('{');
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Needs a matching BeginObject, since popping an empty vector is undefined. The parent was
  // marked when this object began, so its next element gets a comma.
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  has_element_.pop_back();
  return *this;
}

// In {"a":1,"b":2} the comma comes from Key("b"); the flag set here keeps the 2 from adding
// another.
JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  // Room enough for the longest value, -9223372036854775808, which has 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  Separate();
  AppendJsonFloat(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_.append("null");
  return *this;
}

// Skips AppendJsonString because no character of the base64 alphabet needs escaping.
JsonWriter& JsonWriter::Bytes(std::string_view v) {
  Separate();
  out_.push_back('"');
  out_.append(Base64Encode(v));
  out_.push_back('"');
  return *this;
}

// Separate counts the text as one element, so it must be exactly one complete value; its content
// is not checked.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

// Recurses once per nesting level, so very deep trees use much stack.
JsonWriter& JsonWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return Null();
    case Json::value_t::boolean: return Bool(v.get<bool>());
    case Json::value_t::number_integer: return Int(v.get<int64_t>());
    case Json::value_t::number_unsigned: return Uint(v.get<uint64_t>());
    case Json::value_t::number_float: return Double(v.get<double>());
    case Json::value_t::string: return String(v.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case Json::value_t::object:
      // nlohmann::json keeps object keys in a std::map, so iteration is already sorted.
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
  }
  // Each case above returns; this gives the function a result on the path after the switch.
  return Null();
}

std::string ToJson(const Json& v, bool escape_html) {
  std::string out;
  JsonWriter(out, escape_html).Value(v);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output size, rounded up to whole groups: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 on from being sign-extended over the
    // neighbouring bits.
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte fills two characters: "M" (0x4D) gives the indexes 19 and 16, so "TQ==". Two bytes
  // fill three and take one '='.
  if (rest == 1) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Strict decoding: padding is required, and line breaks or spaces are errors. Empty input gives an
// empty result.
Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last two places of the last group. Elsewhere '=' falls
      // through and fails like any other foreign character.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen, only another may follow: "QQ=A" fails at byte 3.
      if (pad) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = value(c);
      if (v[k] < 0) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 255));
    // Each '=' stands for one byte less: "QQ==" yields one byte, "A".
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(n & 255));
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // A syntax error, and also a number too large for a double ("1e999"), which the parser
    // reports with an exception of another kind. nlohmann's texts start with
    // "[json.exception.parse_error.101] "; keep only the explanation.
    std::string what = e.what();
    // Cuts after the first "] "; a text without that mark is kept whole.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail(what);
  }
}

std::string JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Numbers carry their text, so an error reads "cannot unmarshal number 1.5 into ...".
    case Json::value_t::number_float: return "number " + v.dump();
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Returns a pointer into obj, valid while obj lives and the entry stays. Anything but an object
// counts as having no keys.
const Json* JsonObjectReader::Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Reached when no key matches exactly. If several differ only in case, the first in sorted order
  // wins, so "ID" comes before "Id".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error JsonObjectReader::TypeError(std::string_view key, const Json& value,
                                  std::string_view want) const {
  return Error("json: cannot unmarshal " + JsonKindName(value) + " into Go struct field " + record_ +
               "." + std::string(key) + " of type " + std::string(want));
}

Status JsonObjectReader::ReadString(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status JsonObjectReader::ReadBool(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status JsonObjectReader::ReadInt(std::string_view key, int64_t& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  return Fail(TypeError(key, *v, "int"));
}

Status JsonObjectReader::ReadInt(std::string_view key, int& out) const {
  // Starts from the current value, so that an absent or null key writes the same number back.
  int64_t wide = out;
  if (auto st = ReadInt(key, wide); !st) return st;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return Fail(TypeError(key, *Find(key), "int"));
  out = static_cast<int>(wide);
  return Ok();
}

Status JsonObjectReader::ReadUint(std::string_view key, uint64_t& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return Ok();
  }
  // The parser keeps non-negative whole numbers as unsigned, so this serves signed values set in
  // code. Negative numbers and floats, 2.0 among them, end in the error below.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return Ok();
  }
  return Fail(TypeError(key, *v, "uint"));
}

Status JsonObjectReader::ReadDouble(std::string_view key, double& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  // Whole numbers are accepted too; beyond 2^53 the conversion may round them.
  if (!v->is_number()) return Fail(TypeError(key, *v, "float64"));
  out = v->get<double>();
  return Ok();
}

Status JsonObjectReader::ReadBytes(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, *v, "[]uint8"));
  auto bytes = Base64Decode(v->get_ref<const std::string&>());
  // The decoder's error goes on as it is, with the byte position but without the field's name.
  if (!bytes) return Fail(bytes.error());
  out = std::move(*bytes);
  return Ok();
}

Status JsonObjectReader::ReadStringList(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(key, *v, "[]string"));
  // Collected apart, so a bad element leaves out untouched. A null element is an error, unlike a
  // null list, and an empty array empties out.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(TypeError(key, e, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

}  // namespace tsd
