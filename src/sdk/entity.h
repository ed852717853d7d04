// Records the driver hands to the SDK (points, warnings, events, run logs) and the messages the SDK
// publishes for them, with their JSON encodings.
//
// Published messages are read by the platform's services, which expect the standard form: fields
// in declaration order, map keys sorted, "<", ">" and "&" escaped, absent optional values as null.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tsd::sdk {

// A byte string; published as "hex__…" by WritePoints and as base64 inside JSON documents.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Value;
// A reference to another value (the driver may hand over a pointer to a value it keeps).
using ValueRef = std::shared_ptr<const Value>;

// A value reported by a driver: absent, a number of a definite width, text, bool, bytes, a
// reference, or any other JSON-shaped value (lists, objects) that only some services accept.
struct Value {
  using Storage =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                   uint32_t, uint64_t, float, double, std::string, Bytes, ValueRef, Json>;
  Storage v;

  Value() = default;
  Value(bool b) : v(b) {}
  // Integers keep their width and signedness; long and long long both count as 64 bits.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v(Widen(i)) {}
  Value(float f) : v(f) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(ValueRef r) : v(std::move(r)) {}
  Value(Json j) : v(std::move(j)) {}

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v); }

 private:
  template <std::integral T>
  static Storage Widen(T i) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return Storage(std::in_place_type<int8_t>, int8_t(i));
      else if constexpr (sizeof(T) == 2)
        return Storage(std::in_place_type<int16_t>, int16_t(i));
      else if constexpr (sizeof(T) == 4)
        return Storage(std::in_place_type<int32_t>, int32_t(i));
      else
        return Storage(std::in_place_type<int64_t>, int64_t(i));
    } else {
      if constexpr (sizeof(T) == 1)
        return Storage(std::in_place_type<uint8_t>, uint8_t(i));
      else if constexpr (sizeof(T) == 2)
        return Storage(std::in_place_type<uint16_t>, uint16_t(i));
      else if constexpr (sizeof(T) == 4)
        return Storage(std::in_place_type<uint32_t>, uint32_t(i));
      else
        return Storage(std::in_place_type<uint64_t>, uint64_t(i));
    }
  }
};

// Writes a value as JSON: numbers in their own width (a float32 in its shortest 32-bit form),
// bytes as base64, a reference as the value behind it (null when it points nowhere). NaN and
// infinities have no JSON form and fail the encoding.
Status WriteValueJson(JsonWriter& w, const Value& v);
Result<std::string> EncodeValue(const Value& v);

// A point in time together with the zone offset it is to be printed in.
struct ZonedTime {
  std::chrono::system_clock::time_point At;
  int32_t Offset = 0;  // seconds east of UTC; 0 prints as "Z"

  static ZonedTime Now();  // current time in the local zone
  static ZonedTime Local(std::chrono::system_clock::time_point at);
  static ZonedTime UTC(std::chrono::system_clock::time_point at) { return {at, 0}; }

  // "2006-01-02T15:04:05+08:00" (whole seconds, "Z" for a zero offset).
  std::string RFC3339() const;
  // "2006-01-02 15:04:05" in the time's own offset, no zone.
  std::string DateTime() const;
};

// ---- Data point definition ------------------------------------------------------------------

struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

struct RangeCondition {
  std::string Mode;       // "number", "delta", "rate"
  std::string Condition;  // "range", "greater", "less"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

struct Range {
  std::string Method;  // "valid", "invalid"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  std::string Active;  // "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<sdk::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<sdk::Range> Range;
};

// Reads a tag from the driver configuration leniently (keys in any letter case, unknown keys
// ignored, a value of the wrong type fails).
Result<Tag> DecodeTag(const Json& j);
void WriteTagJson(JsonWriter& w, const Tag& t);

// ---- Data points ----------------------------------------------------------------------------

struct Field {
  sdk::Tag Tag;
  sdk::Value Value;
};

struct Point {
  std::string Table;  // may be empty: then looked up by device
  std::string ID;     // device id
  std::string CID;    // sub-device
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// A value in the published "fields" object: a number or a text.
using PointValue = std::variant<double, std::string>;

struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source = "device";
  std::map<std::string, PointValue> Fields;
  int64_t Time = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// {"id","cid","source","fields","time","fieldTypes"}; fails on a non-finite number.
Result<std::string> EncodeWritePoint(const WritePoint& p);

// ---- Warnings -------------------------------------------------------------------------------

struct WarnTag {
  sdk::Tag Tag;
  sdk::Value Value;
};

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;  // device id
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  std::string Processed;
  std::optional<ZonedTime> Time;  // absent: now
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
};

// The published warning: the Warn with its table and device spelled out and a resolved time.
Result<std::string> EncodeWarnSend(const Warn& w, std::string_view table, const ZonedTime& time);

struct WarnRecoveryData {
  std::optional<ZonedTime> Time;
  std::vector<WarnTag> Fields;
};

struct WarnRecovery {
  std::vector<std::string> ID;
  WarnRecoveryData Data;
};

Result<std::string> EncodeWarnRecoverySend(const WarnRecovery& r, const ZonedTime& time);

// ---- Events, run logs, table updates, driver logs -------------------------------------------

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  sdk::Value Data;
};
Result<std::string> EncodeEvent(const Event& e);

struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};
std::string EncodeLog(const Log& l);

struct TableData {
  std::string TableID;
  std::string ID;
  std::map<std::string, sdk::Value> Data;
};
Result<std::string> EncodeTableData(const TableData& d);

// {"message": <value>, "time": "2006-01-02 15:04:05"}
Result<std::string> EncodeDriverLog(const Value& message, const ZonedTime& time);

}  // namespace tsd::sdk
