// The MQTT transport over TLS against mosquitto's TLS listeners, with certificates made for the
// suite by a test authority: what connects, and what each refusal says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "capture.h"
#include "log/log.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "mqtt_helpers.h"
#include "test_inbox.h"
#include "tls_certs.h"

namespace tsd::mq {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class MqttTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    auto fail = [&](const std::string& what) {
      why_ = what + ": " + why;
      return;
    };
    ca_ = testsupport::TestCa::Create("broker CA", &why).release();
    other_ca_ = testsupport::TestCa::Create("someone else's CA", &why).release();
    if (!ca_ || !other_ca_) return fail("test CA");
    auto local = ca_->Server("broker", {"DNS:localhost", "IP:127.0.0.1"}, &why);
    auto named = ca_->Server("broker.test", {"DNS:broker.test"}, &why);
    auto stranger = other_ca_->Server("broker", {"DNS:localhost", "IP:127.0.0.1"}, &why);
    client_ = ca_->Client("driver", kPassphrase, &why);
    if (!local || !named || !stranger || !client_) return fail("certificates");
    using Tls = testsupport::MosquittoBroker::TlsListener;
    plain_tls_ =
        testsupport::MosquittoBroker::StartTls(Tls{local->cert, local->key, "", false}, &why)
            .release();
    named_tls_ =
        testsupport::MosquittoBroker::StartTls(Tls{named->cert, named->key, "", false}, &why)
            .release();
    mutual_tls_ = testsupport::MosquittoBroker::StartTls(
                      Tls{local->cert, local->key, ca_->cert(), true}, &why)
                      .release();
    stranger_tls_ =
        testsupport::MosquittoBroker::StartTls(Tls{stranger->cert, stranger->key, "", false}, &why)
            .release();
    if (!plain_tls_ || !named_tls_ || !mutual_tls_ || !stranger_tls_) return fail("mosquitto");
  }
  static void TearDownTestSuite() {
    for (auto* b : {plain_tls_, named_tls_, mutual_tls_, stranger_tls_}) delete b;
    delete ca_;
    delete other_ca_;
  }
  void SetUp() override {
    ASSERT_TRUE(why_.empty()) << why_;
    // Other suites of this program may have sent the log elsewhere; these read it on stderr,
    // where the process's log starts out and where it is left.
    log::Config logs;
    logs.Output = "stderr";
    log::InitLogger(logs);
  }

  // A message sent through the connection comes back through it.
  static void ExpectRoundTrip(Connection& c, const std::string& payload) {
    Inbox inbox;
    const Context ctx = Context::Background();
    ASSERT_TRUE(c.mq->Consume(ctx, {"tls", "#"}, -1, inbox.handler()));
    ASSERT_TRUE(c.mq->Publish(ctx, {"tls", "x"}, payload));
    EXPECT_TRUE(inbox.WaitFor(payload));
  }

  static constexpr const char* kPassphrase = "key-passphrase-5e1d";
  static inline std::string why_;
  static inline testsupport::TestCa* ca_ = nullptr;
  static inline testsupport::TestCa* other_ca_ = nullptr;
  static inline std::optional<testsupport::TestCa::Issued> client_;
  static inline testsupport::MosquittoBroker* plain_tls_ = nullptr;     // 127.0.0.1, localhost
  static inline testsupport::MosquittoBroker* named_tls_ = nullptr;     // broker.test only
  static inline testsupport::MosquittoBroker* mutual_tls_ = nullptr;    // wants a client cert
  static inline testsupport::MosquittoBroker* stranger_tls_ = nullptr;  // another CA's cert
};

