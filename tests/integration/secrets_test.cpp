// No secret reaches a log line or an error text. The driver binary runs with a broker password,
// an etcd password and the platform API client's secret key, given through the settings file and
// overridden through the environment, next to the command-line flags; it serves a start request
// whose devices carry passwords and tokens, runs commands with secret parameters, and sees each
// of its peers fail (broker, driver manager, etcd). Every byte it wrote, every reply and run log
// it sent is then searched for the secret values.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_process.h"
#include "common/json.h"
#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "process.h"
#include "tls_certs.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Distinct values, so that a finding names the setting that leaked.
const std::string kMqttFilePassword = "mqtt-file-pw-51f3";
const std::string kMqttEnvPassword = "mqtt-env-pw-8c2d";
const std::string kEtcdPassword = "etcd-pw-4e9a";
const std::string kFileSk = "file-sk-77b1";
const std::string kEnvSk = "env-sk-0d6e";
const std::string kDeviceToken = "device-token-2a4f";
const std::string kTablePassword = "table-pw-93c8";
const std::string kCommandPassword = "command-pw-6b15";

int Etcdctl(const testsupport::EtcdServer& etcd, std::vector<std::string> args,
            const std::string& user = "") {
  std::vector<std::string> argv{"/usr/bin/etcdctl", "--endpoints=" + etcd.endpoint()};
  if (!user.empty()) argv.push_back("--user=" + user);
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunCommand(argv, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(20));
}

std::string Instance() {
  const Json instance = {
      {"id", "secrets"},
      {"device",
       {{"settings",
         {{"splitHandler", "function handler(c, b) { return { drop: b.length }; }"},
          {"parseHandler", "function handler(c, b) { return []; }"},
          {"commandHandler",
           "function handler(c, s, t, id, cmd) { throw new Error('refused ' + cmd.id); }"},
          {"connectionHandler", "function handler(c, s) {}"},
          {"token", kDeviceToken}}}}},
      {"tables",
       {{{"id", "meter"},
         {"device", {{"settings", {{"password", kTablePassword}}}}},
         {"devices",
          {{{"id", "m1"},
            {"device", {{"settings", {{"customID", "M1"}, {"apiKey", kDeviceToken}}}}}}}}}}}};
  return instance.dump();
}

TEST(Secrets, NoSecretValueInAnyLogLineOrErrorText) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  // etcd with authentication, so that the driver has to log in with its password.
  ASSERT_EQ(Etcdctl(*etcd, {"user", "add", "root:" + kEtcdPassword}), 0);
  ASSERT_EQ(Etcdctl(*etcd, {"auth", "enable"}), 0);

  FakeDriverManager dm;
  auto dmPort = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dmPort) << dmPort.error().Text();

  TempDir dir;
  // Service, project and group come from the command line here.
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .Set("etcd.username", "root")
                               .Set("etcd.password", kEtcdPassword)
                               .Remove("serviceId")
                               .Remove("project")
                               .DriverManager(*dmPort)
                               .Set("driverGrpc.health.retry", "1")
                               .Set("grpcClient.ak", "AK-visible")
                               .Set("grpcClient.sk", kFileSk)
                               .Set("log.level", "5")
                               .Mqtt(broker->port())
                               .Set("mq.mqtt.username", "driver")
                               .Set("mq.mqtt.password", kMqttFilePassword)
                               .Yaml());
  const std::map<std::string, std::string> env = {
      {"CONFIG_PORT", std::to_string(FreePort())},
      {"MQ.MQTT.PASSWORD", kMqttEnvPassword},
      {"GRPCCLIENT.SK", kEnvSk},
  };
  Process driver(TSD_DRIVER_BINARY,
                 {"-config", dir.path(), "-serviceId", "s1", "-project", "p1", "-groupId", "g1"},
                 env);
  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout() << driver.Stderr();

  std::vector<std::string> replies;
  auto reply = [&](const Result<std::string>& id) {
    if (!id) return;
    if (auto r = dm.WaitReply(*id, kWait)) replies.push_back(r->message);
  };
  reply(dm.SendStart(Instance()));
  // A start request that does not decode is logged with its text.
  reply(dm.SendStart(R"({"id": 7, "device": {"settings": {"password": ")" + kTablePassword +
                     R"("}}})"));
  reply(dm.SendStart(Instance()));
  const Json command = {{"id", "login"}, {"params", {{"password", kCommandPassword}}}};
  reply(dm.SendRun("meter", "m1", "sn-1", command.dump()));
  reply(dm.SendBatchRun("meter", {"m1", "m2"}, "sn-2", command.dump()));
  ASSERT_FALSE(replies.empty());

  // Each peer fails in turn: the broker, the driver manager, etcd.
  broker->Stop();
  std::this_thread::sleep_for(3s);
  dm.Stop();
  driver.WaitForOutput("健康检查", kWait);
  std::this_thread::sleep_for(3s);
  etcd->Stop();
  std::this_thread::sleep_for(3s);
  driver.Signal(SIGTERM);
  driver.Wait(kWait);

  std::string everything = driver.Stdout() + driver.Stderr();
  for (const auto& r : replies) everything += r;
  for (const auto& call : dm.UnaryCalls("CommandLog")) everything += call.data;
  ASSERT_NE(everything.find("驱动启动配置"), std::string::npos) << everything;
  EXPECT_NE(everything.find("AK-visible"), std::string::npos);  // ids stay readable
  for (const std::string& secret : {kMqttFilePassword, kMqttEnvPassword, kEtcdPassword, kFileSk,
                                    kEnvSk, kDeviceToken, kTablePassword, kCommandPassword}) {
    const size_t at = everything.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " appears in: ..."
        << everything.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 600);
  }
}

