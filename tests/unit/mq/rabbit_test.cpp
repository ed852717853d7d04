// The RabbitMQ transport against a real RabbitMQ node (one node for the whole suite: it takes
// tens of seconds to boot).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "mq/mq.h"
#include "rabbitmq_fixture.h"
#include "test_inbox.h"

namespace tsd::mq {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

class RabbitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = testsupport::RabbitMQBroker::Start(&why_).release(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    if (!broker_) GTEST_SKIP() << "RabbitMQ could not be started here: " << why_;
  }

  static RabbitMQConfig Config() {
    RabbitMQConfig cfg;
    cfg.Host = broker_->host();
    cfg.Port = broker_->port();
    cfg.Username = broker_->user();
    cfg.Password = broker_->password();
    return cfg;
  }

  static Connection Connect(const RabbitMQConfig& cfg = Config()) {
    auto conn = NewRabbitClient(cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection{};
  }

  static Context With(std::string exchange, std::string queue = "") {
    Context ctx = Context::Background().WithValue(exchangeKey, std::move(exchange));
    if (!queue.empty()) ctx = ctx.WithValue(queueKey, std::move(queue));
    return ctx;
  }

  static testsupport::RabbitMQBroker* broker_;
  static std::string why_;
};

testsupport::RabbitMQBroker* RabbitTest::broker_ = nullptr;
std::string RabbitTest::why_;

TEST_F(RabbitTest, PublishToTopicExchangeConsumedThroughBoundQueue) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex1", "q1"), {"data", "P", "#"}, 2, inbox.handler()));
  ASSERT_TRUE(c.mq->Publish(With("ex1"), {"logs", "P"}, "not bound"));
  ASSERT_TRUE(c.mq->Publish(With("ex1"), {"data", "P", "T", "D"}, "point"));
  ASSERT_TRUE(inbox.WaitFor("point"));
  const Received r = inbox.Get("point");
  EXPECT_EQ(r.topic, "data.P.T.D");
  EXPECT_THAT(r.params, ElementsAre("data", "P.T.D"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(inbox.Has("not bound"));

  // UnSubscription reaches the consumer's own channel: nothing more is delivered.
  ASSERT_TRUE(c.mq->UnSubscription(Context::Background(), {"data", "P", "#"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.mq->Publish(With("ex1"), {"data", "P", "T", "D"}, "after cancel"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(inbox.Has("after cancel"));
  c.clean();
}

TEST_F(RabbitTest, ExchangeAndQueueComeFromTheContextOrTheSetting) {
  Connection plain = Connect();
  ASSERT_TRUE(plain.mq);
  const Context none = Context::Background();
  EXPECT_EQ(plain.mq->Publish(none, {"data"}, "x").error().Text(), "context exchange not found");
  EXPECT_EQ(plain.mq->Consume(With("ex2"), {"data"}, -1, nullptr).error().Text(),
            "context queue not found");
  EXPECT_EQ(plain.mq->Consume(none.WithValue(queueKey, std::string("q")), {"data"}, -1, nullptr)
                .error()
                .Text(),
            "context exchange not found");
  // A value of another type is no exchange either.
  EXPECT_EQ(plain.mq->Publish(none.WithValue(exchangeKey, 5), {"data"}, "x").error().Text(),
            "context exchange not found");

  // With the setting, the driver's own publishes (no exchange in their context) are delivered.
  RabbitMQConfig cfg = Config();
  cfg.Exchange = "ex2";
  Connection fallback = Connect(cfg);
  ASSERT_TRUE(fallback.mq);
  Inbox inbox;
  ASSERT_TRUE(plain.mq->Consume(With("ex2", "q2"), {"data", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(fallback.mq->Publish(none, {"data", "P", "T", "D"}, "via setting"));
  EXPECT_TRUE(inbox.WaitFor("via setting"));
  // An exchange in the context still wins.
  ASSERT_TRUE(fallback.mq->Publish(With("other"), {"data", "P", "T", "D"}, "elsewhere"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(inbox.Has("elsewhere"));
  fallback.clean();
  plain.clean();
}

// Thousands of publishes on one connection: a channel per publish would pass the broker's
// channel limit (2047) long before the end.
TEST_F(RabbitTest, PublishingChannelsAreReused) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex3", "q3"), {"n", "#"}, -1, inbox.handler()));
  for (int i = 0; i < 3000; ++i) {
    auto st = c.mq->Publish(With("ex3"), {"n", std::to_string(i)}, std::to_string(i));
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().Text();
  }
  EXPECT_TRUE(inbox.WaitFor("2999", std::chrono::seconds(30)));
  c.clean();
}

// Publishing to an exchange that does not exist makes the broker close the channel; the next
// publish must not be lost on that closed channel.
TEST_F(RabbitTest, ChannelClosedByTheBrokerIsReplaced) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex4", "q4"), {"#"}, -1, inbox.handler()));
  ASSERT_TRUE(c.mq->Publish(With("no-such-exchange"), {"x"}, "lost"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(c.mq->Publish(With("ex4"), {"x"}, "delivered"));
  EXPECT_TRUE(inbox.WaitFor("delivered"));
  c.clean();
}

TEST_F(RabbitTest, DialFailures) {
  RabbitMQConfig cfg = Config();
  cfg.Password = "wrong";
  auto bad_login = NewRabbitClient(cfg);
  ASSERT_FALSE(bad_login.has_value());
  EXPECT_THAT(bad_login.error().Text(), StartsWith("创建AMQP客户端错误: "));
  cfg = Config();
  cfg.Port = testsupport::FreeLoopbackPort();
  auto no_broker = NewRabbitClient(cfg);
  ASSERT_FALSE(no_broker.has_value());
  EXPECT_THAT(no_broker.error().Text(), StartsWith("创建AMQP客户端错误: "));
  EXPECT_EQ(no_broker.error().Text().find("wrong"), std::string::npos);
}

// Nothing is published for longer than two heartbeat intervals: the connection must stay up,
// which needs someone to answer the broker's heartbeats while the driver is quiet.
TEST_F(RabbitTest, IdleConnectionSurvivesHeartbeats) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex5", "q5"), {"#"}, -1, inbox.handler()));
  std::this_thread::sleep_for(std::chrono::seconds(25));
  ASSERT_TRUE(c.mq->Publish(With("ex5"), {"idle"}, "still here"));
  EXPECT_TRUE(inbox.WaitFor("still here"));
  c.clean();
}

}  // namespace
}  // namespace tsd::mq
