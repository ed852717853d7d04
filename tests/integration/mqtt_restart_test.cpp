// The driver binary while its MQTT broker restarts under load: a hundred devsim devices keep sending
// while mosquitto is stopped and started again. The driver must reconnect by itself, go on
// publishing, and lose nothing beyond what its outage buffer says it dropped.
//
// The subscriber that counts what arrived must itself miss nothing across the restart, so it has a
// persistent session (fixed client id, clean session off, QoS 1 subscription) on a broker that
// saves sessions to disk and queues QoS 0 messages for offline sessions: what the driver sends
// back while the subscriber is still reconnecting waits for it at the broker.
//
// QoS 0 cannot know about messages that were written to the broker's socket in the moment the
// broker went down (the kernel took them, the broker never read them). Such losses are allowed,
// but only there: each missing frame must sit between a frame that arrived before the stop and one
// that arrived after it, and only a few per device.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "process.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 100;
constexpr int kFrames = 100;  // per device, at kRate frames/s
constexpr int kRate = 5;

// 8-byte frames: AA, device number (2), frame counter (4), 55.
std::string InstanceConfig() {
  Json devices = Json::array();
  for (int d = 1; d <= kDevices; ++d) {
    const std::string id = "D" + std::to_string(d);
    devices.push_back({{"id", id}, {"name", id}, {"device", {{"settings", {{"customID", id}}}}}});
  }
  const Json instance = {
      {"id", "restart"},
      {"driverType", "tcp-server"},
      {"device",
       {{"settings",
         {{"splitHandler",
           "function handler(client, buf) {\n"
           "  return buf.length < 8 ? undefined : { package: { start: 0, length: 8, next: 8 } };\n}"},
          {"parseHandler",
           "function handler(client, buf) {\n"
           "  return [{ table: 'load', id: 'D' + buf.readUInt16BE(1), values: { counter: buf.readUInt32BE(3) } }];\n}"},
          {"commandHandler", "function handler(client, serialNo, table, customId, command) { return null; }"},
          {"connectionHandler", "function handler(client, state) {}"},
          {"timers", Json::array()}}}}},
      {"tables",
       {{{"id", "load"},
         {"device", {{"tags", {{{"id", "counter"}, {"name", "帧计数"}}}}, {"settings", Json::object()}}},
         {"devices", devices}}}}};
  return instance.dump();
}

// A libmosquitto subscriber with a persistent session; the library reconnects it by itself.
class Subscriber {
 public:
  struct Arrival {
    Clock::time_point at;
  };

  Subscriber(int port, std::string id) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.c_str(), /*clean_session=*/false, this);
    mosquitto_connect_with_flags_callback_set(mosq_, [](mosquitto* m, void* self, int rc, int flags) {
      if (rc != 0) return;
      auto& me = *static_cast<Subscriber*>(self);
      // Flag 1: the broker still had our session (and what it queued for us).
      if (me.connects_++ > 0 && !(flags & 1)) me.sessionLost_ = true;
      mosquitto_subscribe(m, nullptr, "data/#", 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Subscriber*>(self)->OnMessage(msg);
    });
    // Back later than the driver (which retries every second): what the driver sends first after
    // the restart must wait for us in the restored session.
    mosquitto_reconnect_delay_set(mosq_, 3, 3, false);
    ok_ = mosquitto_connect(mosq_, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }

  bool ok() const { return ok_; }
  int connects() const { return connects_; }
  // The broker came back without our session: what it got while we were away is not counted.
  bool sessionLost() const { return sessionLost_; }

  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

  // Waits until n distinct frames arrived or nothing new came for `quiet`.
  size_t WaitSettled(size_t n, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (got_.size() < n && Clock::now() < until) {
      const size_t before = got_.size();
      cv_.wait_for(lock, quiet, [&] { return got_.size() >= n; });
      if (got_.size() == before) break;
    }
    return got_.size();
  }

  // (device, counter) -> when it arrived.
  std::map<std::pair<int, long>, Clock::time_point> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void OnMessage(const mosquitto_message* msg) {
    const std::string topic(msg->topic);
    const auto slash = topic.rfind("/D");
    auto body = ParseJson(std::string_view(static_cast<const char*>(msg->payload), size_t(msg->payloadlen)));
    if (slash == std::string::npos || !body || !body->contains("fields") ||
        !(*body)["fields"].contains("counter"))
      return;
    const int device = std::atoi(topic.c_str() + slash + 2);
    const long counter = (*body)["fields"]["counter"].get<long>();
    std::lock_guard lock(mu_);
    got_.emplace(std::make_pair(device, counter), Clock::now());
    cv_.notify_all();
  }

  mosquitto* mosq_ = nullptr;
  bool ok_ = false;
  std::atomic<int> connects_{0};
  std::atomic<bool> sessionLost_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<int, long>, Clock::time_point> got_;
};

