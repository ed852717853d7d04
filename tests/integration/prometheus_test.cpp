// The driver binary with its metrics listener switched on, scraped by a real Prometheus server:
// what the driver counts arrives in Prometheus and reads back through its query API.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "process.h"
#include "prometheus_fixture.h"
#include "tsd_version.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

TEST(Prometheus, ScrapesTheDriverAndReadsItsCountersBack) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  FakeDriverManager dm;
  auto dm_port = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dm_port) << dm_port.error().Text();

  const int metrics_port = FreePort();
  TempDir dir;
  // The default health checks and log level: the metrics of an ordinary start.
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*dm_port)
                               .Remove("driverGrpc.health")
                               .Remove("log")
                               .Mqtt(broker->port())
                               .Yaml());
  // Switched on from the environment alone, as a container deployment would.
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                 {{"CONFIG_PORT", std::to_string(FreePort())},
                  {"METRICS.ENABLE", "true"},
                  {"METRICS.HOST", "127.0.0.1"},
                  {"METRICS.PORT", std::to_string(metrics_port)}});
  ASSERT_TRUE(driver.WaitForOutput("metrics启动: 地址=127.0.0.1:" + std::to_string(metrics_port),
                                   kWait))
      << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(dm.WaitAllStreams(kWait)) << driver.Stdout();

  auto prom = testsupport::PrometheusServer::Start({"127.0.0.1:" + std::to_string(metrics_port)},
                                                   &why);
  ASSERT_TRUE(prom) << why;
  auto equals = [](double want) { return [want](double v) { return v == want; }; };

  EXPECT_EQ(prom->WaitForValue(R"(up{job="driver"})", equals(1), kWait), 1) << prom->LogTail();
  EXPECT_EQ(prom->WaitForValue("tcp_driver_link_streams_open", equals(7), kWait), 7);
  const std::string build_info =
      "tcp_driver_build_info{version=\"" + std::string(kVersionText) + "\"}";
  EXPECT_EQ(prom->WaitForValue(build_info, equals(1), kWait), 1);
  const auto rss = prom->WaitForValue("process_resident_memory_bytes",
                                      [](double v) { return v > 1e6; }, kWait);
  EXPECT_GT(rss.value_or(0), 1e6);

  // Two commands from the driver manager; the counter reaches Prometheus.
  for (auto id : {dm.SendRun("t1", "d1", "sn-1", "{}"), dm.SendRun("t1", "d2", "sn-2", "{}")}) {
    ASSERT_TRUE(id) << id.error().Text();
    ASSERT_TRUE(dm.WaitReply(*id, kWait));
  }
  EXPECT_EQ(prom->WaitForValue(R"(tcp_driver_commands_received_total{kind="run"})", equals(2),
                               kWait),
            2);
  // A histogram and a rate work on what was scraped.
  auto data = prom->Query(R"(sum(tcp_driver_script_run_seconds_count))", &why);
  ASSERT_TRUE(data) << why;
  EXPECT_EQ((*data)["resultType"], "vector");

  // The broker and the link are up, and the readiness endpoint says so.
  httplib::Client c("127.0.0.1", metrics_port);
  auto ready = c.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body.find("broker not connected"), std::string::npos) << ready->body;
  EXPECT_EQ(ready->body.find("driver-manager streams not open"), std::string::npos) << ready->body;
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  driver.Signal(SIGTERM);
  const auto status = driver.Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << driver.Stderr();
}

}  // namespace
}  // namespace tsd::testing
