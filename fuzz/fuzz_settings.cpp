// The process settings: a settings file (any text, read as YAML) under environment variables,
// filled into the settings record with weak typing, and printed masked as the start-up log does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/gofmt.h"
#include "sdk/config.h"
#include "sdk/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A few environment variables named after settings keys, with fuzzed values.
  static const char* const kKeys[] = {"SERVICEID",   "MQ.TYPE",          "MQ.TIMEOUT",
                                      "LOG.LEVEL",   "DRIVERGRPC.PORT",  "DRIVERGRPC.WAITTIME",
                                      "MQ.KAFKA.BROKERS", "MQ.KAFKA.PARTITION", "PPROF.ENABLE"};
  std::map<std::string, std::string> env;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    const char* key = kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
    env[key] = in.ConsumeRandomLengthString(32);
  }
  const std::string yaml = in.ConsumeRemainingBytesAsString();

  tsd::sdk::Settings settings;
  settings.SetEnvLookup([&env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  tsd::sdk::SetDefaults(settings);
  if (!settings.ReadConfigText(yaml)) return 0;
  (void)tsd::PlusV(tsd::GoValue::FromJson(tsd::MaskSecrets(settings.AllSettings())));
  tsd::sdk::Config cfg;
  if (tsd::sdk::FillConfig(settings, cfg)) (void)tsd::PlusV(cfg.ToGoValue());
  return 0;
}
