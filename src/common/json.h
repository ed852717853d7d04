// JSON in the platform's standard form, and lenient reading of JSON documents.
//
// Writing: record fields in the order the caller writes them, map keys sorted, "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026 (optional: log records keep them), invalid UTF-8 replaced
// by U+FFFD, floats in the shortest text that reads back, in plain decimal notation except below
// 1e-6 or from 1e21 on, where the exponent form is used ("1e-7", "1e+21").
//
// Reading: documents are parsed with nlohmann::json; the Decoder helpers below look keys up exactly
// or, failing that, without regard to letter case, ignore unknown keys, and fail on a value of the
// wrong type (text for a number, a fraction for an integer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tsd {

using Json = nlohmann::json;

void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);
void AppendJsonFloat(std::string& out, double v);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool escape_html = true)
      : out_(out), escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // NaN and infinities have no JSON form; they are written as null.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Bytes as base64 text, the way the platform encodes byte fields.
  JsonWriter& Bytes(std::string_view v);
  // An already encoded JSON value, inserted verbatim.
  JsonWriter& Raw(std::string_view json);
  // Any dynamic value, objects with their keys sorted.
  JsonWriter& Value(const Json& v);

 private:
  void Separate();
  std::string& out_;
  bool escape_html_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// The standard form of a dynamic value.
std::string ToJson(const Json& v, bool escape_html = true);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// Parses a document; the error text says where it went wrong.
Result<Json> ParseJson(std::string_view text);

// Reads fields of one JSON object leniently. Each Read leaves `out` unchanged when the key is
// absent or null and returns an error naming the field when the value has the wrong type.
class JsonObjectReader {
 public:
  // `record` names the record type for error texts, for example "InstanceSettings".
  JsonObjectReader(const Json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  // The value under key (exact match first, then case-insensitive), or nullptr.
  static const Json* Find(const Json& obj, std::string_view key);
  const Json* Find(std::string_view key) const { return Find(obj_, key); }

  Status ReadString(std::string_view key, std::string& out) const;
  Status ReadBool(std::string_view key, bool& out) const;
  Status ReadInt(std::string_view key, int64_t& out) const;
  Status ReadInt(std::string_view key, int& out) const;
  Status ReadUint(std::string_view key, uint64_t& out) const;
  Status ReadDouble(std::string_view key, double& out) const;
  Status ReadBytes(std::string_view key, std::string& out) const;
  Status ReadStringList(std::string_view key, std::vector<std::string>& out) const;

  // The error for a value of the wrong type at `key`.
  Error TypeError(std::string_view key, const Json& value, std::string_view want) const;

 private:
  const Json& obj_;
  std::string record_;
};

// Name of a JSON value's kind as the decoding errors word it ("string", "number", "object", ...).
std::string JsonKindName(const Json& v);

}  // namespace tsd