// Each way of configuring a peer, against the listener it meets: the connection works (a message
// round-trips) or the start fails with an error that names the problem.
TEST_F(MqttTlsTest, ConnectsOrSaysWhyNot) {
  enum Listener { kTls, kNamed, kMutual, kPlainPort, kNobody };
  struct Case {
    const char* name = "";
    Listener listener = kTls;
    bool tls = true;
    std::string ca = {};  // empty: the system's trust store
    std::string serverName = {};
    bool insecure = false;
    bool clientCert = false;
    std::string keyPassword = kPassphrase;
    std::string error = {};  // empty: connects
  };
  const std::string ca = ca_->cert();
  const std::string other = other_ca_->cert();
  const Case cases[] = {
      {.name = "trusted authority", .listener = kTls, .tls = true, .ca = ca},
      {.name = "unknown authority",
       .listener = kTls,
       .tls = true,
       .ca = other,
       .error = "failed: certificate verify failed (unable to get local issuer certificate)"},
      {.name = "system trust store",
       .listener = kTls,
       .tls = true,
       .error = "failed: certificate verify failed (unable to get local issuer certificate)"},
      {.name = "serverName the certificate lacks",
       .listener = kTls,
       .tls = true,
       .ca = ca,
       .serverName = "other.test",
       .error = "failed: certificate verify failed (hostname mismatch)"},
      {.name = "address the certificate lacks",
       .listener = kNamed,
       .tls = true,
       .ca = ca,
       .error = "failed: certificate verify failed (IP address mismatch)"},
      {.name = "serverName the certificate has",
       .listener = kNamed,
       .tls = true,
       .ca = ca,
       .serverName = "broker.test"},
      {.name = "insecureSkipVerify", .listener = kTls, .tls = true, .ca = other, .insecure = true},
      {.name = "mutual TLS with an encrypted key",
       .listener = kMutual,
       .tls = true,
       .ca = ca,
       .clientCert = true},
      {.name = "mutual TLS without a client certificate",
       .listener = kMutual,
       .tls = true,
       .ca = ca,
       .error = "the broker ended the TLS handshake: certificate required"},
      {.name = "wrong key passphrase",
       .listener = kMutual,
       .tls = true,
       .ca = ca,
       .clientCert = true,
       .keyPassword = "not-the-passphrase",
       .error =
           "MQTT TLS, cannot load client key " + client_->key + ": wrong or missing keyPassword"},
      {.name = "missing CA file",
       .listener = kTls,
       .tls = true,
       .ca = "/nonexistent/ca.pem",
       .error = "MQTT TLS, cannot read CA file /nonexistent/ca.pem: No such file or directory"},
      {.name = "plain client against the TLS port",
       .listener = kTls,
       .tls = false,
       .error = "does it expect TLS on this port?"},
      {.name = "TLS client against the plain port",
       .listener = kPlainPort,
       .tls = true,
       .ca = ca,
       .error = "failed: TLS handshake failed"},
      // Said at once, not after the connect time-out.
      {.name = "nobody listening",
       .listener = kNobody,
       .tls = true,
       .ca = ca,
       .error = "failed: Connection refused"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* broker = c.listener == kNamed    ? named_tls_
                         : c.listener == kMutual ? mutual_tls_
                                                 : plain_tls_;
    MQTTConfig cfg = LocalMqtt(c.listener == kPlainPort ? broker->port()
                         : c.listener == kNobody  ? testsupport::FreeLoopbackPort()
                                                  : broker->tls_port());
    cfg.Tls.Enable = c.tls;
    cfg.Tls.CaFile = c.ca;
    cfg.Tls.ServerName = c.serverName;
    cfg.Tls.InsecureSkipVerify = c.insecure;
    if (c.clientCert) {
      cfg.Tls.CertFile = client_->cert;
      cfg.Tls.KeyFile = client_->key;
      cfg.Tls.KeyPassword = c.keyPassword;
    }
    auto conn = NewMQTTClient(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      ExpectRoundTrip(*conn, c.name);
      conn->clean();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_THAT(conn.error().Text(), HasSubstr(c.error));
      if (c.error.starts_with("failed:")) {
        EXPECT_THAT(conn.error().Text(),
                    testing::StartsWith(fmt::format("MQTT connect to {}://127.0.0.1:{} failed: ",
                                                    c.tls ? "tls" : "tcp", cfg.Port)));
      }
    }
  }
}

// What an operator should hear at every start: verification switched off, a key file others can
// read. The passphrase itself is never printed.
TEST_F(MqttTlsTest, WarnsAtStartAboutInsecureSettings) {
  testsupport::TempDir dir;
  const std::string key = dir.path() + "/readable.key";
  std::filesystem::copy_file(client_->key, key);
  ::chmod(key.c_str(), 0644);
  MQTTConfig cfg = LocalMqtt(mutual_tls_->tls_port());
  cfg.Tls = TlsConfig{true, ca_->cert(), client_->cert, key, kPassphrase, "", true};
  log::test::CaptureFd capture(STDERR_FILENO);
  auto conn = NewMQTTClient(cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  conn->clean();
  const std::string log = capture.Finish();
  EXPECT_THAT(log, HasSubstr("mq.mqtt.tls: TLS certificate verification is off"));
  EXPECT_THAT(log, HasSubstr("mq.mqtt.tls: TLS key file " + key +
                             " can be read by its group or others (mode 0644)"));
  EXPECT_EQ(log.find(kPassphrase), std::string::npos) << log;
}

// After the start, a broker that comes back with a certificate we do not trust is an outage like
// any other: the reconnect loop says why once, not at every attempt, and connects again once the
// right broker is back.
TEST_F(MqttTlsTest, ReconnectLogsATlsFailureOncePerOutage) {
  std::string why;
  auto gate = testsupport::BrokerGate::Start(plain_tls_->tls_port(), &why);
  ASSERT_TRUE(gate) << why;
  MQTTConfig cfg = LocalMqtt(gate->port());
  cfg.Tls.Enable = true;
  cfg.Tls.CaFile = ca_->cert();
  auto conn = NewMQTTClient(cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto events = std::make_shared<EventCounter>();
  conn->mq->Callback(events);

  log::test::CaptureFd capture(STDERR_FILENO);
  gate->Cut();
  gate->Retarget(stranger_tls_->tls_port());
  ASSERT_TRUE(gate->Open());
  // Attempts every second (maxReconnectInterval 1): five of them meet the stranger.
  std::this_thread::sleep_for(5500ms);
  gate->Retarget(plain_tls_->tls_port());
  for (int i = 0; i < 100 && events->connects < 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events->connects, 1);
  ExpectRoundTrip(*conn, "back");
  conn->clean();
  const std::string log = capture.Finish();
  const std::string failure = fmt::format(
      "MQTT reconnect to tls://127.0.0.1:{} failed: certificate verify failed (unable to get "
      "local issuer certificate)",
      gate->port());
  size_t count = 0;
  for (size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_EQ(events->losses, 1);
}

}  // namespace
}  // namespace tsd::mq
