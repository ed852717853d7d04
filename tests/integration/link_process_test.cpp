// The driver binary with the fake driver manager, as an operator runs it next to the platform:
// it dials the driver manager, answers its requests, survives a driver-manager restart and stops
// cleanly on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/json.h"
#include "fake_driver_manager.h"
#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_platform_core.h"
#include "mosquitto_fixture.h"
#include "process.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

Json ReplyOf(FakeDriverManager& dm, const Result<std::string>& id) {
  if (!id) {
    ADD_FAILURE() << id.error().Text();
    return nullptr;
  }
  auto r = dm.WaitReply(*id, kWait);
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return nullptr;
  }
  return ParseJson(r->message).value_or(Json());
}

TEST(LinkProcess, DriverServesTheDriverManagerAcrossARestartAndStopsOnSigterm) {
  // The transport connects at start-up; give it a broker.
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  // And the etcd that holds the platform's configuration centre and service registry.
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;

  FakeDriverManager dm;
  auto port = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();

  TempDir dir;
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*port)
                               .Set("driverGrpc.health.retry", "1")
                               .Mqtt(broker->port())
                               .Yaml());
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                 {{"CONFIG_PORT", std::to_string(FreePort())}});

  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout() << driver.Stderr();
  EXPECT_EQ(ReplyOf(dm, dm.SendSchema())["code"], 200);
  const std::string config =
      R"({"device": {"settings": {"parseHandler": "function handler(c, b) {}",
          "splitHandler": "function handler(c, b) {}", "commandHandler": "function handler() {}",
          "connectionHandler": "function handler(c, s) {}"}}, "tables": []})";
  EXPECT_EQ(ReplyOf(dm, dm.SendStart(config))["code"], 200);
  const Json run = ReplyOf(dm, dm.SendRun("t1", "d1", "sn-1", R"({"id": "c1"})"));
  EXPECT_EQ(run["code"], 400);
  // The server runs, but no connection serves the device.
  EXPECT_EQ(run["error"], "未找到设备所属客户端连接, 设备未注册或设备未上报实时数据");
  EXPECT_TRUE(dm.WaitUnary("CommandLog", 1, kWait));

  // The driver manager goes away long enough for the health check to give up, and comes back.
  dm.Stop();
  ASSERT_TRUE(driver.WaitForOutput("健康检查: 健康检查第 2 次错误", kWait));
  ASSERT_TRUE(dm.Start("127.0.0.1", *port));
  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout();
  EXPECT_EQ(ReplyOf(dm, dm.SendSchema())["code"], 200);

  driver.Signal(SIGTERM);
  const auto status = driver.Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << driver.Stderr();
  const std::string out = driver.Stdout();
  size_t stops = 0;
  for (size_t p = out.find("停止驱动管理连接"); p != std::string::npos;
       p = out.find("停止驱动管理连接", p + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 1u);
}

