// The driver binary's stop under load: devices send while the broker stalls (its process frozen)
// around the driver's SIGTERM, or the broker is gone altogether. Every record the driver parsed
// before the signal must reach the broker once it can take it; what a broker that never comes
// back costs is said in the stop's one drain line; a second signal ends the drain at once; and a
// restart by a start request in the middle of a stall loses nothing either.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 20;

// 8-byte frames: AA, device number (2), frame counter (4), 55; one record per frame.
std::string Instance() {
  Json devices = Json::array();
  for (int d = 1; d <= kDevices; ++d) {
    const std::string id = "D" + std::to_string(d);
    devices.push_back({{"id", id}, {"name", id}, {"device", {{"settings", {{"customID", id}}}}}});
  }
  const Json settings = {
      {"splitHandler",
       "function handler(client, buf) {\n"
       "  return buf.length < 8 ? undefined : { package: { start: 0, length: 8, next: 8 } };\n}"},
      {"parseHandler",
       "function handler(client, buf) {\n"
       "  return [{ table: 'load', id: 'D' + buf.readUInt16BE(1),\n"
       "            values: { counter: buf.readUInt32BE(3) } }];\n}"},
      {"commandHandler", "function handler() { return null; }"},
      {"connectionHandler", "function handler(client, state) {}"},
      {"timers", Json::array()}};
  const Json instance = {
      {"id", "stop"},
      {"driverType", "tcp-server"},
      {"device", {{"settings", settings}}},
      {"tables",
       {{{"id", "load"},
         {"device",
          {{"tags", {{{"id", "counter"}, {"name", "帧计数"}}}}, {"settings", Json::object()}}},
         {"devices", devices}}}}};
  return instance.dump();
}

// Distinct (device topic, frame counter) pairs that reached the broker.
class Arrivals {
 public:
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&,
                  std::string_view payload) {
      auto body = ParseJson(payload);
      if (!body || !body->contains("fields")) return;
      const long counter = (*body)["fields"].value("counter", -1L);
      std::lock_guard lock(mu_);
      got_.emplace(topic, counter);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Waits until n arrived or nothing new came for `quiet`.
  size_t WaitSettled(size_t n, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    size_t last = Count();
    auto changed = Clock::now();
    while (last < n && Clock::now() < until && Clock::now() - changed < quiet) {
      std::this_thread::sleep_for(100ms);
      if (const size_t now = Count(); now != last) {
        last = now;
        changed = Clock::now();
      }
    }
    return last;
  }

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, long>> got_;
};

// The drain line of the driver's log: delivered, dropped, and the rest of the line.
struct DrainLine {
  long delivered = -1;
  long dropped = -1;
  std::string line;
};

std::optional<DrainLine> FindDrainLine(const std::string& log) {
  static const std::regex re(
      R"(stop: the message queue delivered (\d+) messages and dropped (\d+) in \d+ms[^\n"]*)");
  std::smatch m;
  if (!std::regex_search(log, m, re)) return std::nullopt;
  return DrainLine{std::stol(m[1]), std::stol(m[2]), m[0]};
}

class StopDrainTest : public testsupport::SharedEtcdTest {
 protected:
  // Brokers here keep whatever a slow subscriber has not read yet: the count must only ever
  // miss what the driver lost.
  static constexpr const char* kBrokerConfig =
      "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\n";

  void StartBroker() {
    std::string why;
    broker_ = testsupport::MosquittoBroker::Start(&why, kBrokerConfig);
    ASSERT_TRUE(broker_) << why;
    auto sub = mq::NewMQTTClient([&] {
      mq::MQTTConfig cfg;
      cfg.Host = "127.0.0.1";
      cfg.Port = broker_->port();
      cfg.MaxReconnectInterval = 1;
      return cfg;
    }());
    ASSERT_TRUE(sub.has_value()) << sub.error().Text();
    subscriber_ = *sub;
    ASSERT_TRUE(
        subscriber_.mq->Consume(Context::Background(), {"data", "#"}, -1, arrivals_.handler()));
  }

