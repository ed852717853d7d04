// The MQTT transport against a real mosquitto.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "test_inbox.h"

namespace tsd::mq {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    broker_ = testsupport::MosquittoBroker::Start(&why);
    ASSERT_TRUE(broker_) << why;
  }

  Connection Connect() {
    MQTTConfig cfg;
    cfg.Host = broker_->host();
    cfg.Port = broker_->port();
    cfg.ConnectTimeout = 5;
    auto conn = NewMQTTClient(cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection{};
  }

  std::unique_ptr<testsupport::MosquittoBroker> broker_;
};

TEST_F(MqttTest, PublishSubscribeWithWildcardsAndSplitting) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  Inbox data;
  Inbox logs;
  const Context ctx = Context::Background();
  ASSERT_TRUE(sub.mq->Consume(ctx, {"data", "+", "+", "+"}, 2, data.handler()));
  ASSERT_TRUE(sub.mq->Consume(ctx, {"logs", "#"}, -1, logs.handler()));

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(pub.mq->Publish(ctx, {"data", "P", "T"}, "short"));  // one level short
  ASSERT_TRUE(pub.mq->Publish(ctx, {"data", "P", "T", "D"}, binary));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"logs", "P", "error", "t1", "d1"}, "line"));

  ASSERT_TRUE(data.WaitFor(binary));
  const Received r = data.Get(binary);
  EXPECT_EQ(r.topic, "data/P/T/D");
  EXPECT_THAT(r.params, ElementsAre("data", "P/T/D"));
  ASSERT_TRUE(logs.WaitFor("line"));
  EXPECT_THAT(logs.Get("line").params, ElementsAre("logs", "P", "error", "t1", "d1"));
  EXPECT_FALSE(data.Has("short"));

  // After UnSubscription the handler hears nothing more on that filter; the other stays.
  ASSERT_TRUE(sub.mq->UnSubscription(ctx, {"logs", "#"}));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"logs", "x"}, "gone"));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"data", "P", "T", "D"}, "still"));
  ASSERT_TRUE(data.WaitFor("still"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(logs.Has("gone"));
  pub.clean();
  sub.clean();
}

TEST_F(MqttTest, ConnectFailureIsTheLibraryError) {
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = testsupport::FreeLoopbackPort();  // nobody listens
  cfg.ConnectTimeout = 2;
  auto conn = NewMQTTClient(cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().Text(), StartsWith("MQTT error ["));
}

// An idle client keeps its connection with pings: the broker drops a client that sends nothing
// for one and a half keep-alive periods.
TEST_F(MqttTest, IdleConnectionStaysUpWithPings) {
  MQTTConfig cfg;
  cfg.Host = broker_->host();
  cfg.Port = broker_->port();
  cfg.ConnectTimeout = 5;
  cfg.KeepAlive = 1;
  auto conn = NewMQTTClient(cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto events = std::make_shared<RecordingCallback>();
  conn->mq->Callback(events);
  Inbox inbox;
  const Context ctx = Context::Background();
  ASSERT_TRUE(conn->mq->Consume(ctx, {"idle"}, -1, inbox.handler()));
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_TRUE(events->Events().empty());  // neither lost nor reconnected
  ASSERT_TRUE(conn->mq->Publish(ctx, {"idle"}, "still here"));
  EXPECT_TRUE(inbox.WaitFor("still here"));
  conn->clean();
}

// Many connection threads publish at once: every message that was reported published reaches
// the broker, and a clean in the middle of it ends every publisher with a failure, none hangs.
TEST_F(MqttTest, ConcurrentPublishersAllArriveAndCleanEndsThemAll) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  Inbox inbox;
  const Context ctx = Context::Background();
  ASSERT_TRUE(sub.mq->Consume(ctx, {"load", "#"}, -1, inbox.handler()));

  constexpr int kThreads = 16, kEach = 100;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!pub.mq->Publish(ctx, {"load", std::to_string(t)}, std::to_string(t * kEach + i))) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_TRUE(inbox.WaitFor(std::to_string(n))) << n;

  std::atomic<int> ended{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (pub.mq->Publish(ctx, {"load", "x"}, "x")) {
        }
        ++ended;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pub.clean();
  }
  EXPECT_EQ(ended.load(), 8);
  sub.clean();
}

TEST_F(MqttTest, PublishAfterCleanFails) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  c.clean();
  EXPECT_FALSE(c.mq->Publish(Context::Background(), {"a"}, "x").has_value());
}

// The broker goes away and comes back: publishes keep succeeding (QoS 0 messages are dropped
// while the client reconnects), both clients reconnect by themselves, the observers see Lost
// then Connect, and a subscription made again in Connect receives new messages.
TEST_F(MqttTest, BrokerRestartReconnectsWithoutFailingPublishes) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  const Context ctx = Context::Background();
  Inbox inbox;
  auto sub_events = std::make_shared<RecordingCallback>();
  sub_events->on_connect = [&inbox](MQ& mq) {
    return mq.Consume(Context::Background(), {"t", "#"}, -1, inbox.handler());
  };
  sub.mq->Callback(sub_events);
  auto pub_events = std::make_shared<RecordingCallback>();
  pub.mq->Callback(pub_events);
  ASSERT_TRUE(sub.mq->Consume(ctx, {"t", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"t", "1"}, "before"));
  ASSERT_TRUE(inbox.WaitFor("before"));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> sent{0};
  std::string first_failure;
  std::thread background([&] {
    while (!stop) {
      auto st = pub.mq->Publish(ctx, {"t", "bg"}, "bg");
      if (!st && failures++ == 0) first_failure = st.error().Text();
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  broker_->Stop();
  ASSERT_TRUE(sub_events->WaitEvents(1));
  ASSERT_TRUE(pub_events->WaitEvents(1));
  EXPECT_TRUE(pub.mq->Publish(ctx, {"t", "2"}, "during").has_value());
  std::string why;
  ASSERT_TRUE(broker_->Restart(&why)) << why;
  ASSERT_TRUE(sub_events->WaitEvents(2));
  ASSERT_TRUE(pub_events->WaitEvents(2));
  EXPECT_THAT(sub_events->Events(), ElementsAre("lost", "connect"));
  EXPECT_THAT(pub_events->Events(), ElementsAre("lost", "connect"));

  // The observer is told of the connection before its Connect has subscribed again, and a QoS 0
  // message sent before that is not delivered: publish until the subscription is back.
  bool after = false;
  for (int i = 0; i < 150 && !after; ++i) {
    ASSERT_TRUE(pub.mq->Publish(ctx, {"t", "3"}, "after"));
    after = inbox.WaitFor("after", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(after);
  stop = true;
  background.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(sent.load(), 0);
  EXPECT_FALSE(inbox.Has("during"));
  pub.clean();
  sub.clean();
}

}  // namespace
}  // namespace tsd::mq