// A field device on a plain socket that talks in lines.
class LineDevice {
 public:
  explicit LineDevice(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      ::close(fd_);
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~LineDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& line) {
    const std::string data = line + "\n";
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // The next line the driver wrote, or "<timeout>" / "<closed>".
  std::string ReadLine(std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "<closed>";
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// An instance whose devices say their custom identifier in a line; commands come back as lines,
// and the command "lookup" asks the platform's work tables.
std::string LineInstance() {
  const Json instance = {
      {"id", "restarts"},
      {"driverType", "tcp-server"},
      {"device",
       {{"settings",
         {{"splitHandler", R"JS(function handler(client, buf) {
            var i = buf.indexOf(0x0a);
            if (i < 0) return undefined;
            return { package: { start: 0, length: i, next: i + 1 } };
          })JS"},
          {"parseHandler", R"JS(function handler(client, buf) {
            return [{ table: 't', id: buf.toString(), values: { v: 1 } }];
          })JS"},
          {"commandHandler", R"JS(function handler(client, serialNo, table, customId, command) {
            if (command.id === 'lookup') {
              var r = client.queryWorkTable('rows', { a: 1 });
              return Buffer.from('Q ' + r.success + '\n');
            }
            return Buffer.from('CMD ' + customId + ' ' + command.id + '\n');
          })JS"},
          {"connectionHandler", R"JS(function handler(client, state) {
            if (state) client.send(Buffer.from('HELLO\n'));
          })JS"}}}}},
      {"tables",
       {{{"id", "t"},
         {"device", {{"tags", {{{"id", "v"}, {"name", "v"}}}}, {"settings", Json::object()}}},
         {"devices",
          {{{"id", "dev1"}, {"name", "dev1"}, {"device", {{"settings", {{"customID", "D1"}}}}}}}}}}}};
  return instance.dump();
}

TEST(LinkProcess, TheRunningInstanceRidesOutRestartsOfTheDriverManagerAndEtcd) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  auto core = testsupport::FakePlatformCore::Start();
  ASSERT_TRUE(core);
  core->SetTableHandler([](const testsupport::FakeCall&) {
    return testsupport::FakeReply::Success("[]");
  });
  ASSERT_TRUE(etcd->Put("/microservices/core/c1", core->RegistryRecord("c1", "core")));

  FakeDriverManager dm;
  auto port = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();
  TempDir dir;
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*port)
                               .Set("driverGrpc.health.retry", "1")
                               .Set("grpcClient.type", "project")
                               .Set("grpcClient.projectId", "p1")
                               .Set("grpcClient.ak", "ak1")
                               .Set("grpcClient.sk", "sk1")
                               .Set("grpcClient.timeout", "2")
                               .Mqtt(broker->port())
                               .Yaml());
  const int devicePort = FreePort();
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                 {{"CONFIG_PORT", std::to_string(devicePort)}});
  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout() << driver.Stderr();
  ASSERT_EQ(ReplyOf(dm, dm.SendStart(LineInstance()))["code"], 200) << driver.Stdout();

  LineDevice device(devicePort);
  ASSERT_TRUE(device.connected());
  ASSERT_EQ(device.ReadLine(), "HELLO");
  ASSERT_TRUE(device.Send("D1"));
  // Commands reach the device once its first line made its connection the device's.
  int serial = 0;
  auto command = [&](const std::string& id) {
    return ReplyOf(dm, dm.SendRun("t", "dev1", "sn-" + std::to_string(++serial),
                                  R"({"id": ")" + id + R"("})"));
  };
  const auto end = std::chrono::steady_clock::now() + kWait;
  Json first = command("c1");
  while (first["code"] != 200 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first = command("c1");
  }
  ASSERT_EQ(first["code"], 200) << first;
  EXPECT_EQ(device.ReadLine(), "CMD D1 c1");

  // The driver manager restarts: the streams come back on a new connection cycle, nothing is
  // started again, and the same device connection still takes commands.
  const size_t starts = dm.Replies().size();
  dm.Stop();
  ASSERT_TRUE(driver.WaitForOutput("健康检查: 健康检查第 2 次错误", kWait));
  ASSERT_TRUE(dm.Start("127.0.0.1", *port));
  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout();
  EXPECT_EQ(command("c2")["code"], 200);
  EXPECT_EQ(device.ReadLine(), "CMD D1 c2");
  EXPECT_EQ(dm.Replies().size(), starts + 1);  // only the reply to c2 is new

  // etcd goes away before the work tables were ever used: the instance keeps running on what it
  // loaded, and a work-table call fails with a result the script can read.
  etcd->Stop();
  EXPECT_EQ(command("c3")["code"], 200);
  EXPECT_EQ(device.ReadLine(), "CMD D1 c3");
  EXPECT_EQ(command("lookup")["code"], 200);
  EXPECT_EQ(device.ReadLine(), "Q false");

  // etcd is back: discovery finds the core service again and a token is fetched, with nothing
  // restarted on the driver's side.
  ASSERT_TRUE(etcd->Restart(&why)) << why;
  std::string answer;
  const auto back = std::chrono::steady_clock::now() + kWait;
  do {
    EXPECT_EQ(command("lookup")["code"], 200);
    answer = device.ReadLine();
    if (answer == "Q true") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < back);
  EXPECT_EQ(answer, "Q true") << driver.Stdout();
  EXPECT_GE(core->CountOf("AppToken"), 1);
  ASSERT_TRUE(device.Send("D1"));

  driver.Signal(SIGTERM);
  const auto status = driver.Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << driver.Stderr();
}

}  // namespace
}  // namespace tsd::testing
