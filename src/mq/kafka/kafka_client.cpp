// Kafka transport on librdkafka.
//
// Publishing: topic = first segment, key = the other segments joined with "/" (the topic itself
// when there is only one), sent synchronously - Publish returns after the broker acknowledged the
// message. The partition follows the `Balancer` setting through our own partitioner, so that the
// placement of keys does not depend on the client library's defaults.
//
// Subscribing: one consumer group member per subscription, on the topic named by the first
// segment; messages whose "topic/key" does not match the subscription (MQTT wildcards) are skipped
// but still marked consumed. A subscription lives for one group session: when the session ends
// or the group reports an error it stops, and a second later the Lost and then the Connect
// callbacks run so that their owners can subscribe again.
//
// Threads per subscription: a supervisor (waits for the end, then runs the callbacks), an error
// watcher (turns the first group error into the end of the subscription) and a consuming thread
// (polls the group, calls the handler in partition order). Locks: callbacks_ has its own; mu_
// guards the producer slot and the subscription list; handle_mu_ (shared by publishes, exclusive
// only at close) keeps the client handle alive while it is used. Never taken in the other order:
// mu_ before handle_mu_.
#include "mq/kafka/kafka_client.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <thread>

#include <librdkafka/rdkafkacpp.h>

#include "common/gofmt.h"
#include "common/strings.h"
#include "log/log.h"
#include "mq/callbacks.h"
#include "mq/mq.h"

