// Kafka's TLS and SASL settings. librdkafka's mock cluster speaks plaintext only and does not
// implement SASL, so what can be shown here is that the settings reach librdkafka as the right
// properties, and that a secured client meeting a plaintext broker ends its start with an error
// that says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "capture.h"
#include "kafka_mock_fixture.h"
#include "log/log.h"
#include "mq/kafka/kafka_client.h"
#include "mq/mq.h"
#include "tls_certs.h"

namespace tsd::mq {
namespace {

using testing::HasSubstr;

KafkaConfig Secured(std::string brokers, TlsConfig tls, KafkaSasl sasl) {
  KafkaConfig cfg;
  cfg.Brokers = {std::move(brokers)};
  cfg.Tls = std::move(tls);
  cfg.Sasl = std::move(sasl);
  return cfg;
}

// Creating the CA and the client certificate once for the whole suite suffices, as the tests only
// read them.
class KafkaSecurity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testsupport::TestCa::Create("kafka CA", &why_).release();
    // The client certificate is issued by the CA, so it's attempted only when that exists; a
    // failure of either leaves its reason in why_.
    if (ca_) client_ = ca_->Client("driver", "kafka-key-pass", &why_);
  }
  static void TearDownTestSuite() { delete ca_; }
  // The tests dereference both without checking. A fatal failure here makes GoogleTest skip the
  // test body, so they never meet a null.
  void SetUp() override { ASSERT_TRUE(ca_ && client_) << why_; }

  static inline std::string why_;
  // Owned by the suite: released from its smart pointer in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline testsupport::TestCa* ca_ = nullptr;
  static inline std::optional<testsupport::TestCa::Issued> client_;
};

TEST_F(KafkaSecurity, SettingsBecomeLibrdkafkaProperties) {
  using Props = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    TlsConfig tls;
    KafkaSasl sasl;
    Props want;
  };
  // The fields go by position: TLS on, CA file, certificate file, key file, key password, server
  // name, skip verification.
  const TlsConfig full{true, ca_->cert(), client_->cert, client_->key, "kafka-key-pass", "", false};
  // TLS and SASL together choose security.protocol: neither gives plaintext, TLS alone ssl, SASL
  // alone sasl_plaintext, both sasl_ssl. A configured serverName turns librdkafka's own host name
  // check to "none", since that check would compare the certificate with the broker's address
  // instead. Mechanism names are accepted in lower case and passed on in upper case, and an empty
  // one becomes PLAIN.
  const Case cases[] = {
      {"nothing set: plaintext as before", {}, {}, {{"security.protocol", "plaintext"}}},
      {"TLS with a client certificate",
       full,
       {},
       {{"security.protocol", "ssl"},
        {"ssl.ca.location", ca_->cert()},
        {"ssl.certificate.location", client_->cert},
        {"ssl.key.location", client_->key},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"enable.ssl.certificate.verification", "true"}}},
      {"TLS with the system's trust store",
       TlsConfig{true, "", "", "", "", "", false},
       {},
       {{"security.protocol", "ssl"}, {"ssl.endpoint.identification.algorithm", "https"}}},
      {"serverName: the name is checked by our callback",
       TlsConfig{true, ca_->cert(), "", "", "", "kafka.test", false},
       {},
       {{"security.protocol", "ssl"},
        {"ssl.endpoint.identification.algorithm", "none"},
        {"enable.ssl.certificate.verification", "true"}}},
      {"insecureSkipVerify",
       TlsConfig{true, "", "", "", "", "", true},
       {},
       {{"enable.ssl.certificate.verification", "false"},
        {"ssl.endpoint.identification.algorithm", "none"}}},
      {"SASL over TLS",
       TlsConfig{true, ca_->cert(), "", "", "", "", false},
       KafkaSasl{"scram-sha-512", "driver", "sasl-secret"},
       {{"security.protocol", "sasl_ssl"},
        {"sasl.mechanisms", "SCRAM-SHA-512"},
        {"sasl.username", "driver"}}},
      {"SASL without TLS, mechanism left out",
       {},
       KafkaSasl{"", "driver", "sasl-secret"},
       {{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "PLAIN"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No broker has to listen at this address, because the test only builds properties and starts
    // no client.
    const KafkaConfig cfg = Secured("127.0.0.1:9", c.tls, c.sasl);
    auto props = kafka::ClientProperties(cfg);
    ASSERT_TRUE(props.has_value()) << props.error().Text();
    // Only the listed keys are compared, so a case names the properties it is about and others may
    // be present.
    for (const auto& [key, value] : c.want) {
      // Checked first because at() throws on a missing key, which would hide which property was
      // absent.
      ASSERT_TRUE(props->count(key)) << key;
      EXPECT_EQ(props->at(key), value) << key;
    }
  }
}

TEST_F(KafkaSecurity, BadSettingsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    TlsConfig tls;
    KafkaSasl sasl;
    std::string error;
  } cases[] = {
      {"unknown mechanism",
       {},
       KafkaSasl{"GSSAPI", "u", "p"},
       "kafka SASL mechanism GSSAPI is not supported (PLAIN, SCRAM-SHA-256, SCRAM-SHA-512)"},
      {"certificate without key",
       TlsConfig{true, "", client_->cert, "", "", "", false},
       {},
       "mq.kafka.tls: a client certificate needs both certFile and keyFile"},
      {"missing CA file",
       TlsConfig{true, "/nonexistent/ca.pem", "", "", "", "", false},
       {},
       "mq.kafka.tls: cannot read CA file /nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KafkaConfig cfg = Secured("127.0.0.1:9", c.tls, c.sasl);
    auto props = kafka::ClientProperties(cfg);
    ASSERT_FALSE(props.has_value());
    EXPECT_THAT(props.error().Text(), HasSubstr(c.error));
    // The same settings must also stop the real entry point, with the reason of the settings and
    // not a connection error. A substring match leaves room for text that the client puts around
    // it.
    auto conn = NewKafkaClient(cfg);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().Text(), HasSubstr(c.error));
  }
}