  // Starts the driver with the broker and the metrics listener, and the instance above.
  void StartDriver(const std::string& close_timeout) {
    dm_ = std::make_unique<FakeDriverManager>();
    auto dm_port = dm_->Start("127.0.0.1", 0);
    ASSERT_TRUE(dm_port) << dm_port.error().Text();
    metrics_port_ = FreePort();
    device_port_ = FreePort();
    dir_.Write("config.yaml", testsupport::DriverSettings()
                                  .Etcd(etcd_->endpoint())
                                  .DriverManager(*dm_port)
                                  .Mqtt(broker_->port())
                                  .Set("mq.mqtt.maxReconnectInterval", "1")
                                  .Set("mq.closeTimeout", close_timeout)
                                  .Set("metrics.enable", "true")
                                  .Set("metrics.host", "127.0.0.1")
                                  .Set("metrics.port", std::to_string(metrics_port_))
                                  .Yaml());
    driver_ = std::make_unique<Process>(
        TSD_DRIVER_BINARY, std::vector<std::string>{"-config", dir_.path()},
        std::map<std::string, std::string>{{"CONFIG_PORT", std::to_string(device_port_)}});
    ASSERT_TRUE(dm_->WaitAllStreams(20s)) << Output();
    ASSERT_NO_FATAL_FAILURE(SendStart());
  }

  void SendStart() {
    auto started = dm_->SendStart(Instance());
    ASSERT_TRUE(started) << started.error().Text();
    auto reply = dm_->WaitReply(*started, 20s);
    ASSERT_TRUE(reply) << reply.error().Text() << Output();
    ASSERT_EQ(ParseJson(reply->message).value_or(Json())["code"], 200) << reply->message;
  }

  // devsim's devices: `frames` each at `rate` frames/s (0: as fast as the sockets take them).
  std::unique_ptr<Process> StartDevices(int frames, int rate) {
    return std::make_unique<Process>(
        TSD_DEVSIM_BINARY,
        std::vector<std::string>{"--port", std::to_string(device_port_), "--connections",
                                 std::to_string(kDevices), "--rate", std::to_string(rate),
                                 "--count", std::to_string(frames), "--frame",
                                 "AA {id:2} {counter:4} 55"},
        std::map<std::string, std::string>{});
  }

  // tcp_driver_records_parsed_total as the driver's metrics listener says now; -1 when it
  // cannot be read.
  long RecordsParsed() {
    httplib::Client c("127.0.0.1", metrics_port_);
    c.set_connection_timeout(2);
    auto res = c.Get("/metrics");
    if (!res || res->status != 200) return -1;
    static const std::regex re(R"(\ntcp_driver_records_parsed_total (\d+))");
    std::smatch m;
    if (!std::regex_search(res->body, m, re)) return -1;
    return std::stol(m[1]);
  }

  // Waits until the parsed count stops growing (the devices are done, or held back).
  long RecordsParsedSettled() {
    long last = -2;
    for (int i = 0; i < 100; ++i) {
      const long now = RecordsParsed();
      if (now == last && now > 0) return now;
      last = now;
      Output();  // keeps the driver's pipes from filling
      std::this_thread::sleep_for(500ms);
    }
    return last;
  }

  std::string Output() { return driver_ ? driver_->Stdout() + driver_->Stderr() : std::string(); }

  void TearDown() override {
    if (subscriber_.clean) subscriber_.clean();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<FakeDriverManager> dm_;
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  mq::Connection subscriber_;
  Arrivals arrivals_;
  std::unique_ptr<Process> driver_;
  int metrics_port_ = -1;
  int device_port_ = -1;
};

// 20 devices send 100,000 frames (some 15 MB of messages, more than the sockets between driver
// and broker hold) while the broker is frozen; the driver is told to stop and the broker thaws a
// second later. Everything parsed arrives, and the drain line says so.
TEST_F(StopDrainTest, BrokerStalledAroundSigtermLosesNothingParsed) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  ASSERT_NO_FATAL_FAILURE(StartDriver("20s"));
  auto devices = StartDevices(5000, 0);
  std::this_thread::sleep_for(300ms);
  broker_->Pause();
  const long parsed = RecordsParsedSettled();
  ASSERT_GT(parsed, 0) << Output();
  const auto t0 = Clock::now();
  driver_->Signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  broker_->Resume();
  const auto status = driver_->Wait(60s);
  const auto stop_took = Clock::now() - t0;
  ASSERT_TRUE(status.has_value()) << "the driver did not end:\n" << Output();
  EXPECT_EQ(*status, 0) << Output();
  devices->Wait(10s);

