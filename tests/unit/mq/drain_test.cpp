// The stop's drain: what a transport accepted reaches the broker when the broker lets it, within
// the time the drain is given, and the report says how many messages were delivered and dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kafka_mock_fixture.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "mqtt_helpers.h"
#include "test_inbox.h"

namespace tsd::mq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MqttDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    broker_ = testsupport::MosquittoBroker::Start(&why);
    ASSERT_TRUE(broker_) << why;
  }

  static Connection Connect(const MQTTConfig& cfg) {
    auto conn = NewMQTTClient(cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection{};
  }

  // Runs the drain on a thread of its own, as the stop does while the broker is away.
  static std::thread DrainAsync(Connection& c, Context ctx, DrainReport* out) {
    return std::thread([&c, ctx, out] { *out = c.drain(ctx); });
  }

  std::unique_ptr<testsupport::MosquittoBroker> broker_;
};

// A broker that stalls (frozen, its socket full) while devices publish: the publisher that waits
// for room is let through once the process stops, and the drain delivers everything it accepted
// when the broker resumes. Nothing accepted is lost.
TEST_F(MqttDrainTest, StoppingLetsWaitingPublishersThroughAndTheDrainDeliversAll) {
  Connection sub = Connect(LocalMqtt(broker_->port()));
  ASSERT_TRUE(sub.mq);
  Inbox inbox;
  ASSERT_TRUE(sub.mq->Consume(Context::Background(), {"d", "#"}, -1, inbox.handler()));

  MQTTConfig cfg = LocalMqtt(broker_->port());
  cfg.MaxQueuedBytes = 256 << 10;
  cfg.WriteTimeout = 120;  // without the stop a publisher would wait this long
  Connection pub = Connect(cfg);
  ASSERT_TRUE(pub.mq);
  constexpr int kMessages = 400;  // 32 KiB each: far more than the kernel's socket buffers
  const std::string chunk(32 << 10, 'x');
  broker_->Pause();
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  std::thread devices([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (pub.mq->Publish(Context::Background(), {"d", "x"}, std::to_string(i) + ":" + chunk)) {
        ++accepted;
      } else {
        ++failed;
      }
    }
  });
  // The queue fills and the publisher waits.
  int seen = -1;
  while (seen != accepted.load()) {
    seen = accepted.load();
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_LT(accepted.load(), kMessages) << "the publisher never had to wait";
  pub.stopping();
  for (int i = 0; i < 100 && accepted + failed < kMessages; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accepted.load(), kMessages) << "waiting publishers were not let through";
  devices.join();

  DrainReport report;
  std::thread drain = DrainAsync(pub, Context::Background().WithTimeout(60s).first, &report);
  std::this_thread::sleep_for(1s);
  broker_->Resume();
  drain.join();
  EXPECT_GT(report.held, 0u);
  EXPECT_EQ(report.delivered, report.held);
  EXPECT_EQ(report.dropped, 0u);
  EXPECT_FALSE(report.interrupted);
  for (int i = 0; i < 200 && inbox.Count() < size_t(kMessages); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.Count(), size_t(kMessages));
  sub.clean();
}

// The connection is down when the stop begins: the drain reconnects and sends what was buffered.
TEST_F(MqttDrainTest, DrainReconnectsToDeliverTheOutageBuffer) {
  std::string why;
  auto gate = testsupport::BrokerGate::Start(broker_->port(), &why);
  ASSERT_TRUE(gate) << why;
  Connection sub = Connect(LocalMqtt(broker_->port()));
  ASSERT_TRUE(sub.mq);
  Inbox inbox;
  ASSERT_TRUE(sub.mq->Consume(Context::Background(), {"o", "#"}, -1, inbox.handler()));
  Connection pub = Connect(LocalMqtt(gate->port()));
  ASSERT_TRUE(pub.mq);
  auto watch = std::make_shared<EventCounter>();
  pub.mq->Callback(watch);
  gate->Cut();
  ASSERT_TRUE(watch->WaitLost());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pub.mq->Publish(Context::Background(), {"o", "x"}, "m" + std::to_string(i)));

  DrainReport report;
  std::thread drain = DrainAsync(pub, Context::Background().WithTimeout(30s).first, &report);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(gate->Open());
  drain.join();
  EXPECT_EQ(report.held, 5u);
  EXPECT_EQ(report.delivered, 5u);
  EXPECT_EQ(report.dropped, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(inbox.WaitFor("m" + std::to_string(i)));
  sub.clean();
}

