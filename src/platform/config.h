// Settings of the platform API client and their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/tls.h"
#include "platform/errors.h"

namespace tsd::platform {

inline constexpr std::string_view kDefaultEtcdConfig = "/kelvos/config/pro.json";
inline constexpr std::string_view kRegistryNamespace = "/microservices";

// How tokens are obtained.
using KeyType = std::string;
inline constexpr std::string_view KeyTypeTenant = "tenant";
inline constexpr std::string_view KeyTypeProject = "project";

using StringMap = std::map<std::string, std::string>;

struct Service {
  StringMap Metadata;
};

struct Config {
  std::string EtcdConfig;
  StringMap Metadata;                       // instance filter for every service
  std::map<std::string, Service> Services;  // per-service filter, replaces Metadata when not empty
  KeyType Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds per call; 0 means the default
  int64_t Limit = 0;     // MiB per message; 0 means 100
  bool Debug = false;
  // How the services found in the registry are dialled; plain TCP by default. A local setting
  // only: the configuration centre's App.API section does not reach it.
  TlsConfig Tls;

  // The record with its field names. The secret key and the key passphrase are masked; with
  // `keys` false the access key and secret are left out altogether.
  GoValue ToGoValue(bool keys = true) const;
  // The filter that applies to `service`.
  const StringMap& FilterFor(const std::string& service) const;
};

// The JSON form under the settings' names (etcdConfig, metadata, services, type, projectId, ak, sk,
// timeout, limit, debug). Tls is not part of it.
Json ConfigToJson(const Config& cfg);
// Reads the JSON form leniently (names matched without regard to case); a value of the wrong type
// fails.
Result<Config> ConfigFromJson(const Json& j);

}  // namespace tsd::platform
