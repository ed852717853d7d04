// Transport-independent parts: type selection, topic splitting, the Kafka subscription matcher,
// version parsing, partition choice, and what an observer's error does to the process.
#include "mq/mq.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mosquitto_fixture.h"
#include "mq/callbacks.h"
#include "mq/kafka/kafka_client.h"

namespace tsd::mq {
namespace {

TEST(NewMQ, TypeIsMatchedInAnyCaseAndOnlyByItsName) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  Config cfg;
  cfg.MQTT.Host = broker->host();
  cfg.MQTT.Port = broker->port();
  for (const char* type : {"mqtt", "Mqtt", "MQTT"}) {
    cfg.Type = type;
    auto conn = NewMQ(cfg);
    ASSERT_TRUE(conn.has_value()) << type << ": " << conn.error().Text();
    conn->clean();
  }
  for (const char* type : {"RabbitMQ", "amqp", "", "mqtt "}) {
    cfg.Type = type;
    auto conn = NewMQ(cfg);
    ASSERT_FALSE(conn.has_value()) << type;
    EXPECT_EQ(conn.error().Text(), "未知mq类型");
  }
  // "kafka" in any case reaches the Kafka constructor, which refuses an empty broker list.
  cfg.Type = "KaFkA";
  EXPECT_EQ(NewMQ(cfg).error().Text(), "kafka地址为空");
}

TEST(SplitTopic, AtMostNParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitTopic("a/b/c", "/", 2), (V{"a", "b/c"}));
  EXPECT_EQ(SplitTopic("a/b/c", "/", -1), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitTopic("a/b/c", "/", 0), V{});
  EXPECT_EQ(SplitTopic("a/b/c", "/", 1), (V{"a/b/c"}));
  EXPECT_EQ(SplitTopic("a/b/c", "/", 9), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitTopic("data.P.T.D", ".", 3), (V{"data", "P", "T.D"}));
  EXPECT_EQ(SplitTopic("data/", "/", -1), (V{"data", ""}));
}

TEST(KafkaMatch, SubscriptionPatterns) {
  struct Case {
    const char* sub;
    const char* topic;
    bool want;
  } cases[] = {
      {"data/+/+/+", "data/P/T/D", true},
      {"data/+/+/+", "data/P/T", false},  // one level short
      {"data/+/+/+", "data/P/T/D/x", false},
      {"data/+/+/+", "data/P//D", false},  // "+" never matches an empty level
      {"data/#", "data/", true},
      {"data/#", "data/a/b", true},
      {"data/#", "logs/a", false},
      {"data/P/T/D", "data/P/T/D", true},
      {"data/P/T/D", "data/P/T/Dx", false},
      {"a.b", "axb", true},         // the rest is a regular expression fragment
      {"data/(", "data/(", false},  // does not compile: no match
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kafka::mqttMatch(c.sub, c.topic), c.want) << c.sub << " vs " << c.topic;
  }
}

TEST(KafkaVersion, DottedForms) {
  for (const char* ok : {"0.10.2.0", "0.11.0.2", "1.0.0", "2.8.1", "3.4.0"}) {
    EXPECT_TRUE(kafka::ParseKafkaVersion(ok).has_value()) << ok;
  }
  for (const char* bad : {"0.10", "2.1", "0.10.2", "2.8.1.0", "x.y.z", "1.0.0-rc", "10"}) {
    auto v = kafka::ParseKafkaVersion(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().Text(), std::string("invalid version `") + bad + "`");
  }
}

TEST(KafkaBalancer, PartitionChoice) {
  // Hash partitioners are stable per key and stay in range; round robin cycles.
  for (const char* b : {"Hash", "", "unknown", "CRC32Balancer", "ReferenceHash"}) {
    std::set<int32_t> seen;
    for (int i = 0; i < 200; ++i) {
      const std::string key = "P/T/d" + std::to_string(i);
      const int32_t p = kafka::ChoosePartition(b, key, 7, 0);
      ASSERT_GE(p, 0);
      ASSERT_LT(p, 7);
      EXPECT_EQ(p, kafka::ChoosePartition(b, key, 7, 99)) << b;
      seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 7u) << b << " spreads keys";
  }
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(kafka::ChoosePartition("Murmur2Balancer", "same", 4, i), static_cast<int32_t>(i % 4));
  }
  // Known values: FNV-1a of "a" is 0xe40c292c (int32 -468965076), CRC-32 of "a" is 0xe8b7be43.
  EXPECT_EQ(kafka::ChoosePartition("Hash", "a", 10, 0), 6);           // |-468965076 % 10|
  EXPECT_EQ(kafka::ChoosePartition("ReferenceHash", "a", 10, 0), 2);  // (h & 0x7fffffff) % 10
  EXPECT_EQ(kafka::ChoosePartition("CRC32Balancer", "a", 10, 0), 7);  // 0xe8b7be43 % 10
}

class FailingCallback : public mq::Callback {
 public:
  Status Connect(MQ&) override { return Fail("boom"); }
  Status Lost(MQ&) override { return Ok(); }
};

class NullMQ : public MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const Topic&, int, Handler) override { return Ok(); }
  Status Publish(const Context&, const Topic&, std::string_view) override { return Ok(); }
  Status UnSubscription(const Context&, const Topic&) override { return Ok(); }
};

TEST(CallbackDeathTest, AnObserverErrorEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CallbackList list;
        list.Add(std::make_shared<FailingCallback>());
        NullMQ mq;
        list.RunLost(mq);  // fine
        list.RunConnect(mq);
      },
      testing::ExitedWithCode(1), "connect callback err, boom");
}

}  // namespace
}  // namespace tsd::mq