TEST(MqttRestart, TheDriverRidesOutABrokerRestartUnderLoadAndLosesNothingItDoesNotReport) {
  TempDir dir;
  std::string why;
  // Sessions survive the restart (saved every second and at shutdown), and QoS 0 messages wait
  // for the offline subscriber without a cap.
  auto broker = testsupport::MosquittoBroker::Start(
      &why, "persistence true\npersistence_location " + dir.path() +
                "/\nautosave_interval 1\n"
                // Started as root, mosquitto would switch to its own user, which cannot write in
                // our private temporary directory.
                "user root\nqueue_qos0_messages true\nmax_queued_messages 0\n"
                "max_queued_bytes 0\n");
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  FakeDriverManager dm;
  auto dmPort = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dmPort) << dmPort.error().Text();

  Subscriber sub(broker->port(), "tsd-restart-counter");
  ASSERT_TRUE(sub.ok());

  const int port = FreePort();
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*dmPort)
                               .Mqtt(broker->port())
                               .Set("mq.mqtt.maxReconnectInterval", "1")
                               .Yaml());
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()}, {{"CONFIG_PORT", std::to_string(port)}});
  // The driver logs every connection: keep its pipes empty so that it never blocks on them.
  std::mutex driverMu;
  std::atomic<bool> stopDrain{false};
  std::thread drainer([&] {
    while (!stopDrain) {
      {
        std::lock_guard lock(driverMu);
        driver.Stdout();
        driver.Stderr();
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stopDrain, drainer};
  auto driverOutput = [&] {
    std::lock_guard lock(driverMu);
    return driver.Stdout() + driver.Stderr();
  };
  ASSERT_TRUE(dm.WaitAllStreams(20s)) << driverOutput();
  auto started = dm.SendStart(InstanceConfig());
  ASSERT_TRUE(started) << started.error().Text();
  auto reply = dm.WaitReply(*started, 20s);
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(ParseJson(reply->message).value_or(Json())["code"], 200) << reply->message;

  Process devsim("/usr/bin/stdbuf",
                 {"-oL", TSD_DEVSIM_BINARY, "--port", std::to_string(port), "--connections",
                  std::to_string(kDevices), "--rate", std::to_string(kRate), "--count",
                  std::to_string(kFrames), "--frame", "AA {id:2} {counter:4} 55"},
                 {});
  // A few seconds of steady publishing, then the broker goes away for three seconds.
  const auto t0 = Clock::now();
  while (sub.Count() < size_t(kDevices) * kRate * 4 && Clock::now() - t0 < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_GE(sub.Count(), size_t(kDevices) * kRate * 4) << "no steady publishing before the restart";
  const auto stopped = Clock::now();
  broker->Stop();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(broker->Restart(&why)) << why;
  const auto restarted = Clock::now();

  ASSERT_TRUE(devsim.Wait(60s)) << "devsim did not finish:\n" << devsim.Stdout() << devsim.Stderr();
  const size_t total = size_t(kDevices) * kFrames;
  sub.WaitSettled(total, 5s, 60s);
  const auto got = sub.Got();
  ASSERT_GE(sub.connects(), 2) << "the counting subscriber never came back";
  ASSERT_FALSE(sub.sessionLost()) << "the broker lost the counting subscriber's session: the count is void";

  // What the driver says it dropped during the outage (nothing, with the default buffer).
  const std::string log = driverOutput();
  long reported = 0;
  static const std::regex kDropped(R"(MQTT: (\d+) messages published while the broker was unreachable were dropped)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kDropped); it != std::sregex_iterator(); ++it)
    reported += std::stol((*it)[1]);
  EXPECT_NE(log.find("MQTT Lost错误"), std::string::npos) << "the outage was not logged:\n"
                                                        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);

  // Frames after the restart arrived: the driver reconnected and resumed publishing.
  size_t after = 0;
  for (const auto& [key, at] : got) after += at > restarted;
  EXPECT_GT(after, size_t(kDevices) * kRate) << "publishing did not resume after the restart";

  // Every missing frame lies at the moment of the stop, and there are few per device.
  long missing = 0, outside = 0, crowded = 0;
  for (int d = 1; d <= kDevices; ++d) {
    int missingHere = 0;
    for (long c = 0; c < kFrames; ++c) {
      if (got.count({d, c})) continue;
      ++missing;
      ++missingHere;
      auto prev = got.end(), next = got.end();
      for (long p = c - 1; p >= 0 && prev == got.end(); --p) prev = got.find({d, p});
      for (long n = c + 1; n < kFrames && next == got.end(); ++n) next = got.find({d, n});
      const bool before = prev == got.end() || prev->second <= stopped + 200ms;
      const bool afterStop = next == got.end() || next->second >= stopped;
      if (!before || !afterStop) {
        ++outside;
        ADD_FAILURE() << "D" << d << " frame " << c << " lost away from the broker stop";
      }
    }
    if (missingHere > 5) ++crowded;
  }
  std::printf("restart under load: %zu of %zu frames arrived (%zu after the restart), %ld missing, "
              "%ld reported dropped by the driver\n",
              got.size(), total, after, missing, reported);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(crowded, 0) << "more than a moment's frames lost on some device";
  EXPECT_LE(missing, reported + kDevices * 2) << "far more lost than the stop can explain";
  EXPECT_EQ(reported, 0) << "the default outage buffer holds three seconds of this load";

  std::lock_guard lock(driverMu);
  driver.Signal(SIGTERM);
  driver.Wait(20s);
}

}  // namespace
}  // namespace tsd::testing
