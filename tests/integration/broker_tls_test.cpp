// The driver binary against a broker that speaks TLS only, configured through its settings file:
// devices' points arrive over TLS, and a certificate that does not check out ends the start the
// way an unreachable broker does (status 2), with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/json.h"
#include "driver_settings.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "process.h"
#include "shared_etcd_test.h"
#include "tls_certs.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real driver binary against one TLS broker that the whole suite shares. The suite set-up
// creates two authorities, a server and a client certificate and the broker, and keeps them in
// static members that both tests read. Each test takes the working configuration from Settings,
// overrides single keys, writes the result to a temporary directory and starts its own driver
// process on it. One test expects the start to fail with a given reason, the other follows device
// frames through to an MQTT subscriber.
class BrokerTlsTest : public testsupport::SharedEtcdTest {
 protected:
  // Each step runs only if the ones it needs succeeded, so a failure leaves broker_ null and its
  // reason in why_. The suite owns the released pointers until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    SharedEtcdTest::SetUpTestSuite();
    std::string why;
    ca_ = testsupport::TestCa::Create("broker CA", &why).release();
    other_ = testsupport::TestCa::Create("another CA", &why).release();
    // The certificate is issued for the address the driver connects to. That is why the default
    // settings pass the host check while the name broker.example does not.
    auto server = ca_ ? ca_->Server("broker", {"IP:127.0.0.1"}, &why) : std::nullopt;
    client_ = ca_ ? ca_->Client("driver", "driver-key-pass", &why) : std::nullopt;
    if (server && client_) {
      broker_ = testsupport::MosquittoBroker::StartTls(
                    {server->cert, server->key, ca_->cert(), true}, &why)
                    .release();
    }
    why_ = why;
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete ca_;
    delete other_;
    SharedEtcdTest::TearDownTestSuite();
  }
  // A fatal failure here keeps the test body from running, so the tests can dereference broker_,
  // ca_ and client_ without checking them.
  void SetUp() override { ASSERT_TRUE(broker_) << why_; }

  // The settings of a driver that talks TLS to the suite's broker with its client certificate.
  static testsupport::DriverSettings Settings(int dm_port) {
    // Tests chain more Set calls onto this result and rely on a later value for the same key, such
    // as caFile, replacing the one given here.
    return testsupport::DriverSettings()
        .Etcd(etcd_->endpoint())
        .DriverManager(dm_port)
        .Mqtt(broker_->tls_port())
        .Set("mq.mqtt.tls.enable", "true")
        .Set("mq.mqtt.tls.caFile", ca_->cert())
        .Set("mq.mqtt.tls.certFile", client_->cert)
        .Set("mq.mqtt.tls.keyFile", client_->key)
        .Set("mq.mqtt.tls.keyPassword", "driver-key-pass");
  }

  static inline std::string why_;
  static inline testsupport::TestCa* ca_ = nullptr;
  static inline testsupport::TestCa* other_ = nullptr;
  static inline std::optional<testsupport::TestCa::Issued> client_;
  static inline testsupport::MosquittoBroker* broker_ = nullptr;
};

TEST_F(BrokerTlsTest, ACertificateThatDoesNotCheckOutEndsTheStartWithItsReason) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    // The text expected after "failed: " in the driver's message.
    std::string reason;
  } cases[] = {
      // This broker sends its authority along: the chain ends in a root the driver does not
      // trust.
      {"unknown authority", "mq.mqtt.tls.caFile", other_->cert(),
       "certificate verify failed (self-signed certificate in certificate chain)"},
      {"wrong host name", "mq.mqtt.tls.serverName", "broker.example",
       "certificate verify failed (hostname mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory and process. No driver manager is started on the port
    // written here, since the start is expected to end at the broker.
    TempDir dir;
    // Keys matched without regard to letter case, like every other setting.
    dir.Write("config.yaml", Settings(FreePort()).Set(c.key, c.value).Yaml());
    Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                   {{"CONFIG_PORT", std::to_string(FreePort())}});
    const auto status = driver.Wait(60s);
    ASSERT_TRUE(status.has_value()) << driver.Stdout() << driver.Stderr();
    EXPECT_EQ(*status, 2);
    const std::string expected = "初始化消息队列错误,MQTT connect to tls://127.0.0.1:" +
                                 std::to_string(broker_->tls_port()) + " failed: " + c.reason;
    EXPECT_NE(driver.Stderr().find(expected), std::string::npos) << driver.Stderr();
  }
}