// A broker that does not come back: the drain waits the time it was given and counts what it
// dropped; cancelled (a second signal), it ends at once and counts the same way.
TEST_F(MqttDrainTest, DrainGivesUpAtItsDeadlineOrAtOnceWhenCancelled) {
  struct Case {
    const char* name;
    std::chrono::milliseconds allowed;
    std::optional<std::chrono::milliseconds> cancelAfter;
  } cases[] = {
      {"time runs out", 1500ms, std::nullopt},
      {"cancelled", 60s, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    ASSERT_TRUE(broker_->Restart(&why)) << why;
    Connection pub = Connect(LocalMqtt(broker_->port()));
    ASSERT_TRUE(pub.mq);
    auto watch = std::make_shared<EventCounter>();
    pub.mq->Callback(watch);
    broker_->Stop();
    ASSERT_TRUE(watch->WaitLost());
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(pub.mq->Publish(Context::Background(), {"g"}, "lost"));

    auto [ctx, cancel] = Context::Background().WithTimeout(c.allowed);
    std::thread canceller;
    if (c.cancelAfter) {
      canceller = std::thread([cancel, after = *c.cancelAfter] {
        std::this_thread::sleep_for(after);
        cancel();
      });
    }
    const auto t0 = Clock::now();
    const DrainReport r = pub.drain(ctx);
    const auto took = Clock::now() - t0;
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(r.held, 7u);
    EXPECT_EQ(r.delivered, 0u);
    EXPECT_EQ(r.dropped, 7u);
    EXPECT_EQ(r.interrupted, c.cancelAfter.has_value());
    // It waited for the broker as long as it was allowed to, and not for the cancelled rest.
    EXPECT_GE(took, c.cancelAfter.value_or(c.allowed));
    EXPECT_LT(took, c.cancelAfter.value_or(c.allowed) + 5s);
    EXPECT_FALSE(pub.mq->Publish(Context::Background(), {"g"}, "after").has_value());
  }
}

// Kafka's publishes are synchronous: what the drain holds are the sends still waiting for the
// broker's acknowledgement. A broker back in time takes them; one that is not fails them, and the
// waiting publisher hears of it.
TEST(KafkaDrain, DeliversWhatIsInFlightOrFailsItAtTheDeadline) {
  struct Case {
    const char* name;
    bool brokerBack;
  } cases[] = {{"broker back", true}, {"broker stays down", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto cluster = testsupport::KafkaMockCluster::Start(1, &why);
    ASSERT_TRUE(cluster) << why;
    ASSERT_TRUE(cluster->CreateTopic("data", 1));
    KafkaConfig cfg;
    cfg.Brokers = {cluster->Bootstraps()};
    auto conn = NewKafkaClient(cfg);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_TRUE(conn->mq->Publish(Context::Background(), {"data", "p"}, "first"));
    ASSERT_TRUE(cluster->SetBrokerDown(1));
    Status published = Ok();
    std::atomic<bool> returned{false};
    std::thread publisher([&] {
      published = conn->mq->Publish(Context::Background(), {"data", "p"}, "in flight");
      returned = true;
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(returned.load());
    DrainReport r;
    std::thread drain([&] { r = conn->drain(Context::Background().WithTimeout(3s).first); });
    if (c.brokerBack) {
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(cluster->SetBrokerUp(1));
    }
    drain.join();
    publisher.join();
    EXPECT_EQ(r.held, 1u);
    EXPECT_EQ(r.delivered, c.brokerBack ? 1u : 0u);
    EXPECT_EQ(r.dropped, c.brokerBack ? 0u : 1u);
    EXPECT_EQ(published.has_value(), c.brokerBack);
  }
}

}  // namespace
}  // namespace tsd::mq
