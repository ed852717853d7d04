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
//
// Security (off by default): TLS and SASL settings become librdkafka's security.protocol, ssl.*
// and sasl.* properties (MakeConf); a serverName is checked by a certificate callback of ours.
#include "mq/kafka/kafka_client.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "log/log.h"
#include "mq/callbacks.h"
#include "mq/mq.h"
#include "mq/tls_context.h"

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
using Clock = std::chrono::steady_clock;

std::string ListText(const Topic& topic) {
  return V(GoValue(GoValue::List(topic.begin(), topic.end())));
}

// The SASL mechanism to ask for; PLAIN when only credentials are given.
Result<std::string> SaslMechanism(const KafkaSasl& sasl) {
  const std::string m = ToUpper(std::string(TrimSpace(sasl.Mechanism)));
  if (m.empty()) return std::string("PLAIN");
  if (m == "PLAIN" || m == "SCRAM-SHA-256" || m == "SCRAM-SHA-512") return m;
  return Fail(
      fmt::format("kafka SASL mechanism {} is not supported (PLAIN, SCRAM-SHA-256, "
                  "SCRAM-SHA-512)",
                  sasl.Mechanism));
}

// Verifies the broker's certificate against the configured server name instead of the host the
// client dialled (librdkafka can only check the latter). The chain itself is verified by OpenSSL
// before this sees it.
class ServerNameCheck final : public RdKafka::SslCertificateVerifyCb {
 public:
  explicit ServerNameCheck(std::string name) : name_(std::move(name)) {}

  bool ssl_cert_verify_cb(const std::string&, int32_t, int* x509_error, int depth, const char* buf,
                          size_t size, std::string& errstr) override {
    if (*x509_error != X509_V_OK) {
      errstr = X509_verify_cert_error_string(*x509_error);
      return false;
    }
    if (depth != 0) return true;  // only the broker's own certificate carries its names
    const auto* p = reinterpret_cast<const unsigned char*>(buf);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (!cert) {
      errstr = "unreadable broker certificate";
      return false;
    }
    in6_addr addr{};
    const bool ip = ::inet_pton(AF_INET, name_.c_str(), &addr) == 1 ||
                    ::inet_pton(AF_INET6, name_.c_str(), &addr) == 1;
    const int ok = ip ? X509_check_ip_asc(cert, name_.c_str(), 0)
                      : X509_check_host(cert, name_.data(), name_.size(),
                                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    X509_free(cert);
    if (ok == 1) return true;
    *x509_error = X509_V_ERR_HOSTNAME_MISMATCH;
    errstr = fmt::format("certificate verify failed (hostname mismatch: not valid for {})", name_);
    return false;
  }

 private:
  std::string name_;
};

// Builds the client configuration, shared by the producer handle and every consumer. With TLS
// and a server name, `name_check` verifies the name and must outlive the handles.
Result<std::unique_ptr<RdKafka::Conf>> MakeConf(const KafkaConfig& cfg,
                                                ServerNameCheck* name_check) {
  if (cfg.Brokers.empty()) return Fail("kafka地址为空");
  std::string version = "0.10.2.0";
  if (!cfg.Version.empty()) {
    auto v = kafka::ParseKafkaVersion(cfg.Version);
    if (!v) return Fail("解析kafka的version错误:" + v.error().Text());
    version = *v;
  }
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  auto set = [&](const std::string& k, const std::string& v) -> Status {
    if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) return Fail(errstr);
    return Ok();
  };
  Status st = set("bootstrap.servers", Join(cfg.Brokers, ","));
  if (st) st = set("broker.version.fallback", version);
  if (st && cfg.MaxOpenRequests != 0)
    st = set("max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests));
  if (st && !cfg.ClientID.empty()) st = set("client.id", cfg.ClientID);
  // Idle connections closed by the broker are routine, not errors worth a subscription.
  if (st) st = set("log.connection.close", "false");

  const bool sasl = cfg.Sasl.Enabled();
  if (st && sasl) {
    auto mechanism = SaslMechanism(cfg.Sasl);
    if (!mechanism) return Fail("创建kafka客户端错误:" + mechanism.error().Text());
    st = set("sasl.mechanisms", *mechanism);
    if (st) st = set("sasl.username", cfg.Sasl.Username);
    if (st) st = set("sasl.password", cfg.Sasl.Password);
  }
  if (st && (sasl || cfg.Tls.Enable)) {
    st = set("security.protocol", cfg.Tls.Enable ? (sasl ? "sasl_ssl" : "ssl") : "sasl_plaintext");
  }
  if (st && cfg.Tls.Enable) {
    if (auto files = tls::CheckFiles(cfg.Tls); !files)
      return Fail("创建kafka客户端错误:mq.kafka.tls: " + files.error().Text());
    // Without a CA file librdkafka trusts the system's store.
    if (!cfg.Tls.CaFile.empty()) st = set("ssl.ca.location", cfg.Tls.CaFile);
    if (st && !cfg.Tls.CertFile.empty()) st = set("ssl.certificate.location", cfg.Tls.CertFile);
    if (st && !cfg.Tls.KeyFile.empty()) st = set("ssl.key.location", cfg.Tls.KeyFile);
    if (st && !cfg.Tls.KeyPassword.empty()) st = set("ssl.key.password", cfg.Tls.KeyPassword);
    if (st && cfg.Tls.InsecureSkipVerify) {
      st = set("enable.ssl.certificate.verification", "false");
      if (st) st = set("ssl.endpoint.identification.algorithm", "none");
    } else if (st && !cfg.Tls.ServerName.empty() && name_check) {
      st = set("ssl.endpoint.identification.algorithm", "none");
      if (st && conf->set("ssl_cert_verify_cb", name_check, errstr) != RdKafka::Conf::CONF_OK)
        st = Fail(errstr);
    } else if (st) {
      st = set("ssl.endpoint.identification.algorithm", "https");
    }
  }
  if (!st) return Fail("创建kafka客户端错误:" + st.error().Text());
  return conf;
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
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  RdKafka::ErrorCode err GUARDED_BY(mu) = RdKafka::ERR_NO_ERROR;
  std::string errstr GUARDED_BY(mu);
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
      MutexLock lock(p.mu);
      p.err = m.err();
      p.errstr = m.errstr();
      p.done = true;
    }
    p.cv.Signal();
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
  Mutex topics_mu;
  std::map<std::string, TopicEntry> topics GUARDED_BY(topics_mu);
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