// Mutual TLS with an encrypted client key: a device's frames reach the broker as points. A key
// file others can read and verification switched off are warned about at start.
TEST_F(BrokerTlsTest, PointsArriveOverMutualTls) {
  FakeDriverManager dm;
  auto dm_port = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dm_port) << dm_port.error().Text();
  // A subscriber on the same TLS listener, through the transport itself.
  mq::MQTTConfig sub_cfg;
  sub_cfg.Host = "127.0.0.1";
  sub_cfg.Port = broker_->tls_port();
  sub_cfg.Tls =
      TlsConfig{true, ca_->cert(), client_->cert, client_->key, "driver-key-pass", "", false};
  auto sub = mq::NewMQTTClient(sub_cfg);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  // The handler holds references to both, so they must outlive the subscription; the mutex guards
  // the set between the handler and the polling below.
  std::mutex mu;
  std::set<std::string> got;
  // Subscribed before the driver starts, so that no point is published unseen.
  ASSERT_TRUE(sub->mq->Consume(
      Context::Background(), {"data", "#"}, -1,
      [&](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
        std::lock_guard lock(mu);
        got.insert(topic + " " + std::string(payload));
      }));

  TempDir dir;
  // The permissions are loosened on a copy, leaving the suite's own key file as it was. Mode 0640
  // lets the group read it, which is enough for the warning checked below.
  const std::string key = dir.path() + "/client.key";
  std::filesystem::copy_file(client_->key, key);
  ::chmod(key.c_str(), 0640);
  dir.Write("config.yaml", Settings(*dm_port)
                               .Set("mq.mqtt.tls.keyFile", key)
                               .Set("mq.mqtt.tls.insecureSkipVerify", "true")
                               .Yaml());
  const int port = FreePort();
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                 {{"CONFIG_PORT", std::to_string(port)}});
  ASSERT_TRUE(dm.WaitAllStreams(20s)) << driver.Stdout() << driver.Stderr();
  // A frame is two bytes: the split script waits for both, then the parse script turns 01 03 into
  // device D1 with v = 3. The customID "D1" ties that id to the configured device.
  const Json instance = {
      {"id", "tls"},
      {"device",
       {{"settings",
         {{"splitHandler",
           "function handler(c, b) { return b.length < 2 ? undefined : "
           "{ package: { start: 0, length: 2, next: 2 } }; }"},
          {"parseHandler",
           "function handler(c, b) { return [{ table: 't', id: 'D' + b[0], values: { v: b[1] } }]; "
           "}"},
          {"commandHandler", "function handler() { return null; }"},
          {"connectionHandler", "function handler(c, s) {}"}}}}},
      {"tables",
       {{{"id", "t"},
         {"device", {{"tags", {{{"id", "v"}, {"name", "v"}}}}}},
         {"devices", {{{"id", "D1"}, {"device", {{"settings", {{"customID", "D1"}}}}}}}}}}}};
  auto started = dm.SendStart(instance.dump());
  ASSERT_TRUE(started) << started.error().Text();
  auto reply = dm.WaitReply(*started, 20s);
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(ParseJson(reply->message).value_or(Json())["code"], 200) << reply->message;

  Process device(TSD_DEVSIM_BINARY,
                 {"--port", std::to_string(port), "--connections", "1", "--count", "5", "--rate",
                  "20", "--frame", "01 {counter:1}"},
                 {});
  ASSERT_TRUE(device.Wait(30s).has_value());
  // Polls for up to 100 × 100 ms, about 10 s. The lock is released before each sleep so the
  // handler can add messages.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= 5) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), 5u);
    // The space after D1 ends the topic, so a device such as D10 would not match.
    for (const auto& g : got) EXPECT_EQ(g.rfind("data/p1/t/D1 ", 0), 0u) << g;
  }
  driver.Signal(SIGTERM);
  // The output is read after the exit, so it covers the shutdown too.
  ASSERT_TRUE(driver.Wait(30s).has_value());
  const std::string out = driver.Stdout() + driver.Stderr();
  EXPECT_NE(out.find("mq.mqtt.tls: TLS certificate verification is off"), std::string::npos) << out;
  EXPECT_NE(out.find("mq.mqtt.tls: TLS key file " + key + " can be read by its group or others"),
            std::string::npos)
      << out;
  // The key password must not show up in anything the driver prints.
  EXPECT_EQ(out.find("driver-key-pass"), std::string::npos);
  sub->clean();
}

}  // namespace
}  // namespace tsd::testing