namespace tsd::mq {
namespace kafka {
namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::optional<std::regex> CompileSubscription(std::string_view sub) {
  std::string pattern = ReplaceAll(std::string(sub), "+", "[^/]+");
  pattern = "^" + ReplaceAll(std::move(pattern), "#", ".*") + "$";
  try {
    return std::regex(pattern, std::regex::ECMAScript | std::regex::optimize);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

uint32_t Fnv1a32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool mqttMatch(std::string_view sub, std::string_view topic) {
  auto re = CompileSubscription(sub);
  return re && std::regex_match(topic.begin(), topic.end(), *re);
}

Result<std::string> ParseKafkaVersion(std::string_view text) {
  const auto invalid = [&] { return Fail("invalid version `" + std::string(text) + "`"); };
  if (text.size() < 5) return invalid();
  const std::vector<std::string> parts = Split(text, ".");
  // 0.x versions have four parts (0.10.2.0), later ones three (2.1.0).
  const size_t want = text[0] == '0' ? 4 : 3;
  if (parts.size() != want) return invalid();
  if (want == 4 && parts[0] != "0") return invalid();
  for (const auto& p : parts)
    if (!AllDigits(p)) return invalid();
  return std::string(text);
}

int32_t ChoosePartition(std::string_view balancer, std::string_view key, int32_t partitions,
                        uint64_t round_robin) {
  if (partitions <= 0) return 0;
  if (balancer == "CRC32Balancer") {
    const uint32_t h = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
    return static_cast<int32_t>(h % static_cast<uint32_t>(partitions));
  }
  if (balancer == "ReferenceHash") {
    const auto h = static_cast<int32_t>(Fnv1a32(key));
    return (h & 0x7fffffff) % partitions;
  }
  if (balancer == "Murmur2Balancer") {
    // Despite the name, placement is round robin.
    return static_cast<int32_t>(round_robin % static_cast<uint64_t>(partitions));
  }
  const auto h = static_cast<int32_t>(Fnv1a32(key));
  int32_t p = h % partitions;
  return p < 0 ? -p : p;
}

}  // namespace kafka

namespace {

using kafka::ChoosePartition;

std::string ListText(const Topic& topic) {
  return V(GoValue(GoValue::List(topic.begin(), topic.end())));
}

// librdkafka's own log lines go to our log at debug level; errors go to `on_error` when set.
class EventBridge final : public RdKafka::EventCb {
 public:
  std::function<void(const Error&)> on_error;

  void event_cb(RdKafka::Event& e) override {
    if (e.type() == RdKafka::Event::EVENT_ERROR) {
      Error err(RdKafka::err2str(e.err()) + ": " + e.str());
      if (on_error) {
        on_error(err);
      } else {
        log::Debugf("kafka: {}", err.Text());
      }
    } else if (e.type() == RdKafka::Event::EVENT_LOG) {
      log::Debugf("kafka: {} {}", e.fac(), e.str());
    }
  }
};

// A synchronous send waits on one of these; the delivery report fills it. The report may come
// after the sender gave up at its deadline, so the state is shared: the message carries one
// reference (a heap-allocated shared_ptr as its opaque), which the report takes over and drops.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string errstr;
};
using PendingRef = std::shared_ptr<Pending>;

class DeliveryReport final : public RdKafka::DeliveryReportCb {
 public:
  std::function<void(bool delivered)> on_report;

  void dr_cb(RdKafka::Message& m) override {
    if (on_report) on_report(m.err() == RdKafka::ERR_NO_ERROR);
    std::unique_ptr<PendingRef> ref(static_cast<PendingRef*>(m.msg_opaque()));
    if (!ref) return;
    Pending& p = **ref;
    {
      std::lock_guard lock(p.mu);
      p.err = m.err();
      p.errstr = m.errstr();
      p.done = true;
    }
    p.cv.notify_one();
  }
};

class Balancer final : public RdKafka::PartitionerCb {
 public:
  explicit Balancer(std::string name) : name_(std::move(name)) {}
  int32_t partitioner_cb(const RdKafka::Topic*, const std::string* key, int32_t partition_cnt,
                         void*) override {
    return ChoosePartition(name_, key ? std::string_view(*key) : std::string_view(), partition_cnt,
                           counter_.fetch_add(1, std::memory_order_relaxed));
  }

 private:
  std::string name_;
  std::atomic<uint64_t> counter_{0};
};

// The synchronous producer: topic handles with their partitioners and the thread that serves
// delivery reports.
struct SyncProducer {
  struct TopicEntry {
    std::unique_ptr<Balancer> balancer;
    std::unique_ptr<RdKafka::Topic> topic;
  };
  std::mutex topics_mu;
  std::map<std::string, TopicEntry> topics;
  std::jthread poller;
};

struct Subscription {
  Topic topic;
  std::string topicString;
  int splitN = -1;
  Handler handler;
  std::optional<std::regex> pattern;
  Context ctx;
  Context::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> chan;        // the first error of the subscription
  bool chan_closed = false;         // the supervisor has stopped listening
  std::deque<Error> group_errors;   // errors reported by the consumer group
  std::atomic<bool> failed{false};  // ended by a group error

  EventBridge events;
  class Rebalance final : public RdKafka::RebalanceCb {
   public:
    explicit Rebalance(Subscription* s) : s_(s) {}
    void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                      std::vector<RdKafka::TopicPartition*>& partitions) override;

   private:
    Subscription* s_;
  } rebalance{this};
  int generation = 0;  // sessions this member has seen
  bool in_session = false;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;

  std::jthread supervisor, watcher, worker;
  std::atomic<bool> finished{false};

  // Hands an error to the supervisor; only the first one is taken.
  bool SendErr(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (chan || chan_closed) return false;
      chan = e;
    }
    cv.notify_all();
    return true;
  }
};

void Subscription::Rebalance::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                           std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    ++s_->generation;
    s_->in_session = true;
    log::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", ListText(s_->topic),
               consumer->memberid(), s_->generation);
    consumer->assign(partitions);
    return;
  }
  consumer->unassign();
  if (s_->in_session) {
    s_->in_session = false;
    log::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", ListText(s_->topic),
               consumer->memberid(), s_->generation);
  }
  // The subscription lasts one session.
  s_->cancel();
}

