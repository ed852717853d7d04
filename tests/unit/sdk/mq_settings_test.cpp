// The message-queue settings added for secure brokers and the stop: each broker's tls block,
// Kafka's sasl block and mq.closeTimeout, read from the file and the environment without regard to
// the letter case of their keys.
#include <gtest/gtest.h>

#include <map>

#include "common/gofmt.h"
#include "sdk/config.h"
#include "sdk/settings.h"

namespace tsd::sdk {
namespace {

using namespace std::chrono_literals;

// Builds a Config from defaults, then the YAML text, then the typed fill, with `env` standing in
// for environment variables. An error from the read or the fill is returned as the result, so a
// caller must check it before touching the record.
Result<Config> Fill(std::string_view yaml, std::map<std::string, std::string> env = {}) {
  Settings settings;
  // The lambda captures its own copy of the map, so it does not depend on the parameter's
  // lifetime. Returning nullopt keeps an unset variable distinct from one set to an empty string.
  settings.SetEnvLookup([env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  SetDefaults(settings);
  if (auto st = settings.ReadConfigText(yaml); !st) return Fail(st.error());
  Config cfg;
  if (auto st = FillConfig(settings, cfg); !st) return Fail(st.error());
  return cfg;
}

TEST(MqSettings, DefaultsLeaveEveryBrokerPlainAndGiveTheStopTenSeconds) {
  auto cfg = Fill("serviceId: s1\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_FALSE(cfg->MQ.MQTT.Tls.Enable);
  EXPECT_FALSE(cfg->MQ.Rabbit.Tls.Enable);
  EXPECT_FALSE(cfg->MQ.Kafka.Tls.Enable);
  EXPECT_FALSE(cfg->MQ.Kafka.Sasl.Enabled());
  EXPECT_EQ(cfg->MQ.CloseTimeout, 10s);
  // Neither host nor port is in the YAML, so this also pins the default address.
  EXPECT_EQ(cfg->MQ.MQTT.DNS(), "tcp://mqtt:1883");
}

TEST(MqSettings, TlsAndSaslBlocksAreReadInAnyLetterCase) {
  auto cfg = Fill(
      "mq:\n"
      "  CLOSETIMEOUT: 1500ms\n"
      "  mqtt:\n"
      "    port: 8883\n"
      "    TLS: {ENABLE: true, CaFile: /etc/ca.pem, certfile: /c.pem, KEYFILE: /k.pem,\n"
      "          keyPassword: kp-secret-1, serverName: broker.test, insecureskipverify: true}\n"
      "  rabbit:\n"
      "    tls: {enable: 'true', caFile: /r.pem}\n"
      "  kafka:\n"
      "    tls: {enable: true}\n"
      "    sasl: {mechanism: SCRAM-SHA-256, USERNAME: u, Password: sp-secret-2}\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const TlsConfig& m = cfg->MQ.MQTT.Tls;
  EXPECT_TRUE(m.Enable);
  EXPECT_EQ(m.CaFile, "/etc/ca.pem");
  EXPECT_EQ(m.CertFile, "/c.pem");
  EXPECT_EQ(m.KeyFile, "/k.pem");
  EXPECT_EQ(m.KeyPassword, "kp-secret-1");
  EXPECT_EQ(m.ServerName, "broker.test");
  EXPECT_TRUE(m.InsecureSkipVerify);
  // Enabling TLS changes the scheme from tcp to tls; the port comes from the YAML, while the host
  // is still the default.
  EXPECT_EQ(cfg->MQ.MQTT.DNS(), "tls://mqtt:8883");
  // The YAML value here is the quoted string 'true', so this covers text being converted to a
  // bool.
  EXPECT_TRUE(cfg->MQ.Rabbit.Tls.Enable);
  EXPECT_EQ(cfg->MQ.Rabbit.Tls.CaFile, "/r.pem");
  EXPECT_TRUE(cfg->MQ.Kafka.Tls.Enable);
  EXPECT_EQ(cfg->MQ.Kafka.Sasl.Mechanism, "SCRAM-SHA-256");
  EXPECT_EQ(cfg->MQ.Kafka.Sasl.Username, "u");
  EXPECT_EQ(cfg->MQ.Kafka.Sasl.Password, "sp-secret-2");
  EXPECT_EQ(cfg->MQ.CloseTimeout, 1500ms);

  // The passwords are secrets wherever the record is printed.
  const std::string text = PlusV(cfg->ToGoValue());
  // Both passwords were matched in the record above, so their absence here means the printing
  // hides them, not that they were never read.
  EXPECT_EQ(text.find("kp-secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("sp-secret-2"), std::string::npos) << text;
}

TEST(MqSettings, TlsSwitchesOnFromTheEnvironmentAlone) {
  // The map lookup is case-sensitive, so the settings must ask for exactly these upper-case dotted
  // names.
  auto cfg = Fill("serviceId: s1\n", {{"MQ.MQTT.TLS.ENABLE", "true"}, {"MQ.CLOSETIMEOUT", "30s"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->MQ.MQTT.Tls.Enable);
  EXPECT_EQ(cfg->MQ.CloseTimeout, 30s);
}

TEST(MqSettings, MalformedValuesFailTheWholeRecord) {
  for (const char* yaml :
       {"mq:\n  closeTimeout: soon\n", "mq:\n  mqtt:\n    tls: {enable: maybe}\n"}) {
    SCOPED_TRACE(yaml);
    // Either stage of Fill may reject the value; the test only requires that no Config comes back.
    EXPECT_FALSE(Fill(yaml).has_value());
  }
}

}  // namespace
}  // namespace tsd::sdk
