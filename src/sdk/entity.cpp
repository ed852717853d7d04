/*
 * Encodes the SDK's records as JSON text and decodes data point definitions from configuration.
 * Each Encode function fills its own string through a JsonWriter, emitting keys in the order they
 * must appear, while helpers such as WriteValueJson and WriteTagJson append to the writer they are
 * given. When a value cannot be written, the failed Status travels up and the partial string is
 * dropped. Decoding runs from DecodeTag down to ranges and conditions and stops at the first
 * error. No state is kept between calls.
 */
#include "sdk/entity.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace tsd::sdk {
namespace {

// "NaN", "+Inf", "-Inf": how the encoder names a float it cannot write.
std::string NonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  // The caller has already ruled out finite values, so the sign alone tells the two infinities
  // apart.
  return v > 0 ? "+Inf" : "-Inf";
}

// Shortest round-trip text of a float of its own width, in the platform's JSON form: plain
// notation, exponent form only below 1e-6 or from 1e21 on. Large integral values keep their
// shortest digits and are padded with zeros (2^64 prints as 18446744073709552000), which is what
// the platform's readers produce for the same number.
template <typename F>
void AppendShortest(std::string& out, F v) {
  // The shortest scientific form of a double takes at most 24 characters, so the conversion cannot
  // run out of room.
  char buf[64];
  const F a = std::fabs(v);
  // Zero is excluded because it would otherwise pass the "below 1e-6" test and be printed with an
  // exponent.
  const bool exp_form = a != 0 && (a < F(1e-6) || a >= F(1e21));
  // Scientific form is requested even for plain output, because it gives the significant digits
  // and the exponent separately and the code below can place the point itself.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  if (exp_form) {
    const size_t n = text.size();
    // to_chars writes at least two exponent digits, and the JSON form wants no leading zero:
    // "1e-07" becomes "1e-7". Positive exponents are 21 or more here, so they have no leading zero
    // to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return;
  }
  // Expand d.ddde±XX into plain notation.
  size_t epos = text.find('e');
  std::string_view mant = text.substr(0, epos);
  int exp10 = 0;
  std::string_view es = text.substr(epos + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // The sign is written first so that digits holds nothing but digits and its length can be
  // compared with the exponent.
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // Negative zero has already had its sign written, so it comes out as "-0".
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  const int n = static_cast<int>(digits.size());
  // The point falls at or after the last digit. For 1200, "1.2e+03" gives digits "12" and exponent
  // 3, so 3 - 1 = 2 zeros are added.
  if (exp10 >= n - 1) {
    out.append(digits);
    // The point falls inside the digits. For 12.5, "1.25e+01" gives digits "125" and exponent 1,
    // so two digits go before the point.
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else if (exp10 >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp10 + 1));
  } else {
    // The number is below 1. For 0.0012, "1.2e-03" needs 3 - 1 = 2 zeros between the point and the
    // digits "12".
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}

// F stays float or double down to the formatting, so a float32 of 0.1 prints as 0.1 and not with
// the extra digits its double form would show. NaN and infinities are refused before anything is
// written.
template <typename F>
Status WriteFloat(JsonWriter& w, F v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + NonFiniteName(double(v)));
  std::string text;
  AppendShortest(text, v);
  w.Raw(text);
  return Ok();
}

void WriteOptFloat(JsonWriter& w, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) {
    // Settings come from JSON and cannot hold NaN; null keeps the document well-formed anyway.
    w.Null();
    return;
  }
  std::string text;
  AppendShortest(text, *v);
  w.Raw(text);
}

// An absent map becomes null, while a present but empty one becomes {}.
void WriteStringMap(JsonWriter& w, const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) w.Key(k).String(v);
  w.EndObject();
}

