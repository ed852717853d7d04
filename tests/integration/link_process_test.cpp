// The driver binary with the fake driver manager, as an operator runs it next to the platform:
// it dials the driver manager, answers its requests, survives a driver-manager restart and stops
// cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "common/json.h"
#include "fake_driver_manager.h"
#include "etcd_fixture.h"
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
  dir.Write("config.yaml",
            "etcd:\n  endpoints: " + etcd->endpoint() + "\n  dialTimeout: 5s\n"
            "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: TCP\n"
            "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(*port) +
            "\n  waitTime: 200ms\n  health:\n    requestTime: 1s\n    retry: 1\n"
            "log:\n  level: 4\nmq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
            std::to_string(broker->port()) + "\n");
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

}  // namespace
}  // namespace tsd::testing
