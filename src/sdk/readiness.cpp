/*
 * Turns three independent flags into a list of what is missing and a small JSON answer in which
 * ready is true exactly when that list is empty.
 */
#include "sdk/readiness.h"

#include "common/json.h"

namespace tsd::sdk {

std::vector<std::string> Readiness::Missing() const {
  std::vector<std::string> missing;
  if (!BrokerConnected()) missing.emplace_back("broker not connected");
  if (!LinkStreamsOpen()) missing.emplace_back("driver-manager streams not open");
  if (!ServerListening()) missing.emplace_back("no device server listening");
  return missing;
}

std::string Readiness::Json() const {
  const auto missing = Missing();
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("ready").Bool(missing.empty());
  w.Key("missing").BeginArray();
  for (const auto& m : missing) w.String(m);
  w.EndArray();
  w.EndObject();
  return out;
}

Readiness& ProcessReadiness() {
  // Never deleted, so threads still reporting during process exit find a live object.
  static Readiness* r = new Readiness;
  return *r;
}

}  // namespace tsd::sdk