// Against the mock's plaintext listener a TLS client fails its handshake and a SASL client finds
// no SASL: each start ends with the broker's reason, SASL without TLS is warned about, and the
// passwords appear nowhere.
TEST_F(KafkaSecurity, SecuredClientAgainstAPlaintextBrokerSaysWhy) {
  std::string why;
  auto cluster = testsupport::KafkaMockCluster::Start(1, &why);
  ASSERT_TRUE(cluster) << why;
  struct Case {
    const char* name;
    TlsConfig tls;
    KafkaSasl sasl;
    std::string error;
    std::string warning;
  } cases[] = {
      {"TLS",
       TlsConfig{true, ca_->cert(), "", "", "kafka-key-pass", "", false},
       {},
       "in state SSL_HANDSHAKE",
       ""},
      {"SASL without TLS",
       {},
       KafkaSasl{"PLAIN", "driver", "sasl-secret-77"},
       "SASL",
       "mq.kafka.sasl is set without mq.kafka.tls: the connection to the brokers is not "
       "encrypted, and the PLAIN mechanism sends the password in clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KafkaConfig cfg = Secured(cluster->Bootstraps(), c.tls, c.sasl);
    // Other suites of this program may have sent the log elsewhere; it is read (and left) on
    // stderr, where the process's log starts out.
    log::Config logs;
    logs.Output = "stderr";
    log::InitLogger(logs);
    // The capture begins after the logger is set up and ends right after the client's start, so
    // the text holds what that start wrote to stderr.
    log::test::CaptureFd capture(STDERR_FILENO);
    auto conn = NewKafkaClient(cfg);
    const std::string log = capture.Finish();
    ASSERT_FALSE(conn.has_value());
    // The fixed prefix is compared exactly, while the broker's reason behind it is matched by a
    // characteristic part, since the rest of its wording belongs to librdkafka.
    EXPECT_THAT(conn.error().Text(), testing::StartsWith("创建kafka客户端错误:"));
    EXPECT_THAT(conn.error().Text(), HasSubstr(c.error));
    if (!c.warning.empty()) {
      EXPECT_THAT(log, HasSubstr(c.warning));
    }
    // Both secrets are looked for in each case, in the log as well as in the returned error,
    // because either could repeat a setting.
    for (const std::string secret : {"sasl-secret-77", "kafka-key-pass"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
      EXPECT_EQ(conn.error().Text().find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tsd::mq