// An empty list is written as null, not as [].
void WriteStringList(JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// As with the string lists, no tags means null. On failure the array and object are left open, so
// the caller has to abandon the whole text.
Status WriteWarnTags(JsonWriter& w, const std::vector<WarnTag>& tags) {
  if (tags.empty()) {
    w.Null();
    return Ok();
  }
  w.BeginArray();
  for (const auto& t : tags) {
    w.BeginObject().Key("Tag");
    WriteTagJson(w, t.Tag);
    w.Key("value");
    if (auto st = WriteValueJson(w, t.Value); !st) return st;
    w.EndObject();
  }
  w.EndArray();
  return Ok();
}

// ---- lenient reading ----

Status ReadOptDouble(const JsonObjectReader& r, std::string_view key, std::optional<double>& out) {
  const Json* v = r.Find(key);
  if (!v || v->is_null()) return Ok();
  double d = 0;
  if (auto st = r.ReadDouble(key, d); !st) return st;
  out = d;
  return Ok();
}

Result<TagValue> DecodeTagValue(const Json& j) {
  JsonObjectReader r(j, "TagValue");
  TagValue tv;
  if (auto st = ReadOptDouble(r, "minValue", tv.MinValue); !st) return Fail(st.error());
  if (auto st = ReadOptDouble(r, "maxValue", tv.MaxValue); !st) return Fail(st.error());
  if (auto st = ReadOptDouble(r, "minRaw", tv.MinRaw); !st) return Fail(st.error());
  if (auto st = ReadOptDouble(r, "maxRaw", tv.MaxRaw); !st) return Fail(st.error());
  return tv;
}

Result<RangeCondition> DecodeCondition(const Json& j) {
  JsonObjectReader r(j, "RangeCondition");
  RangeCondition c;
  // Each read runs only while st is still good, so the error reported is that of the first bad
  // field in this order.
  Status st = r.ReadString("mode", c.Mode);
  if (st) st = r.ReadString("condition", c.Condition);
  if (st) st = ReadOptDouble(r, "minValue", c.MinValue);
  if (st) st = ReadOptDouble(r, "maxValue", c.MaxValue);
  if (st) st = ReadOptDouble(r, "value", c.Value);
  if (st) st = r.ReadBool("defaultCondition", c.DefaultCondition);
  if (st) st = r.ReadString("invalidType", c.InvalidType);
  if (!st) return Fail(st.error());
  return c;
}

Result<Range> DecodeRange(const Json& j) {
  JsonObjectReader r(j, "Range");
  Range rg;
  Status st = r.ReadString("method", rg.Method);
  if (st) st = ReadOptDouble(r, "minValue", rg.MinValue);
  if (st) st = ReadOptDouble(r, "maxValue", rg.MaxValue);
  if (st) st = r.ReadString("active", rg.Active);
  if (st) st = ReadOptDouble(r, "fixedValue", rg.FixedValue);
  if (st) st = r.ReadString("invalidAction", rg.InvalidAction);
  if (!st) return Fail(st.error());
  // A missing or null list leaves Conditions empty, the same as an empty array.
  if (const Json* cs = r.Find("conditions"); cs && !cs->is_null()) {
    if (!cs->is_array()) return Fail(r.TypeError("conditions", *cs, "[]RangeCondition"));
    for (const auto& c : *cs) {
      // A null element is let through to DecodeCondition like an object; any other kind fails the
      // whole range. The order of the elements is kept, which matters because the range rule may
      // stop at the first match.
      if (!c.is_object() && !c.is_null())
        return Fail(r.TypeError("conditions", c, "RangeCondition"));
      auto cond = DecodeCondition(c);
      if (!cond) return Fail(cond.error());
      rg.Conditions.push_back(std::move(*cond));
    }
  }
  return rg;
}

}  // namespace

// ---- values ----

Status WriteValueJson(JsonWriter& w, const Value& value) {
  return std::visit(
      [&w](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // Returned directly because a float is the one plain type here that can fail; the others
          // fall through to the Ok at the end.
          return WriteFloat(w, x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          w.Int(x);
        } else if constexpr (std::is_integral_v<T>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.Bytes(x.data);
        } else if constexpr (std::is_same_v<T, ValueRef>) {
          if (!x) {
            w.Null();
          } else {
            // The recursion follows a chain of references to the value at its end and passes on
            // that value's failure.
            return WriteValueJson(w, *x);
          }
        } else {
          w.Value(x);
        }
        return Ok();
      },
      value.v);
}

Result<std::string> EncodeValue(const Value& v) {
  std::string out;
  JsonWriter w(out);
  if (auto st = WriteValueJson(w, v); !st) return Fail(st.error());
  return out;
}

// ---- time ----

ZonedTime ZonedTime::Local(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {at, static_cast<int32_t>(tm.tm_gmtoff)};
}

ZonedTime ZonedTime::Now() { return Local(std::chrono::system_clock::now()); }

