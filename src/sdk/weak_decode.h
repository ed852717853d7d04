// Weakly typed decoding of settings trees into records.
//
// Settings arrive as text from the environment and flags and as YAML scalars from the file, so a
// field accepts any value that converts: numbers given as text, booleans as "true"/"1", durations
// as "10s" or a whole number of nanoseconds, lists as one comma-separated text. Keys match field
// names without regard to letter case. Errors are collected per field and reported together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/tls.h"

namespace tsd::sdk {

class WeakDecoder {
 public:
  // The child of `obj` named `key` (case-insensitive), or nullptr.
  static const Json* Child(const Json* obj, std::string_view key);

  // Each decoder leaves `out` unchanged when `v` is null/absent and records an error naming
  // `path` when the value cannot be converted.
  void String(const Json* v, std::string_view path, std::string& out);
  void Int(const Json* v, std::string_view path, int64_t& out);
  void Int32(const Json* v, std::string_view path, int32_t& out);
  void Uint(const Json* v, std::string_view path, uint64_t& out);
  void Uint32(const Json* v, std::string_view path, uint32_t& out);
  void Bool(const Json* v, std::string_view path, bool& out);
  void Dur(const Json* v, std::string_view path, Duration& out);
  void StringList(const Json* v, std::string_view path, std::vector<std::string>& out);
  template <typename T>
  void Optional(const Json* v, std::string_view path, std::optional<T>& out);
  // A peer's "tls" block (enable, caFile, certFile, keyFile, keyPassword, serverName,
  // insecureSkipVerify); `path` is the block's own key, such as "mq.mqtt.tls".
  void Tls(const Json* v, std::string_view path, TlsConfig& out);

  // "N error(s) decoding:\n\n* ..." when anything failed.
  Status Result() const;

 private:
  bool IntFrom(const Json& v, std::string_view path, int64_t& out, int bits);
  bool UintFrom(const Json& v, std::string_view path, uint64_t& out, int bits);
  std::vector<std::string> errors_;
};

template <typename T>
void WeakDecoder::Optional(const Json* v, std::string_view path, std::optional<T>& out) {
  if (!v || v->is_null()) return;
  T value{};
  const size_t before = errors_.size();
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v, path, value);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    Int32(v, path, value);
  } else {
    Int(v, path, value);
  }
  if (errors_.size() == before) out = value;
}

}  // namespace tsd::sdk