  Mutex mu;
  CondVar cv;
  std::optional<Error> chan GUARDED_BY(mu);       // the first error of the subscription
  bool chan_closed GUARDED_BY(mu) = false;        // the supervisor has stopped listening
  std::deque<Error> group_errors GUARDED_BY(mu);  // errors reported by the consumer group
  std::atomic<bool> failed{false};                // ended by a group error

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
      MutexLock lock(mu);
      if (chan || chan_closed) return false;
      chan = e;
    }
    cv.SignalAll();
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
  explicit KafkaClient(const KafkaConfig& cfg) : config_(cfg), name_check_(cfg.Tls.ServerName) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    life_ = ctx;
    life_cancel_ = cancel;
    // An outage is logged once when it begins and once when messages are delivered again; the
    // library's repeated reconnect errors in between go to the debug log.
    client_events_.on_error = [this](const Error& e) {
      {
        MutexLock lock(err_mu_);
        last_error_ = e.Text();
      }
      if (!outage_.exchange(true)) {
        log::Errorf("kafka: broker connection failed: {}", e.Text());
      } else {
        log::Debugf("kafka: {}", e.Text());
      }
    };
    delivery_.on_report = [this](bool delivered) {
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      (delivered ? delivered_ : failed_).fetch_add(1, std::memory_order_relaxed);
      if (delivered && outage_.exchange(false)) log::Infof("kafka: messages delivered again");
    };
  }
  ~KafkaClient() override { Close(); }

  // Connects the client: like any client, it is connected once a broker answered a metadata
  // request. Runs before the client is shared.
  Status getClient() {
    if (config_.Tls.Enable) {
      for (const auto& w : config_.Tls.StartWarnings("mq.kafka.tls")) log::Warnf("{}", w);
    }
    if (config_.Sasl.Enabled() && !config_.Tls.Enable) {
      log::Warnf(
          "mq.kafka.sasl is set without mq.kafka.tls: the connection to the brokers is not "
          "encrypted{}",
          SaslMechanism(config_.Sasl).value_or("") == "PLAIN"
              ? ", and the PLAIN mechanism sends the password in clear"
              : "");
    }
    auto conf = MakeConf(config_, &name_check_);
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
    RdKafka::Metadata* md = nullptr;
    const RdKafka::ErrorCode err = handle->metadata(false, nullptr, &md, 10000);
    delete md;
    if (err != RdKafka::ERR_NO_ERROR) {
      // The library's code says little ("Local: Broker transport failure"); the broker's last
      // error says what went wrong (a TLS handshake, SASL authentication). It waits in the
      // handle's queue until served.
      handle->poll(100);
      std::string detail;
      {
        MutexLock lock(err_mu_);
        detail = last_error_;
      }
      const std::string code = RdKafka::err2str(err);
      if (detail.starts_with(code + ": ")) detail.erase(0, code.size() + 2);
      return Fail("创建kafka客户端错误:" + code + (detail.empty() ? "" : " (" + detail + ")"));
    }
    {
      WriterLock hl(handle_mu_);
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
    auto pending = std::make_shared<Pending>();
    {
      ReaderLock hl(handle_mu_);
      auto producer = getProducer();
      if (!producer) return Fail(producer.error());
      auto t = TopicFor(**producer, topic[0]);
      if (!t) return Fail(t.error());
      const int32_t partition =
          config_.Partition ? *config_.Partition : RdKafka::Topic::PARTITION_UA;
      auto ref = std::make_unique<PendingRef>(pending);
      in_flight_.fetch_add(1, std::memory_order_relaxed);
      const RdKafka::ErrorCode err = client_->produce(
          *t, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(payload.data()),
          payload.size(), key.data(), key.size(), ref.get());
      if (err != RdKafka::ERR_NO_ERROR) {
        in_flight_.fetch_sub(1, std::memory_order_relaxed);
        return Fail("发送消息错误:" + RdKafka::err2str(err));
      }
      (void)ref.release();  // the delivery report owns it now
    }
    // The caller's deadline bounds the wait; the library's own message timeout bounds the
    // message, so a send given up here is still reported (and dropped) by the library later.
    const auto deadline = ctx.Deadline();
    MutexLock lock(pending->mu);
    while (!pending->done) {
      if (!deadline) {
        pending->cv.Wait(lock);
      } else if (!pending->cv.WaitUntil(lock, *deadline) && !pending->done) {
        return Fail("发送消息错误:context deadline exceeded");
      }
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
    bool closed = false;
    {
      MutexLock lock(mu_);
      closed = closed_;
      if (!closed) subs_.push_back(std::move(sub));
    }
    if (closed) {
      s->cancel();
      JoinSubscription(sub);
      return Fail("客户端为空");
    }
    s->supervisor = std::jthread([this, s] { Supervise(*s); });
    return Ok();
  }

  Status UnSubscription(const Context&, const Topic& topic) override {
    if (topic.empty()) return Fail("topic为空");
    // A subscription ends with the context given to Consume, or on an error.
    return Ok();
  }

  // The clean function: what is in flight gets up to ten seconds to be delivered.
  void Close() {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
    (void)Shutdown(ctx, /*log_flush_error=*/true);
    cancel();
  }

  DrainReport Drain(const Context& ctx) { return Shutdown(ctx, /*log_flush_error=*/false); }

 private:
  // Ends the subscriptions, delivers what is in flight until ctx ends, fails what is left (so
  // that no publisher waits for a report that will never come) and closes the client. Once.
  DrainReport Shutdown(const Context& ctx, bool log_flush_error) {
    DrainReport r;
    {
      MutexLock lock(mu_);
      if (closed_) return r;
      closed_ = true;
    }
    const auto started = Clock::now();
    RdKafka::Producer* handle = nullptr;
    {
      ReaderLock hl(handle_mu_);
      handle = client_.get();
    }
    // A client that never connected has nothing to close and was never handed out.
    if (handle) log::Infof("关闭kafka客户端");
    life_cancel_();
    std::list<std::unique_ptr<Subscription>> subs;
    {
      MutexLock lock(mu_);
      subs.swap(subs_);
    }
    for (auto& s : subs) s->cancel();
    for (auto& s : subs) JoinSubscription(s);

    if (handle) {
      r.held = in_flight_.load();
      const uint64_t delivered_before = delivered_.load();
      const uint64_t failed_before = failed_.load();
      bool flushed = true;
      while (in_flight_.load() > 0) {
        if (ctx.Done()) {
          flushed = false;
          break;
        }
        auto slice = std::chrono::milliseconds(100);
        if (auto d = ctx.Deadline()) {
          slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()),
                             std::chrono::milliseconds(0), slice);
        }
        handle->flush(static_cast<int>(slice.count()));
      }
      if (!flushed) {
        const auto d = ctx.Deadline();
        r.interrupted = !(d && Clock::now() >= *d);
        if (log_flush_error)
          log::Errorf("关闭kafka客户端错误:{}", RdKafka::err2str(RdKafka::ERR__TIMED_OUT));
      }
      handle->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      // The purged messages come back as failed reports; wait for them so the count is whole.
      for (int i = 0; i < 40 && in_flight_.load() > 0; ++i) handle->poll(25);
      r.delivered = delivered_.load() - delivered_before;
      r.dropped = failed_.load() - failed_before;
    }
    std::unique_ptr<SyncProducer> producer;
    {
      MutexLock lock(mu_);
      producer = std::move(producer_);
    }
    WriterLock hl(handle_mu_);  // waits for publishes still in progress
    if (producer) {
      producer->poller.request_stop();
      producer->poller.join();  // only serves delivery reports: never the closing thread
      MutexLock lock(producer->topics_mu);
      producer->topics.clear();
    }
    client_.reset();
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return r;
  }

  // The producer on the existing client, made on first use.
  Result<SyncProducer*> getProducer() REQUIRES_SHARED(handle_mu_) EXCLUDES(mu_) {
    if (!client_) return Fail("客户端为空");
    MutexLock lock(mu_);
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

  Result<RdKafka::Topic*> TopicFor(SyncProducer& p, const std::string& name)
      REQUIRES_SHARED(handle_mu_) {
    MutexLock lock(p.topics_mu);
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
    auto conf = MakeConf(config_, &name_check_);
    if (!conf) return Fail("创建消费者错误:" + conf.error().Text());
    std::unique_ptr<RdKafka::Conf> c = std::move(*conf);
    std::string errstr;
    s.events.on_error = [&s](const Error& e) {
      {
        MutexLock lock(s.mu);
        s.group_errors.push_back(e);
      }
      s.cv.SignalAll();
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
    std::optional<Error> e;
    {
      MutexLock lock(s.mu);
      while (!s.ctx.Done() && s.group_errors.empty())
        s.cv.WaitFor(lock, std::chrono::milliseconds(100));
      if (!s.group_errors.empty()) e = s.group_errors.front();
    }
    if (e) {
      log::Errorf("订阅数据,收到错误,topic:{},错误:{}", s.topicString, e->Text());
      s.failed = true;
      s.cancel();
      s.SendErr(*e);
      return;
    }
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
    std::optional<Error> e;
    {
      MutexLock lock(s.mu);
      while (!s.ctx.Done() && !s.chan) s.cv.WaitFor(lock, std::chrono::milliseconds(100));
      s.chan_closed = true;
      e = s.chan;
    }
    if (e) {
      log::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", ListText(s.topic), e->Text());
    } else {
      log::Infof("订阅数据,发起停止,topic:{}", ListText(s.topic));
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

  void ReapFinished() EXCLUDES(mu_) {
    std::list<std::unique_ptr<Subscription>> done;
    {
      MutexLock lock(mu_);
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
  ServerNameCheck name_check_;  // outlives the handles that call it
  Context life_;
  Context::CancelFunc life_cancel_;
  CallbackList callbacks_;
  std::atomic<bool> outage_{false};
  // Messages produced and not yet reported, and the reports so far: what a stop's drain counts.
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
  Mutex err_mu_;
  std::string last_error_ GUARDED_BY(err_mu_);  // the broker connection's last error
  DeliveryReport delivery_;    // outlives the handle that calls it
  EventBridge client_events_;  // likewise
  // Lock order: handle_mu_ before mu_, never the other way.
  SharedMutex handle_mu_;
  Mutex mu_ ACQUIRED_AFTER(handle_mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<SyncProducer> producer_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Subscription>> subs_ GUARDED_BY(mu_);
  std::unique_ptr<RdKafka::Producer> client_ GUARDED_BY(handle_mu_);
};

}  // namespace

namespace kafka {

Result<std::map<std::string, std::string>> ClientProperties(const KafkaConfig& cfg) {
  ServerNameCheck check(cfg.Tls.ServerName);
  auto conf = MakeConf(cfg, &check);
  if (!conf) return Fail(conf.error());
  std::unique_ptr<std::list<std::string>> dump((*conf)->dump());
  std::map<std::string, std::string> out;
  for (auto it = dump->begin(); it != dump->end(); ++it) {
    const std::string& name = *it;
    if (++it == dump->end()) break;
    out[name] = *it;
  }
  return out;
}

}  // namespace kafka

Result<Connection> NewKafkaClient(const KafkaConfig& cfg) {
  auto client = std::make_shared<KafkaClient>(cfg);
  if (auto st = client->getClient(); !st) return Fail(st.error());
  // Publishes are synchronous: a publisher never waits for queue room, so the stop has nothing
  // to hurry along.
  return Connection{client, [client] { client->Close(); },
                    [client](const Context& ctx) { return client->Drain(ctx); }, nullptr};
}

}  // namespace tsd::mq