namespace {

// Shifts the instant by its offset and then splits it as if it were UTC, so the zone of the
// running process plays no part. For example, 00:00 UTC with Offset 28800 yields 08:00.
std::tm Civil(const ZonedTime& t) {
  const auto secs =
      std::chrono::floor<std::chrono::seconds>(t.At).time_since_epoch().count() + t.Offset;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string ZonedTime::RFC3339() const {
  const std::tm tm = Civil(*this);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (Offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken from Offset separately, so the division works on a positive number: -12600
    // gives 210 minutes and prints "-03:30". Seconds within the offset are dropped.
    const int32_t m = std::abs(Offset) / 60;
    out.append(fmt::format("{}{:02}:{:02}", Offset < 0 ? '-' : '+', m / 60, m % 60));
  }
  return out;
}

std::string ZonedTime::DateTime() const {
  const std::tm tm = Civil(*this);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- tags ----

Result<Tag> DecodeTag(const Json& j) {
  if (!j.is_object())
    return Fail("json: cannot unmarshal " + JsonKindName(j) + " into Go value of type Tag");
  JsonObjectReader r(j, "Tag");
  Tag t;
  Status st = r.ReadString("id", t.ID);
  if (st) st = r.ReadString("name", t.Name);
  if (st) st = ReadOptDouble(r, "mod", t.Mod);
  if (!st) return Fail(st.error());
  if (const Json* f = r.Find("fixed"); f && !f->is_null()) {
    int v = 0;
    if (auto s = r.ReadInt("fixed", v); !s) return Fail(s.error());
    // Assigned only after a successful read, so a Fixed of 0, meaning rounding to whole numbers,
    // stays distinct from no rounding at all.
    t.Fixed = v;
  }
  if (const Json* tv = r.Find("tagValue"); tv && !tv->is_null()) {
    if (!tv->is_object()) return Fail(r.TypeError("tagValue", *tv, "TagValue"));
    auto v = DecodeTagValue(*tv);
    if (!v) return Fail(v.error());
    t.TagValue = *v;
  }
  if (const Json* rg = r.Find("range"); rg && !rg->is_null()) {
    if (!rg->is_object()) return Fail(r.TypeError("range", *rg, "Range"));
    auto v = DecodeRange(*rg);
    if (!v) return Fail(v.error());
    t.Range = std::move(*v);
  }
  return t;
}

// Every key is written even when its value is absent, and the order of the calls is the order in
// the output. It returns no Status because its optional numbers turn into null where WriteFloat
// would fail.
void WriteTagJson(JsonWriter& w, const Tag& t) {
  w.BeginObject();
  w.Key("id").String(t.ID);
  w.Key("name").String(t.Name);
  w.Key("tagValue");
  if (t.TagValue) {
    w.BeginObject();
    w.Key("minValue");
    WriteOptFloat(w, t.TagValue->MinValue);
    w.Key("maxValue");
    WriteOptFloat(w, t.TagValue->MaxValue);
    w.Key("minRaw");
    WriteOptFloat(w, t.TagValue->MinRaw);
    w.Key("maxRaw");
    WriteOptFloat(w, t.TagValue->MaxRaw);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("fixed");
  if (t.Fixed) {
    w.Int(*t.Fixed);
  } else {
    w.Null();
  }
  w.Key("mod");
  WriteOptFloat(w, t.Mod);
  w.Key("range");
  if (t.Range) {
    const Range& rg = *t.Range;
    w.BeginObject();
    w.Key("method").String(rg.Method);
    w.Key("minValue");
    WriteOptFloat(w, rg.MinValue);
    w.Key("maxValue");
    WriteOptFloat(w, rg.MaxValue);
    w.Key("conditions");
    // A missing list and an empty one look the same in the output, and DecodeRange reads this null
    // back as an empty list.
    if (rg.Conditions.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& c : rg.Conditions) {
        w.BeginObject();
        w.Key("mode").String(c.Mode);
        w.Key("condition").String(c.Condition);
        w.Key("minValue");
        WriteOptFloat(w, c.MinValue);
        w.Key("maxValue");
        WriteOptFloat(w, c.MaxValue);
        w.Key("value");
        WriteOptFloat(w, c.Value);
        w.Key("defaultCondition").Bool(c.DefaultCondition);
        w.Key("invalidType").String(c.InvalidType);
        w.EndObject();
      }
      w.EndArray();
    }
    w.Key("active").String(rg.Active);
    w.Key("fixedValue");
    WriteOptFloat(w, rg.FixedValue);
    w.Key("invalidAction").String(rg.InvalidAction);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

// ---- messages ----

Result<std::string> EncodeWritePoint(const WritePoint& p) {
  std::string out;
  // Only a capacity estimate to save reallocations: 10 fields reserve 448 bytes, and longer
  // content still fits by growing.
  out.reserve(128 + p.Fields.size() * 32);
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("cid").String(p.CID);
  w.Key("source").String(p.Source);
  w.Key("fields").BeginObject();
  // std::map iterates in key order, which is what gives the published fields their sorted keys.
  for (const auto& [k, v] : p.Fields) {
    w.Key(k);
    if (const double* d = std::get_if<double>(&v)) {
      // One non-finite number fails the entire point, not just its own field.
      if (auto st = WriteFloat(w, *d); !st) return Fail(st.error());
    } else {
      // PointValue has only two alternatives, so once double is ruled out this get cannot throw.
      w.String(std::get<std::string>(v));
    }
  }
  w.EndObject();
  w.Key("time").Int(p.Time);
  w.Key("fieldTypes");
  WriteStringMap(w, p.FieldTypes);
  w.EndObject();
  return out;
}

// The table id and the time come from the parameters; TableId and Time inside warn are not read
// here, so the caller has to resolve both before calling.
Result<std::string> EncodeWarnSend(const Warn& warn, std::string_view table,
                                   const ZonedTime& time) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id").String(warn.ID);
  w.Key("table").BeginObject().Key("id").String(table).EndObject();
  // The platform resolves the record itself; only the device id is meaningful here.
  w.Key("tableData")
      .BeginObject()
      .Key("table")
      .String("")
      .Key("id")
      .String(warn.TableDataId)
      .Key("data")
      .Null()
      .EndObject();
  w.Key("level").String(warn.Level);
  w.Key("ruleid").String(warn.Ruleid);
  w.Key("fields");
  if (auto st = WriteWarnTags(w, warn.Fields); !st) return Fail(st.error());
  w.Key("type");
  WriteStringList(w, warn.WarningType);
  w.Key("processed").String(warn.Processed);
  w.Key("time").String(time.RFC3339());
  w.Key("alert").Bool(warn.Alert);
  w.Key("status").String(warn.Status);
  w.Key("handle").Bool(warn.Handle);
  w.Key("desc").String(warn.Desc);
  w.EndObject();
  return out;
}

// The recovery time is the time parameter, not r.Data.Time, so the caller has to settle an absent
// time first. An empty ID list is written as null.
Result<std::string> EncodeWarnRecoverySend(const WarnRecovery& r, const ZonedTime& time) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  WriteStringList(w, r.ID);
  w.Key("data").BeginObject();
  w.Key("recoveryTime").String(time.RFC3339());
  w.Key("recoveryFields");
  if (auto st = WriteWarnTags(w, r.Data.Fields); !st) return Fail(st.error());
  w.EndObject();
  w.EndObject();
  return out;
}

Result<std::string> EncodeEvent(const Event& e) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("table").String(e.Table);
  w.Key("id").String(e.ID);
  w.Key("eventId").String(e.EventID);
  // The number is written as it stands; no "now" is filled in for 0 here.
  w.Key("time").Int(e.UnixTime);
  w.Key("data");
  if (auto st = WriteValueJson(w, e.Data); !st) return Fail(st.error());
  w.EndObject();
  return out;
}

// Returns a plain string rather than a Result because it writes only texts and an integer, none of
// which can fail to encode.
std::string EncodeLog(const Log& l) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("serialNo").String(l.SerialNo);
  w.Key("status").String(l.Status);
  w.Key("time").Int(l.UnixTime);
  w.Key("desc").String(l.Desc);
  w.EndObject();
  return out;
}

Result<std::string> EncodeTableData(const TableData& d) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("table").String(d.TableID);
  w.Key("id").String(d.ID);
  w.Key("data").BeginObject();
  // Keys come out sorted because Data is a std::map. The first value that cannot be encoded fails
  // the whole update.
  for (const auto& [k, v] : d.Data) {
    w.Key(k);
    if (auto st = WriteValueJson(w, v); !st) return Fail(st.error());
  }
  w.EndObject();
  w.EndObject();
  return out;
}

Result<std::string> EncodeDriverLog(const Value& message, const ZonedTime& time) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("message");
  if (auto st = WriteValueJson(w, message); !st) return Fail(st.error());
  // Uses the form without a zone, so a reader sees the wall clock of the offset carried by time
  // and cannot recover that offset from the text.
  w.Key("time").String(time.DateTime());
  w.EndObject();
  return out;
}

}  // namespace tsd::sdk
