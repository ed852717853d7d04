// The Kafka transport against librdkafka's mock cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <map>
#include <thread>

#include "broker_process.h"
#include "capture.h"
#include "kafka_mock_fixture.h"
#include "mq/kafka/kafka_client.h"
#include "mq/mq.h"
#include "test_inbox.h"

namespace tsd::mq {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

struct Record {
  std::string topic;
  int32_t partition;
  std::string key;
  std::string value;
};

class KafkaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cluster_ = testsupport::KafkaMockCluster::Start(1, &why);
    ASSERT_TRUE(cluster_) << why;
  }

  KafkaConfig Config() const {
    KafkaConfig cfg;
    cfg.Brokers = {cluster_->Bootstraps()};
    return cfg;
  }

  Connection Connect(const KafkaConfig& cfg) {
    auto conn = NewKafkaClient(cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection{};
  }

  // Everything in the topic so far, read with a plain consumer from the beginning.
  std::vector<Record> ReadAll(const std::string& topic, int partitions, size_t expect) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", cluster_->Bootstraps(), err);
    conf->set("group.id", "reader-" + topic, err);
    conf->set("log_level", "0", err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    std::vector<RdKafka::TopicPartition*> parts;
    for (int p = 0; p < partitions; ++p) {
      parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
    }
    c->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
    std::vector<Record> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < expect && std::chrono::steady_clock::now() < end) {
      std::unique_ptr<RdKafka::Message> m(c->consume(200));
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      out.push_back({m->topic_name(), m->partition(), m->key() ? *m->key() : "",
                     std::string(static_cast<const char*>(m->payload()), m->len())});
    }
    c->close();
    return out;
  }

  std::unique_ptr<testsupport::KafkaMockCluster> cluster_;
};

TEST_F(KafkaTest, ConstructorErrors) {
  KafkaConfig cfg;
  EXPECT_EQ(NewKafkaClient(cfg).error().Text(), "kafka地址为空");
  cfg = Config();
  cfg.Version = "2.x";
  EXPECT_EQ(NewKafkaClient(cfg).error().Text(), "解析kafka的version错误:invalid version `2.x`");
  cfg.Version = "2.8.1";
  auto ok = NewKafkaClient(cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ok->clean();
  cfg.Brokers = {"127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())};
  cfg.Version.clear();
  EXPECT_THAT(NewKafkaClient(cfg).error().Text(), StartsWith("创建kafka客户端错误:"));
}

TEST_F(KafkaTest, TopicIsTheFirstSegmentAndKeyTheRest) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 1));
  ASSERT_TRUE(cluster_->CreateTopic("logs", 1));
  Connection c = Connect(Config());
  ASSERT_TRUE(c.mq);
  const Context ctx = Context::Background();
  ASSERT_TRUE(c.mq->Publish(ctx, {"data", "P", "T", "D"}, "point"));
  ASSERT_TRUE(c.mq->Publish(ctx, {"data"}, "single"));
  ASSERT_TRUE(c.mq->Publish(ctx, {"logs", "P", "info", "T", "D"}, "line"));
  EXPECT_EQ(c.mq->Publish(ctx, {}, "x").error().Text(), "topic为空");
  EXPECT_EQ(c.mq->Consume(ctx, {}, -1, nullptr).error().Text(), "topic为空");
  EXPECT_EQ(c.mq->UnSubscription(ctx, {}).error().Text(), "topic为空");

  const auto data = ReadAll("data", 1, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].key, "P/T/D");
  EXPECT_EQ(data[0].value, "point");
  EXPECT_EQ(data[1].key, "data");
  const auto logs = ReadAll("logs", 1, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].key, "P/info/T/D");
  c.clean();
  EXPECT_EQ(c.mq->Publish(ctx, {"data"}, "x").error().Text(), "客户端为空");
}

TEST_F(KafkaTest, BalancerDecidesThePartition) {
  const Context ctx = Context::Background();
  for (const std::string balancer : {"Hash", "CRC32Balancer", "ReferenceHash", "Murmur2Balancer"}) {
    const std::string topic = "bal-" + balancer;
    ASSERT_TRUE(cluster_->CreateTopic(topic, 4));
    KafkaConfig cfg = Config();
    cfg.Balancer = balancer;
    Connection c = Connect(cfg);
    ASSERT_TRUE(c.mq);
    std::map<std::string, int32_t> want;
    for (int i = 0; i < 12; ++i) {
      const std::string key = "P/T/d" + std::to_string(i);
      ASSERT_TRUE(c.mq->Publish(ctx, {topic, "P", "T", "d" + std::to_string(i)}, key));
      want[key] = kafka::ChoosePartition(balancer, key, 4, static_cast<uint64_t>(i));
    }
    const auto got = ReadAll(topic, 4, 12);
    ASSERT_EQ(got.size(), 12u) << balancer;
    for (const auto& r : got) EXPECT_EQ(r.partition, want[r.key]) << balancer << " " << r.key;
    c.clean();
  }

  // A configured partition pins every message.
  ASSERT_TRUE(cluster_->CreateTopic("pinned", 4));
  KafkaConfig cfg = Config();
  cfg.Partition = 2;
  Connection c = Connect(cfg);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.mq->Publish(ctx, {"pinned", "k" + std::to_string(i)}, "v"));
  }
  for (const auto& r : ReadAll("pinned", 4, 6)) EXPECT_EQ(r.partition, 2);
  c.clean();
}