// Joins t, or detaches it when called from t itself; false when detached.
bool JoinOrDetach(std::jthread& t) {
  if (!t.joinable()) return true;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

class KafkaClient final : public MQ {
 public:
  explicit KafkaClient(const KafkaConfig& cfg) : config_(cfg) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    life_ = ctx;
    life_cancel_ = cancel;
    // An outage is logged once when it begins and once when messages are delivered again; the
    // library's repeated reconnect errors in between go to the debug log.
    client_events_.on_error = [this](const Error& e) {
      if (!outage_.exchange(true)) {
        log::Errorf("kafka: broker connection failed: {}", e.Text());
      } else {
        log::Debugf("kafka: {}", e.Text());
      }
    };
    delivery_.on_report = [this](bool delivered) {
      if (delivered && outage_.exchange(false)) log::Infof("kafka: messages delivered again");
    };
  }
  ~KafkaClient() override { Close(); }

  // Builds the client configuration; shared by the producer handle and every consumer.
  Result<std::unique_ptr<RdKafka::Conf>> getConfig() const {
    if (config_.Brokers.empty()) return Fail("kafka地址为空");
    std::string version = "0.10.2.0";
    if (!config_.Version.empty()) {
      auto v = kafka::ParseKafkaVersion(config_.Version);
      if (!v) return Fail("解析kafka的version错误:" + v.error().Text());
      version = *v;
    }
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string errstr;
    auto set = [&](const std::string& k, const std::string& v) -> Status {
      if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) return Fail(errstr);
      return Ok();
    };
    Status st = set("bootstrap.servers", Join(config_.Brokers, ","));
    if (st) st = set("broker.version.fallback", version);
    if (st && config_.MaxOpenRequests != 0)
      st = set("max.in.flight.requests.per.connection", std::to_string(config_.MaxOpenRequests));
    if (st && !config_.ClientID.empty()) st = set("client.id", config_.ClientID);
    // Idle connections closed by the broker are routine, not errors worth a subscription.
    if (st) st = set("log.connection.close", "false");
    if (!st) return Fail("创建kafka客户端错误:" + st.error().Text());
    return conf;
  }

  Status getClient() {
    std::lock_guard lock(mu_);
    auto conf = getConfig();
    if (!conf) return Fail(conf.error());
    std::string errstr;
    std::unique_ptr<RdKafka::Conf> c = std::move(*conf);
    if (c->set("dr_cb", &delivery_, errstr) != RdKafka::Conf::CONF_OK ||
        c->set("event_cb", &client_events_, errstr) != RdKafka::Conf::CONF_OK ||
        c->set("linger.ms", "0", errstr) != RdKafka::Conf::CONF_OK ||
        // A synchronous send gives up after this long instead of the library's five minutes,
        // so a caller learns of an unreachable cluster while its data is still current.
        c->set("message.timeout.ms", "30000", errstr) != RdKafka::Conf::CONF_OK)
      return Fail("创建kafka客户端错误:" + errstr);
    std::unique_ptr<RdKafka::Producer> handle(RdKafka::Producer::create(c.get(), errstr));
    if (!handle) return Fail("创建kafka客户端错误:" + errstr);
    // Like any client, we are connected once a broker answered a metadata request.
    RdKafka::Metadata* md = nullptr;
    const RdKafka::ErrorCode err = handle->metadata(false, nullptr, &md, 10000);
    delete md;
    if (err != RdKafka::ERR_NO_ERROR) return Fail("创建kafka客户端错误:" + RdKafka::err2str(err));
    {
      std::unique_lock hl(handle_mu_);
      client_ = std::move(handle);
    }
    return Ok();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { callbacks_.Add(std::move(cb)); }

  Status Publish(const Context& ctx, const Topic& topic, std::string_view payload) override {
    if (topic.empty()) return Fail("topic为空");
    if (auto done = ctx.Err()) return Fail("发送消息错误:" + done->Text());
    const std::string key =
        topic.size() == 1 ? topic[0] : Join(Topic(topic.begin() + 1, topic.end()), "/");
    std::shared_lock hl(handle_mu_);
    auto producer = getProducer();
    if (!producer) return Fail(producer.error());
    auto t = TopicFor(**producer, topic[0]);
    if (!t) return Fail(t.error());
    const int32_t partition = config_.Partition ? *config_.Partition : RdKafka::Topic::PARTITION_UA;
    auto pending = std::make_shared<Pending>();
    auto ref = std::make_unique<PendingRef>(pending);
    const RdKafka::ErrorCode err = client_->produce(
        *t, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(payload.data()),
        payload.size(), key.data(), key.size(), ref.get());
    if (err != RdKafka::ERR_NO_ERROR) return Fail("发送消息错误:" + RdKafka::err2str(err));
    (void)ref.release();  // the delivery report owns it now
    // The caller's deadline bounds the wait; the library's own message timeout bounds the
    // message, so a send given up here is still reported (and dropped) by the library later.
    std::unique_lock lock(pending->mu);
    const auto done = [&] { return pending->done; };
    if (const auto deadline = ctx.Deadline()) {
      if (!pending->cv.wait_until(lock, *deadline, done))
        return Fail("发送消息错误:context deadline exceeded");
    } else {
      pending->cv.wait(lock, done);
    }
    if (pending->err != RdKafka::ERR_NO_ERROR) {
      return Fail("发送消息错误:" +
                  (pending->errstr.empty() ? RdKafka::err2str(pending->err) : pending->errstr));
    }
    return Ok();
  }

  Status Consume(const Context& ctx, const Topic& topic, int splitN, Handler handler) override {
    if (topic.empty()) return Fail("topic为空");
    ReapFinished();
    auto sub = std::make_unique<Subscription>();
    sub->topic = topic;
    sub->topicString = Join(topic, "/");
    sub->splitN = splitN;
    sub->handler = std::move(handler);
    sub->pattern = kafka::CompileSubscription(sub->topicString);
    auto [child, cancel] = ctx.WithCancel();
    sub->ctx = child;
    sub->cancel = cancel;

    if (auto st = consume(*sub); !st) {
      sub->cancel();
      return st;
    }
    Subscription* s = sub.get();
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        s->cancel();
        JoinSubscription(sub);
        return Fail("客户端为空");
      }
      subs_.push_back(std::move(sub));
    }
    s->supervisor = std::jthread([this, s] { Supervise(*s); });
    return Ok();
  }

  Status UnSubscription(const Context&, const Topic& topic) override {
    if (topic.empty()) return Fail("topic为空");
    // A subscription ends with the context given to Consume, or on an error.
    return Ok();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    bool connected = false;
    {
      std::shared_lock hl(handle_mu_);
      connected = client_ != nullptr;
    }
    // A client that never connected has nothing to close and was never handed out.
    if (connected) log::Infof("关闭kafka客户端");
    life_cancel_();
    std::list<std::unique_ptr<Subscription>> subs;
    {
      std::lock_guard lock(mu_);
      subs.swap(subs_);
    }
    for (auto& s : subs) s->cancel();
    for (auto& s : subs) JoinSubscription(s);

    RdKafka::Producer* handle = nullptr;
    {
      std::shared_lock hl(handle_mu_);
      handle = client_.get();
    }
    if (handle) {
      // Deliver what is in flight, then fail whatever could not be, so that no publisher is
      // left waiting for a report that will never come.
      const RdKafka::ErrorCode err = handle->flush(10000);
      if (err != RdKafka::ERR_NO_ERROR)
        log::Errorf("关闭kafka客户端错误:{}", RdKafka::err2str(err));
      handle->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      handle->poll(0);
    }
    std::unique_ptr<SyncProducer> producer;
    {
      std::lock_guard lock(mu_);
      producer = std::move(producer_);
    }
    std::unique_lock hl(handle_mu_);  // waits for publishes still in progress
    if (producer) {
      producer->poller.request_stop();
      producer->poller.join();  // only serves delivery reports: never the closing thread
      producer->topics.clear();
    }
    client_.reset();
  }

 private:
  // The producer on the existing client, made on first use. Caller holds handle_mu_ (shared).
  Result<SyncProducer*> getProducer() {
    if (!client_) return Fail("客户端为空");
    std::lock_guard lock(mu_);
    if (closed_) return Fail("客户端为空");
    if (!producer_) {
      auto p = std::make_unique<SyncProducer>();
      RdKafka::Producer* handle = client_.get();
      p->poller = std::jthread([handle](std::stop_token st) {
        while (!st.stop_requested()) handle->poll(100);
      });
      producer_ = std::move(p);
    }
    return producer_.get();
  }

  Result<RdKafka::Topic*> TopicFor(SyncProducer& p, const std::string& name) {
    std::lock_guard lock(p.topics_mu);
    auto it = p.topics.find(name);
    if (it != p.topics.end()) return it->second.topic.get();
    SyncProducer::TopicEntry e;
    e.balancer = std::make_unique<Balancer>(config_.Balancer);
    std::unique_ptr<RdKafka::Conf> tconf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    std::string errstr;
    if (tconf->set("partitioner_cb", e.balancer.get(), errstr) != RdKafka::Conf::CONF_OK)
      return Fail("创建生产者错误:" + errstr);
    e.topic.reset(RdKafka::Topic::create(client_.get(), name, tconf.get(), errstr));
    if (!e.topic) return Fail("创建生产者错误:" + errstr);
    RdKafka::Topic* t = e.topic.get();
    p.topics.emplace(name, std::move(e));
    return t;
  }

  // Creates the group member and starts the watcher and consuming threads.
  Status consume(Subscription& s) {
    auto conf = getConfig();
    if (!conf) return Fail("创建消费者错误:" + conf.error().Text());
    std::unique_ptr<RdKafka::Conf> c = std::move(*conf);
    std::string errstr;
    s.events.on_error = [&s](const Error& e) {
      {
        std::lock_guard lock(s.mu);
        s.group_errors.push_back(e);
      }
      s.cv.notify_all();
    };
    bool ok = c->set("group.id", config_.GroupID, errstr) == RdKafka::Conf::CONF_OK &&
              c->set("enable.auto.offset.store", "false", errstr) == RdKafka::Conf::CONF_OK &&
              c->set("rebalance_cb", &s.rebalance, errstr) == RdKafka::Conf::CONF_OK &&
              c->set("event_cb", &s.events, errstr) == RdKafka::Conf::CONF_OK;
    if (ok && config_.AutoCommit) {
      ok = c->set("enable.auto.commit", *config_.AutoCommit ? "true" : "false", errstr) ==
           RdKafka::Conf::CONF_OK;
    }
    if (!ok) return Fail("创建消费者错误:" + errstr);
    s.consumer.reset(RdKafka::KafkaConsumer::create(c.get(), errstr));
    if (!s.consumer) return Fail("创建消费者错误:" + errstr);

    s.watcher = std::jthread([&s] { Watch(s); });
    s.worker = std::jthread([this, &s] { Work(s); });
    return Ok();
  }

  static void Watch(Subscription& s) {
    std::unique_lock lock(s.mu);
    while (!s.ctx.Done() && s.group_errors.empty()) {
      s.cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!s.group_errors.empty()) {
      Error e = s.group_errors.front();
      lock.unlock();
      log::Errorf("订阅数据,收到错误,topic:{},错误:{}", s.topicString, e.Text());
      s.failed = true;
      s.cancel();
      s.SendErr(e);
      return;
    }
    lock.unlock();
    log::Infof("订阅数据,上下文消费错误停止,topic:{}", s.topicString);
  }

  void Work(Subscription& s) {
    log::Infof("订阅数据,topic:{}", s.topic[0]);
    const RdKafka::ErrorCode err = s.consumer->subscribe({s.topic[0]});
    if (err != RdKafka::ERR_NO_ERROR) {
      const Error e(RdKafka::err2str(err));
      log::Errorf("订阅数据,消费错误,topic:{},错误:{}", s.topic[0], e.Text());
      s.SendErr(e);
      s.cancel();
    }
    while (!s.ctx.Done()) {
      std::unique_ptr<RdKafka::Message> msg(s.consumer->consume(100));
      if (!msg) continue;
      switch (msg->err()) {
        case RdKafka::ERR_NO_ERROR:
          handlerMessage(s, *msg);
          break;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        default:
          s.events.on_error(Error(msg->errstr()));
          break;
      }
    }
    // Leaving the group commits the marked offsets. After a group error the coordinator is
    // usually out of reach and leaving would only wait out the session timeout; the member is
    // then dropped without it (and the group expires it).
    if (!s.failed) s.consumer->close();
  }

  static void handlerMessage(Subscription& s, RdKafka::Message& msg) {
    std::string topic = msg.topic_name();
    topic.push_back('/');
    if (const std::string* key = msg.key()) topic.append(*key);
    if (s.pattern && std::regex_match(topic, *s.pattern)) {
      const std::string_view value(static_cast<const char*>(msg.payload()), msg.len());
      s.handler(topic, SplitTopic(topic, "/", s.splitN), value);
    }
    // Filtered messages are marked too, so the group's offsets move past them.
    std::vector<RdKafka::TopicPartition*> offsets{
        RdKafka::TopicPartition::create(msg.topic_name(), msg.partition(), msg.offset() + 1)};
    s.consumer->offsets_store(offsets);
    RdKafka::TopicPartition::destroy(offsets);
  }

  void Supervise(Subscription& s) {
    {
      std::unique_lock lock(s.mu);
      while (!s.ctx.Done() && !s.chan) s.cv.wait_for(lock, std::chrono::milliseconds(100));
      s.chan_closed = true;
      if (s.chan) {
        const Error e = *s.chan;
        lock.unlock();
        log::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", ListText(s.topic), e.Text());
      } else {
        lock.unlock();
        log::Infof("订阅数据,发起停止,topic:{}", ListText(s.topic));
      }
    }
    s.cancel();
    clean();
    s.finished = true;
  }

  // After a subscription ended: give the group a moment, then let the observers react.
  void clean() {
    if (life_.WaitFor(std::chrono::seconds(1))) return;  // closing: nobody to tell
    log::Infof("lost callback");
    callbacks_.RunLost(*this);
    if (life_.Done()) return;
    log::Infof("connect callback");
    callbacks_.RunConnect(*this);
  }

  // Joins the subscription's threads. When one of them is the caller (a handler or callback
  // closing the transport), that thread still uses the subscription, which is then kept alive.
  static void JoinSubscription(std::unique_ptr<Subscription>& s) {
    bool joined = JoinOrDetach(s->worker);
    joined = JoinOrDetach(s->watcher) && joined;
    joined = JoinOrDetach(s->supervisor) && joined;
    if (!joined) (void)s.release();
  }

  void ReapFinished() {
    std::list<std::unique_ptr<Subscription>> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = subs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : done) JoinSubscription(s);
  }

  const KafkaConfig config_;
  Context life_;
  Context::CancelFunc life_cancel_;
  CallbackList callbacks_;
  std::atomic<bool> outage_{false};
  DeliveryReport delivery_;    // outlives the handle that calls it
  EventBridge client_events_;  // likewise
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<SyncProducer> producer_;
  std::list<std::unique_ptr<Subscription>> subs_;
  std::shared_mutex handle_mu_;
  std::unique_ptr<RdKafka::Producer> client_;
};

}  // namespace

Result<Connection> NewKafkaClient(const KafkaConfig& cfg) {
  auto client = std::make_shared<KafkaClient>(cfg);
  if (auto st = client->getClient(); !st) return Fail(st.error());
  return Connection{client, [client] { client->Close(); }};
}

}  // namespace tsd::mq