// The passphrases of encrypted client keys: etcd and the driver manager over mutual TLS, the
// platform API client's TLS settings, one passphrase overridden from the environment; then a
// start whose passphrase does not open its key. No passphrase appears anywhere in the output.
TEST(Secrets, NoKeyPassphraseInAnyLogLine) {
  const std::string kEtcdKeyPass = "etcd-key-pass-3f81";
  const std::string kDmFileKeyPass = "dm-file-key-pass-c40a";
  const std::string kDmEnvKeyPass = "dm-env-key-pass-92e7";
  const std::string kApiKeyPass = "api-key-pass-5b3d";
  const std::string kWrongKeyPass = "wrong-key-pass-7d06";
  std::string why;
  auto ca = testsupport::TestCa::Make(&why);
  ASSERT_TRUE(ca) << why;
  const std::string etcdKey = ca->EncryptClientKey("etcd.key", kEtcdKeyPass);
  const std::string dmKey = ca->EncryptClientKey("dm.key", kDmEnvKeyPass);
  const std::string apiKey = ca->EncryptClientKey("api.key", kApiKeyPass);
  ASSERT_FALSE(etcdKey.empty() || dmKey.empty() || apiKey.empty());
  // A key others may read is still used, with a warning at start.
  ASSERT_EQ(::chmod(apiKey.c_str(), 0640), 0);

  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  const testsupport::EtcdTls etcdTls{ca->ServerCert(), ca->ServerKey(), ca->CaFile(), true};
  auto etcd = testsupport::EtcdServer::Start(&why, &etcdTls);
  ASSERT_TRUE(etcd) << why;
  FakeDriverManager dm;
  const testsupport::ServerTls dmTls{ca->ServerCert(), ca->ServerKey(), ca->CaFile()};
  auto dmPort = dm.Start("127.0.0.1", 0, &dmTls);
  ASSERT_TRUE(dmPort) << dmPort.error().Text();

  auto settings = [&](const std::string& etcdKeyPass) {
    auto s = testsupport::DriverSettings();
    s.Etcd(etcd->endpoint()).DriverManager(*dmPort).Mqtt(broker->port()).Set("log.level", "5");
    for (const std::string peer : {"etcd", "driverGrpc", "grpcClient"}) {
      s.Set(peer + ".tls.enable", "true")
          .Set(peer + ".tls.caFile", ca->CaFile())
          .Set(peer + ".tls.certFile", ca->ClientCert());
    }
    s.Set("etcd.tls.keyFile", etcdKey).Set("etcd.tls.keyPassword", etcdKeyPass);
    s.Set("driverGrpc.tls.keyFile", dmKey).Set("driverGrpc.tls.keyPassword", kDmFileKeyPass);
    s.Set("grpcClient.tls.keyFile", apiKey).Set("grpcClient.tls.keyPassword", kApiKeyPass);
    return s.Yaml();
  };
  std::string everything;
  {
    TempDir dir;
    dir.Write("config.yaml", settings(kEtcdKeyPass));
    Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                   {{"CONFIG_PORT", std::to_string(FreePort())},
                    {"DRIVERGRPC.TLS.KEYPASSWORD", kDmEnvKeyPass}});
    ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout() << driver.Stderr();
    auto reply = dm.SendSchema();
    ASSERT_TRUE(reply && dm.WaitReply(*reply, kWait));
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(kWait), 0);
    everything += driver.Stdout() + driver.Stderr();
    EXPECT_NE(everything.find("grpcClient: TLS key file " + apiKey +
                              " can be read by its group or others (mode 0640)"),
              std::string::npos)
        << everything;
  }
  {
    TempDir dir;
    dir.Write("config.yaml", settings(kWrongKeyPass));
    Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                   {{"CONFIG_PORT", std::to_string(FreePort())}});
    EXPECT_EQ(driver.Wait(kWait), 1);
    const std::string out = driver.Stdout() + driver.Stderr();
    EXPECT_NE(out.find("keyPassword does not decrypt the key"), std::string::npos) << out;
    everything += out;
  }
  ASSERT_NE(everything.find("驱动启动配置"), std::string::npos) << everything;
  EXPECT_NE(everything.find("KeyPassword:******"), std::string::npos) << everything;
  for (const std::string& secret :
       {kEtcdKeyPass, kDmFileKeyPass, kDmEnvKeyPass, kApiKeyPass, kWrongKeyPass,
        std::string(testsupport::TestCa::kKeyPassphrase)}) {
    const size_t at = everything.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " appears in: ..."
        << everything.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 600);
  }
}

