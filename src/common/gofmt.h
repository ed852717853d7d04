// Printing values the way the system's texts expect "%v" and "%+v" to print them.
//
// The texts were written against a runtime whose default value printing is well known to the
// platform's operators: records as {A:1 B:x} ("%+v") or {1 x} ("%v"), maps as map[k:v] with
// sorted keys, lists as [a b], durations as 1m30s, absent values as <nil>. Types that appear in
// such texts describe themselves as a GoValue tree; V and PlusV render it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tsd {

using Duration = std::chrono::nanoseconds;

// Text of a duration in the familiar form: "1h2m3.5s", "150ms", "0s".
std::string FormatDuration(Duration d);
// Parses "300ms", "-1.5h", "2h45m"; valid units ns, us (µs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

class GoValue {
 public:
  struct Field;
  struct Struct {
    std::vector<Field> fields;
  };
  using Map = std::map<std::string, GoValue>;
  using List = std::vector<GoValue>;
  struct Nil {};

  GoValue() : v_(Nil{}) {}
  GoValue(bool b) : v_(b) {}
  GoValue(int v) : v_(int64_t(v)) {}
  GoValue(long v) : v_(int64_t(v)) {}
  GoValue(long long v) : v_(int64_t(v)) {}
  GoValue(unsigned v) : v_(uint64_t(v)) {}
  GoValue(unsigned long v) : v_(uint64_t(v)) {}
  GoValue(unsigned long long v) : v_(uint64_t(v)) {}
  GoValue(double v) : v_(v) {}
  GoValue(const char* s) : v_(std::string(s)) {}
  GoValue(std::string s) : v_(std::move(s)) {}
  GoValue(std::string_view s) : v_(std::string(s)) {}
  GoValue(Duration d) : v_(d) {}
  GoValue(Struct s) : v_(std::make_shared<Struct>(std::move(s))) {}
  GoValue(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  GoValue(List l) : v_(std::make_shared<List>(std::move(l))) {}
  GoValue(const Error& e) : v_(e.Text()) {}

  // A JSON-shaped dynamic value (settings trees): objects print as maps, arrays as lists.
  static GoValue FromJson(const Json& j);

  void Print(std::string& out, bool plus) const;

 private:
  std::variant<Nil, bool, int64_t, uint64_t, double, std::string, Duration,
               std::shared_ptr<Struct>, std::shared_ptr<Map>, std::shared_ptr<List>>
      v_;
};

struct GoValue::Field {
  std::string name;
  GoValue value;
};

// Record printing helper: GoStruct({{"A", 1}, {"B", "x"}}).
inline GoValue GoStruct(std::vector<GoValue::Field> fields) {
  return GoValue(GoValue::Struct{std::move(fields)});
}

// "%v" and "%+v".
std::string V(const GoValue& v);
std::string PlusV(const GoValue& v);

// Shortest "%v" text of a float.
std::string FormatFloatV(double v);

// The mask put in place of secrets wherever settings are printed.
inline constexpr std::string_view kSecretMask = "******";
// True for setting names that hold a password, secret key or token.
bool IsSecretKey(std::string_view key);
// A copy of a settings tree with the values of secret keys replaced by the mask.
Json MaskSecrets(const Json& settings);
inline std::string MaskSecret(const std::string& v) {
  return v.empty() ? std::string() : std::string(kSecretMask);
}

}  // namespace tsd