// A subscription joins a consumer group on the first segment's topic and hands over only the
// messages whose "topic/key" matches; the others are skipped but their offsets still advance.
// When the subscription ends, Lost and then Connect run a second later.
TEST_F(KafkaTest, ConsumerGroupHandsOverOnlyMatchingKeys) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 2));
  KafkaConfig cfg = Config();
  cfg.GroupID = "g1";
  Connection c = Connect(cfg);
  ASSERT_TRUE(c.mq);
  auto events = std::make_shared<RecordingCallback>();
  c.mq->Callback(events);

  Inbox inbox;
  auto [ctx, cancel] = Context::Background().WithCancel();
  ASSERT_TRUE(c.mq->Consume(ctx, {"data", "P", "+", "D1"}, -1, inbox.handler()));
  // Kafka unsubscription is a no-op: the subscription keeps running.
  ASSERT_TRUE(c.mq->UnSubscription(ctx, {"data", "P", "+", "D1"}));

  // Until the group has assigned the partitions, new messages are not seen (the group starts
  // at the newest offset), so keep publishing until the first one arrives.
  const Context pctx = Context::Background();
  bool joined = false;
  for (int i = 0; i < 150 && !joined; ++i) {
    ASSERT_TRUE(c.mq->Publish(pctx, {"data", "P", "T1", "D2"}, "other-" + std::to_string(i)));
    ASSERT_TRUE(c.mq->Publish(pctx, {"data", "P", "T1", "D1"}, "warmup"));
    joined = inbox.WaitFor("warmup", std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(joined);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.mq->Publish(pctx, {"data", "P", "T" + std::to_string(i), "D1"},
                              "match-" + std::to_string(i)));
    ASSERT_TRUE(c.mq->Publish(pctx, {"data", "P", "T" + std::to_string(i), "D2"}, "skip"));
  }
  // A last matching message in each partition: once both have arrived, everything published
  // before them has been consumed (order holds within a partition), the skipped messages
  // included. Waiting a fixed time instead raced with the broker holding an empty fetch for up
  // to fetch.wait.max.ms (500 ms), so the last skipped message was now and then still unread
  // when the subscription ended, and rightly not committed.
  std::map<int32_t, std::string> last;  // partition -> payload
  for (int t = 0; last.size() < 2; ++t) {
    const std::string table = "E" + std::to_string(t);
    const int32_t p = kafka::ChoosePartition(cfg.Balancer, "P/" + table + "/D1", 2, 0);
    if (last.count(p)) continue;
    last[p] = "last-" + std::to_string(p);
    ASSERT_TRUE(c.mq->Publish(pctx, {"data", "P", table, "D1"}, last[p]));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inbox.WaitFor("match-" + std::to_string(i)));
  for (const auto& [p, payload] : last) ASSERT_TRUE(inbox.WaitFor(payload)) << "partition " << p;
  const Received r = inbox.Get("match-2");
  EXPECT_EQ(r.topic, "data/P/T2/D1");
  EXPECT_THAT(r.params, ElementsAre("data", "P", "T2", "D1"));
  for (const auto& m : inbox.All()) EXPECT_THAT(m.topic, testing::EndsWith("/D1")) << m.payload;

  // Ending the subscription: the group member leaves, committing what it marked, and the
  // observers are told a second later, Lost first.
  cancel();
  ASSERT_TRUE(events->WaitEvents(2));
  EXPECT_THAT(events->Events(), ElementsAre("lost", "connect"));

  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", cluster_->Bootstraps(), err);
  conf->set("group.id", "g1", err);
  std::unique_ptr<RdKafka::KafkaConsumer> probe(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<RdKafka::TopicPartition*> parts = {RdKafka::TopicPartition::create("data", 0),
                                                 RdKafka::TopicPartition::create("data", 1)};
  ASSERT_EQ(probe->committed(parts, 10000), RdKafka::ERR_NO_ERROR);
  for (auto* p : parts) {
    int64_t low = 0;
    int64_t high = 0;
    ASSERT_EQ(probe->query_watermark_offsets("data", p->partition(), &low, &high, 5000),
              RdKafka::ERR_NO_ERROR);
    // The last messages of each partition include skipped ones; they are committed too.
    EXPECT_EQ(p->offset(), high) << "partition " << p->partition();
  }
  RdKafka::TopicPartition::destroy(parts);
  probe->close();
  c.clean();
}