// The secrets of secure broker links: the passphrase of the client key (given in the file and
// overridden from the environment), Kafka's SASL password and the other brokers' key passphrases.
// The driver runs at debug level over mutual TLS, loses its broker, keeps trying, and stops.
TEST(Secrets, NoBrokerKeyPassphraseOrSaslPasswordInAnyLogLine) {
  const std::string kFileKeyPass = "file-key-pass-3f9b";
  const std::string kEnvKeyPass = "env-key-pass-c41e";
  const std::string kSaslPassword = "sasl-pw-8d27";
  const std::string kKafkaKeyPass = "kafka-key-pass-61aa";
  const std::string kRabbitKeyPass = "rabbit-key-pass-0b5c";
  std::string why;
  auto ca = testsupport::TestCa::Create("secrets CA", &why);
  ASSERT_TRUE(ca) << why;
  auto server = ca->Server("broker", {"IP:127.0.0.1"}, &why);
  auto client = ca->Client("driver", kEnvKeyPass, &why);
  ASSERT_TRUE(server && client) << why;
  auto broker =
      testsupport::MosquittoBroker::StartTls({server->cert, server->key, ca->cert(), true}, &why);
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  FakeDriverManager dm;
  auto dmPort = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dmPort) << dmPort.error().Text();

  TempDir dir;
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*dmPort)
                               .Set("log.level", "5")
                               .Mqtt(broker->tls_port())
                               .Set("mq.mqtt.maxReconnectInterval", "1")
                               .Set("mq.closeTimeout", "1s")
                               .Set("mq.mqtt.tls.enable", "true")
                               .Set("mq.mqtt.tls.caFile", ca->cert())
                               .Set("mq.mqtt.tls.certFile", client->cert)
                               .Set("mq.mqtt.tls.keyFile", client->key)
                               .Set("mq.mqtt.tls.keyPassword", kFileKeyPass)
                               .Set("mq.kafka.sasl.mechanism", "SCRAM-SHA-512")
                               .Set("mq.kafka.sasl.username", "driver")
                               .Set("mq.kafka.sasl.password", kSaslPassword)
                               .Set("mq.kafka.tls.keyPassword", kKafkaKeyPass)
                               .Set("mq.rabbit.tls.keyPassword", kRabbitKeyPass)
                               .Yaml());
  Process driver(
      TSD_DRIVER_BINARY, {"-config", dir.path()},
      {{"CONFIG_PORT", std::to_string(FreePort())}, {"MQ.MQTT.TLS.KEYPASSWORD", kEnvKeyPass}});
  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(driver.WaitForOutput("MQTT 已连接", kWait)) << driver.Stdout() << driver.Stderr();
  broker->Stop();
  ASSERT_TRUE(driver.WaitForOutput("MQTT reconnect to", kWait)) << driver.Stdout();
  driver.Signal(SIGTERM);
  ASSERT_TRUE(driver.Wait(kWait).has_value());

  const std::string everything = driver.Stdout() + driver.Stderr();
  ASSERT_NE(everything.find("配置: "), std::string::npos) << everything;  // the debug dump ran
  ASSERT_NE(everything.find("stop: the message queue delivered"), std::string::npos);
  for (const std::string& secret :
       {kFileKeyPass, kEnvKeyPass, kSaslPassword, kKafkaKeyPass, kRabbitKeyPass}) {
    const size_t at = everything.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " appears in: ..."
        << everything.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 600);
  }
}

}  // namespace
}  // namespace tsd::testing