  const size_t arrived = arrivals_.WaitSettled(size_t(parsed), 5s, 60s);
  const std::string log = Output();
  const auto line = FindDrainLine(log);
  ASSERT_TRUE(line) << "no drain line in:\n"
                    << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  std::printf(
      "stalled broker: %ld records parsed before SIGTERM, %zu arrived; %s; stop took %lld ms\n",
      parsed, arrived, line->line.c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
  EXPECT_GE(arrived, size_t(parsed)) << "records parsed before the signal never reached the broker";
  EXPECT_EQ(line->dropped, 0) << line->line;
  EXPECT_GT(line->delivered, 0) << "the broker was frozen: the drain should have had work";
}

// The broker is gone for good: the stop waits mq.closeTimeout for it, then says how many messages
// it dropped and ends with status 0; a second signal ends the wait at once.
TEST_F(StopDrainTest, UnreachableBrokerCostsTheCloseTimeoutAndIsCounted) {
  struct Case {
    const char* name;
    const char* closeTimeout;
    std::chrono::milliseconds allowed;
    std::optional<std::chrono::milliseconds> secondSignal;
  } cases[] = {
      {"time runs out", "3s", 3s, std::nullopt},
      {"second signal", "60s", 60s, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartBroker());
    ASSERT_NO_FATAL_FAILURE(StartDriver(c.closeTimeout));
    // A steady trickle; the broker goes in its middle and what follows waits in the driver.
    auto devices = StartDevices(20, 10);
    std::this_thread::sleep_for(700ms);
    subscriber_.clean();
    subscriber_ = {};
    broker_->Stop();
    ASSERT_TRUE(devices->Wait(30s).has_value());
    ASSERT_TRUE(driver_->WaitForOutput("MQTT Lost错误", 10s)) << Output();
    const auto t0 = Clock::now();
    driver_->Signal(SIGTERM);
    if (c.secondSignal) {
      std::this_thread::sleep_for(*c.secondSignal);
      driver_->Signal(SIGTERM);
    }
    const auto status = driver_->Wait(c.allowed + 30s);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(status.has_value()) << Output();
    EXPECT_EQ(*status, 0);
    const std::string log = Output();
    const auto line = FindDrainLine(log);
    ASSERT_TRUE(line) << log;
    std::printf("%s: %s; stop took %lld ms\n", c.name, line->line.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GT(line->dropped, 0) << line->line;
    EXPECT_EQ(line->delivered, 0) << line->line;
    if (c.secondSignal) {
      EXPECT_NE(line->line.find("ended early by a second signal"), std::string::npos) << line->line;
      EXPECT_LT(took, *c.secondSignal + 15s);
    } else {
      EXPECT_GE(took, c.allowed);
    }
    driver_.reset();
    dm_.reset();
  }
}

// A start request restarts the devices' side while the broker is frozen: the transport stays, and
// nothing parsed before or after the restart is lost.
TEST_F(StopDrainTest, RestartByAStartRequestDuringAStallLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  ASSERT_NO_FATAL_FAILURE(StartDriver("20s"));
  auto devices = StartDevices(400, 100);
  std::this_thread::sleep_for(1s);
  broker_->Pause();
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(SendStart());
  std::this_thread::sleep_for(500ms);
  broker_->Resume();
  ASSERT_TRUE(devices->Wait(60s).has_value()) << devices->Stdout() << devices->Stderr();
  const long parsed = RecordsParsedSettled();
  ASSERT_GT(parsed, 0);
  const size_t arrived = arrivals_.WaitSettled(size_t(parsed), 5s, 60s);
  std::printf("restart during a stall: %ld records parsed, %zu arrived\n", parsed, arrived);
  EXPECT_GE(arrived, size_t(parsed)) << Output();
  driver_->Signal(SIGTERM);
  const auto status = driver_->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const auto line = FindDrainLine(Output());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->dropped, 0) << line->line;
}

}  // namespace
}  // namespace tsd::testing