// A group error ends the subscription too: the observers hear Lost and Connect and may
// subscribe again. Without a consumer group id no member can be created at all.
TEST_F(KafkaTest, GroupErrorEndsTheSubscription) {
  ASSERT_TRUE(cluster_->CreateTopic("data", 1));
  KafkaConfig cfg = Config();
  Connection no_group = Connect(cfg);
  ASSERT_TRUE(no_group.mq);
  EXPECT_THAT(
      no_group.mq->Consume(Context::Background(), {"data"}, -1, [](auto&&...) {}).error().Text(),
      StartsWith("创建消费者错误:"));
  no_group.clean();

  cfg.GroupID = "g2";
  Connection c = Connect(cfg);
  ASSERT_TRUE(c.mq);
  auto events = std::make_shared<RecordingCallback>();
  c.mq->Callback(events);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(Context::Background(), {"data", "#"}, -1, inbox.handler()));
  bool joined = false;
  for (int i = 0; i < 150 && !joined; ++i) {
    ASSERT_TRUE(c.mq->Publish(Context::Background(), {"data", "k"}, "warmup"));
    joined = inbox.WaitFor("warmup", std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(joined);
  ASSERT_TRUE(cluster_->SetBrokerDown(1));
  ASSERT_TRUE(events->WaitEvents(2, std::chrono::seconds(60)));
  EXPECT_THAT(events->Events(), ElementsAre("lost", "connect"));
  c.clean();
}

// A publish waits no longer than its caller's deadline, whatever the broker does; without a
// deadline the library's own message timeout still ends it.
TEST_F(KafkaTest, PublishWaitsNoLongerThanTheCallersDeadline) {
  ASSERT_TRUE(cluster_->CreateTopic("slow", 1));
  Connection c = Connect(Config());
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish(Context::Background(), {"slow", "k"}, "before"));
  ASSERT_TRUE(cluster_->SetBrokerRtt(1, 20000));
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(500));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = c.mq->Publish(ctx, {"slow", "k"}, "hung");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "发送消息错误:context deadline exceeded");
  EXPECT_LT(took, std::chrono::seconds(10));  // the broker would have answered after 20 s
  // A context that is already over sends nothing.
  EXPECT_EQ(c.mq->Publish(ctx, {"slow", "k"}, "late").error().Text(),
            "发送消息错误:context deadline exceeded");

  ASSERT_TRUE(cluster_->SetBrokerRtt(1, 0));
  auto [ok_ctx, ok_cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
  EXPECT_TRUE(c.mq->Publish(ok_ctx, {"slow", "k"}, "after"));
  c.clean();  // a report still due for the abandoned send is served or purged, not leaked
}

// A broker that goes away and comes back, and a partition whose leader fails over to another
// broker: publishing resumes by itself, publishes in the outage end at their deadline, and the
// outage is logged once when it begins and once when it is over.
TEST_F(KafkaTest, PublishingResumesAfterBrokerOutageAndLeaderFailOver) {
  std::string why;
  auto cluster = testsupport::KafkaMockCluster::Start(3, &why);
  ASSERT_TRUE(cluster) << why;
  ASSERT_TRUE(cluster->CreateTopic("data", 1, 3));
  ASSERT_TRUE(cluster->SetLeader("data", 0, 1));
  KafkaConfig cfg;
  cfg.Brokers = {cluster->Bootstraps()};
  Connection c = Connect(cfg);
  ASSERT_TRUE(c.mq);

  // Publishes until one succeeds within its own short deadline; false after `limit`.
  auto resumes = [&](const std::string& payload, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
      const auto t0 = std::chrono::steady_clock::now();
      auto st = c.mq->Publish(ctx, {"data", "P", "T", "D"}, payload);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
      if (st) return true;
    }
    return false;
  };

  log::test::CaptureFd capture(STDERR_FILENO);
  ASSERT_TRUE(resumes("first", std::chrono::seconds(30)));
  // The leader fails: its partition moves to broker 2.
  ASSERT_TRUE(cluster->SetBrokerDown(1));
  ASSERT_TRUE(cluster->SetLeader("data", 0, 2));
  EXPECT_TRUE(resumes("after fail-over", std::chrono::seconds(60)));
  // Every broker away: publishes fail, each at its deadline.
  ASSERT_TRUE(cluster->SetBrokerDown(2));
  ASSERT_TRUE(cluster->SetBrokerDown(3));
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(1));
  EXPECT_FALSE(c.mq->Publish(ctx, {"data", "P", "T", "D"}, "lost in the outage"));
  for (int b : {1, 2, 3}) ASSERT_TRUE(cluster->SetBrokerUp(b));
  EXPECT_TRUE(resumes("after outage", std::chrono::seconds(60)));
  c.clean();
  const std::string log = capture.Finish();
  EXPECT_NE(log.find("kafka: broker connection failed"), std::string::npos) << log;
  EXPECT_NE(log.find("kafka: messages delivered again"), std::string::npos) << log;
}

}  // namespace
}  // namespace tsd::mq
