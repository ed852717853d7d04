// MQTT transport on libmosquitto.
//
// QoS 0 and a clean session in both directions: the broker keeps no state for us and nothing is
// redelivered. Publish copies the message into the library's send queue and returns; one network
// thread of ours drives the library (socket reads and writes, keep-alive, reconnects), so a
// hundred publishing connections never wait for each other's socket writes.
//
// Memory stays bounded whatever the broker does:
//  - while connected, at most MaxQueuedBytes of messages wait in the library's queue; a publisher
//    that finds it full waits for room (the back-pressure that slows reading from devices) until
//    the write time-out or its context's deadline;
//  - while disconnected, publishes succeed and their messages wait in an offline buffer of
//    OfflineBufferBytes (oldest dropped first when full; 0 drops everything, as QoS 0 allows).
//    Messages the library had queued but not written when the connection went are put back in
//    front of it. Once connected again the buffer is sent in order before any newer message; how
//    many messages an outage cost is logged once, when it ends.
//
// The network thread is ours rather than the library's own (mosquitto_loop_start), because that
// one ends for good on some failures (an MQTT 5 broker refusing a reconnect, for one), reconnects
// with a blocking dial that no time-out or close can cut short, and waits with select(), which
// cannot watch a socket numbered 1024 or above - normal in a driver with a thousand device
// connections. Ours waits with poll() and lets the library do all the protocol work
// (mosquitto_loop_read / _write / _misc).
//
// After a loss the client reconnects by itself, the back-off doubling from one second up to
// MaxReconnectInterval; each (re)connection runs the registered Connect callbacks, which is where
// subscriptions are made again. Connect and Lost callbacks run in order on a thread of ours.
//
// TLS (off by default) runs on an OpenSSL context of ours handed to the library, so that the name
// verified, the trust store and an encrypted client key follow the settings (tls_context.h).
//
// Closing: the clean function gives what is queued a short moment (kCloseGrace); the stop's drain
// keeps the network thread going - reconnecting if it must - until everything accepted is written
// or the drain's time is up, and says how many messages it delivered and dropped.
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/thread_annotations.h"
#include "log/log.h"
#include "mq/callbacks.h"
#include "mq/executor.h"
#include "mq/mq.h"
#include "mq/tls_context.h"

namespace tsd::mq {
// libmosquitto makes a socket pair when a client is made (and again when it connects, depending on
// the version), for its own select() loop (mosquitto_loop) to be woken when a message is queued,
// and from then on writes one byte into it for every message queued. We never run that loop (see
// the network thread below) and nobody reads the pair: after its first few hundred messages each
// of those writes is a system call that fails, one per published message on the publishing
// thread. The library goes on without the pair when it cannot make one, so it is refused to the
// library while this file makes or connects its client (NoLibrarySocketPair), and only then, on
// that thread; every other caller in the process gets the system's own.
namespace {
thread_local bool t_refuse_socketpair = false;

class NoLibrarySocketPair {
 public:
  NoLibrarySocketPair() { t_refuse_socketpair = true; }
  ~NoLibrarySocketPair() { t_refuse_socketpair = false; }
  NoLibrarySocketPair(const NoLibrarySocketPair&) = delete;
  NoLibrarySocketPair& operator=(const NoLibrarySocketPair&) = delete;
};
}  // namespace
}  // namespace tsd::mq

extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  if (tsd::mq::t_refuse_socketpair) {
    errno = EMFILE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, fds));
}

namespace tsd::mq {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Published messages wait this long for their write when the transport is closed.
constexpr auto kCloseGrace = milliseconds(250);
constexpr auto kFirstRetry = seconds(1);
// The network thread looks at its timers at least this often.
constexpr int kPollMillis = 1000;
// Packets read in one go before the thread looks at its other work.
constexpr int kReadBurst = 64;
// Backlog messages handed to the library under one hold of the publishing lock.
constexpr int kPumpBatch = 256;
// The largest payload MQTT can carry.
constexpr size_t kMaxPayload = 268435455;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Text of a library result. Results that stand for a system error carry the system's reason,
// which the library's own table cannot know.
std::string LibError(int rc, int err) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return std::error_code(err, std::system_category()).message();
    case MOSQ_ERR_EAI:
      return fmt::format("host name lookup failed: {}", gai_strerror(err));
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker within the keep-alive time";
    default:
      return mosquitto_strerror(rc);
  }
}

// MQTT topic-filter matching, used to route a received message to the handlers whose
// subscription it belongs to: "+" one level, "#" this level and everything below.
bool FilterMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not reach the broker's own "$" topics.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#'))
    return false;
  const std::vector<std::string> f = Split(filter, "/");
  const std::vector<std::string> t = Split(topic, "/");
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

// A message accepted from a publisher and not yet written to the broker.
struct Outgoing {
  std::string topic;
  std::string payload;
  int mid = 0;  // the library's id once handed to it
  size_t cost() const { return topic.size() + payload.size(); }
};

// The reason in a line the library logs for an OpenSSL error ("OpenSSL Error[0]: error:0A000086:
// SSL routines::certificate verify failed"): the text after the last colon.
std::string OpenSslReason(std::string_view line) {
  if (!line.starts_with("OpenSSL Error")) return {};
  const auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return {};
  return std::string(TrimSpace(line.substr(colon + 1)));
}

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(const MQTTConfig& cfg)
      : cfg_(cfg),
        max_queued_(std::max<uint64_t>(cfg.MaxQueuedBytes, 1)),
        offline_limit_(cfg.OfflineBufferBytes),
        write_timeout_(seconds(std::max<uint64_t>(cfg.WriteTimeout, 1))),
        max_retry_(seconds(std::max<uint64_t>(cfg.MaxReconnectInterval, 1))) {}

  ~MQTTClient() override {
    Close();
    if (mosq_) mosquitto_destroy(mosq_);
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Connects once; the first connect is not retried, its failure is the constructor's error.
  Status Start() {
    if (cfg_.Port < 1 || cfg_.Port > 65535)
      return Fail(fmt::format("MQTT port {} out of range", cfg_.Port));
    if (cfg_.ProtocolVersion < MQTT_PROTOCOL_V31 || cfg_.ProtocolVersion > MQTT_PROTOCOL_V5) {
      return Fail(fmt::format("MQTT protocol version {} is not supported (3, 4 or 5)",
                              cfg_.ProtocolVersion));
    }
    // The library refuses keep-alive intervals below five seconds.
    keepalive_ = static_cast<int>(std::min<uint64_t>(cfg_.KeepAlive, 65535));
    if (keepalive_ > 0 && keepalive_ < 5) {
      log::Warnf("MQTT keepAlive {}s raised to 5s, the shortest the client library supports",
                 keepalive_);
      keepalive_ = 5;
    }
    InitLibrary();
    if (cfg_.Tls.Enable) {
      for (const auto& w : cfg_.Tls.StartWarnings("mq.mqtt.tls")) log::Warnf("{}", w);
      ssl_ctx_ = SSL_CTX_new(TLS_client_method());
      if (!ssl_ctx_) return Fail("MQTT TLS: " + tls::TakeOpenSslErrors());
      if (auto st = tls::Configure(ssl_ctx_, cfg_.Tls, cfg_.Host); !st)
        return FailWrap("MQTT TLS", st.error());
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Fail("MQTT: " + LibError(MOSQ_ERR_ERRNO, errno));
    // No client id: the broker assigns one (the library makes one up for 3.1, which needs it).
    {
      const NoLibrarySocketPair noPair;
      mosq_ = mosquitto_new(nullptr, true, this);
    }
    if (!mosq_) return Fail("MQTT: " + LibError(MOSQ_ERR_ERRNO, errno));
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         static_cast<int>(cfg_.ProtocolVersion));
    // QoS 0 publishes get no answer from the broker, so with Nagle's algorithm on, a small
    // message could wait for the broker's delayed ACK (tens of ms). The network thread batches
    // the writes of one round itself (see Serve).
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (ssl_ctx_) {
      // The context is used as prepared: trust, client certificate and the name to verify are
      // ours (the library would verify only the host dialled, and could not decrypt a key
      // without asking on a terminal). The library takes a reference of its own.
      if (int rc = mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ssl_ctx_); rc)
        return Fail("MQTT TLS: " + LibError(rc, errno));
      mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    // MQTT 3.1.1 forbids a password without a user name: a broker drops such a CONNECT, which
    // would leave the driver unable to start over a half-filled setting.
    if (!cfg_.Username.empty()) {
      const char* pw = cfg_.Password.empty() ? nullptr : cfg_.Password.c_str();
      if (int rc = mosquitto_username_pw_set(mosq_, cfg_.Username.c_str(), pw); rc)
        return Fail("MQTT user name: " + LibError(rc, errno));
    }
    mosquitto_connect_callback_set(mosq_, &MQTTClient::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MQTTClient::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &MQTTClient::OnPublish);
    mosquitto_message_callback_set(mosq_, &MQTTClient::OnMessage);
    mosquitto_subscribe_callback_set(mosq_, &MQTTClient::OnSubscribe);
    mosquitto_unsubscribe_callback_set(mosq_, &MQTTClient::OnUnsubscribe);

    net_ = std::thread([this] { NetworkLoop(); });
    std::optional<std::string> failed;
    {
      MutexLock lock(first_mu_);
      while (!first_done_) first_cv_.Wait(lock);
      failed = first_error_;
    }
    if (failed) {
      net_.join();  // it has ended by itself
      return Fail(*failed);
    }
    return Ok();
  }

  // The transport's clean function: what publishers were told is sent gets a short moment to be
  // written; what is left is counted in the log.
  void Close() {
    auto [ctx, cancel] = Context::Background().WithTimeout(kCloseGrace);
    const DrainReport r = Shutdown(ctx);
    cancel();
    if (r.dropped > 0) {
      log::Warnf("MQTT closed: {} messages not written to the broker within {}ms were dropped",
                 r.dropped, kCloseGrace.count());
    }
  }

  // The stop's clean function: everything accepted is written unless ctx ends first.
  DrainReport Drain(const Context& ctx) { return Shutdown(ctx); }

  void Stopping() {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.SignalAll();  // waiting publishers look again
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { callbacks_.Add(std::move(cb)); }

  Status Publish(const Context& ctx, const Topic& topic, std::string_view payload) override {
    Outgoing m{Join(topic, "/"), std::string(payload)};
    if (auto st = CheckPublish(m); !st) return st;
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (auto st = EnqueueLocked(ctx, lock, std::move(m), &wake); !st) return st;
    }
    if (!PublishBatch::Defer(this, &MQTTClient::WakeThunk, wake) && wake) Wake();
    return Ok();
  }

  Status Consume(const Context& ctx, const Topic& topic, int splitN, Handler handler) override {
    const std::string filter = Join(topic, "/");
    {
      MutexLock lock(handlers_mu_);
      handlers_[filter] = Route{splitN, std::move(handler)};
    }
    auto st = Request(ctx, "subscribe to " + filter,
                      [&](int* mid) { return mosquitto_subscribe(mosq_, mid, filter.c_str(), 0); });
    if (!st) {
      MutexLock lock(handlers_mu_);
      handlers_.erase(filter);
    }
    return st;
  }

  Status UnSubscription(const Context& ctx, const Topic& topic) override {
    const std::string filter = Join(topic, "/");
    auto st = Request(ctx, "unsubscribe from " + filter,
                      [&](int* mid) { return mosquitto_unsubscribe(mosq_, mid, filter.c_str()); });
    if (!st) return st;
    MutexLock lock(handlers_mu_);
    handlers_.erase(filter);
    return Ok();
  }

 private:
  struct Route {
    int splitN = -1;
    Handler handler;
  };
  // A SUBSCRIBE or UNSUBSCRIBE waiting for the broker's answer.
  struct Ack {
    bool done = false;
    std::string error;  // empty when granted
  };

  static MQTTClient& Self(void* obj) { return *static_cast<MQTTClient*>(obj); }

  Status CheckPublish(const Outgoing& m) const {
    if (m.topic.empty()) return Fail("MQTT publish: empty topic");
    if (m.topic.size() > 65535 ||
        mosquitto_validate_utf8(m.topic.data(), static_cast<int>(m.topic.size())) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_pub_topic_check2(m.topic.data(), m.topic.size()) != MOSQ_ERR_SUCCESS) {
      return Fail(fmt::format("MQTT publish: invalid topic {}", m.topic));
    }
    if (m.payload.size() > kMaxPayload) {
      return Fail(fmt::format("MQTT publish to {}: payload of {} bytes too large", m.topic,
                              m.payload.size()));
    }
    return Ok();
  }

  // Takes the message into the send queue or the backlog, waiting for room while the queue is
  // full. `*wake` tells the caller to wake the network thread once the lock is released.
  Status EnqueueLocked(const Context& ctx, MutexLock& lock, Outgoing m, bool* wake) REQUIRES(mu_) {
    const size_t cost = m.cost();
    std::optional<Clock::time_point> give_up;
    for (;;) {
      if (closing_) return Fail("MQTT client closed");
      if (!connected_) {
        KeepOfflineLocked(std::move(m));
        return Ok();
      }
      // Behind an outage's backlog a message queues after it rather than stall its device, as
      // long as the backlog is within the offline buffer's size.
      if (!pending_.empty() && pending_bytes_ + cost <= offline_limit_) {
        pending_bytes_ += cost;
        pending_.push_back(std::move(m));
        return Ok();
      }
      // A message larger than the whole queue goes alone.
      if (pending_.empty() && (inflight_.empty() || inflight_bytes_ + cost <= max_queued_)) {
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(),
                                         static_cast<int>(m.payload.size()), m.payload.data(), 0,
                                         false);
        if (rc == MOSQ_ERR_NO_CONN) {
          // The connection has just gone and the network thread is about to say so.
          pending_bytes_ += cost;
          pending_.push_back(std::move(m));
          return Ok();
        }
        if (rc != MOSQ_ERR_SUCCESS) {
          return Fail(fmt::format("MQTT publish to {}: {}", m.topic, LibError(rc, errno)));
        }
        m.mid = mid;
        inflight_bytes_ += cost;
        inflight_.push_back(std::move(m));
        unwritten_.store(inflight_.size(), std::memory_order_relaxed);
        *wake = sleeping_.exchange(false);
        return Ok();
      }
      // The queue is full. Once the process stops, the message waits behind it in the backlog
      // instead of holding its device up: the network thread hands it over as the queue drains,
      // and the stop's drain sends it.
      if (stopping_ && pending_bytes_ + cost <= offline_limit_) {
        pending_bytes_ += cost;
        pending_.push_back(std::move(m));
        return Ok();
      }
      const auto now = Clock::now();
      if (!give_up) give_up = now + write_timeout_;
      if (auto err = ctx.Err()) return FailWrap("MQTT send queue full", *err);
      if (now >= *give_up) {
        return Fail(fmt::format("MQTT send queue full: {} bytes not written to the broker for {}s",
                                inflight_bytes_ + pending_bytes_, write_timeout_.count()));
      }
      // Cancellation is not signalled to us, so look at the context now and then.
      auto until = std::min(*give_up, now + milliseconds(50));
      if (auto d = ctx.Deadline()) until = std::min(until, *d);
      // A wake-up this thread put off to the end of its publish burst must not be what the
      // network thread is still waiting for while we wait for it to make room.
      Wake();
      ++waiters_;
      cv_.WaitUntil(lock, until);
      --waiters_;
    }
  }

  // Ends the transport: stops taking messages, lets the network thread write what it holds
  // (reconnecting if it has to) until it is all written or ctx ends, then disconnects. Runs once;
  // a second call reports nothing.
  DrainReport Shutdown(const Context& ctx) {
    DrainReport r;
    if (close_started_.exchange(true)) return r;
    const auto started = Clock::now();
    uint64_t written_before = 0;
    bool drained = false;
    {
      MutexLock lock(mu_);
      closing_ = true;
      cv_.SignalAll();  // waiting publishers and subscribers give up
      r.held = inflight_.size() + pending_.size();
      written_before = written_total_;
      while (!inflight_.empty() || !pending_.empty()) {
        if (ctx.Done()) break;
        auto until = Clock::now() + milliseconds(50);
        if (auto d = ctx.Deadline()) until = std::min(until, *d);
        cv_.WaitUntil(lock, until);
      }
      drained = inflight_.empty() && pending_.empty();
    }
    if (!drained) {
      const auto d = ctx.Deadline();
      r.interrupted = ctx.Done() && !(d && Clock::now() >= *d);
    }
    if (net_.joinable()) {
      {
        MutexLock lock(attempt_mu_);
        // With everything written the DISCONNECT goes out after it; otherwise the time is up.
        stop_deadline_ = Clock::now() + (drained ? kCloseGrace : Clock::duration::zero());
        stop_.store(true);
        if (mosq_) mosquitto_disconnect(mosq_);
      }
      attempt_cv_.SignalAll();
      Wake();
      net_.join();
    }
    uint64_t outage_dropped = 0;
    {
      MutexLock lock(mu_);
      ApplyWrittenLocked();  // what the network thread's last round wrote
      r.delivered = written_total_ - written_before;
      r.dropped = r.held > r.delivered ? r.held - r.delivered : 0;
      inflight_.clear();
      unwritten_.store(0, std::memory_order_relaxed);
      pending_.clear();
      inflight_bytes_ = pending_bytes_ = 0;
      outage_dropped = std::exchange(outage_dropped_, 0);
      connected_ = false;
      cv_.SignalAll();
    }
    if (outage_dropped > 0) LogOutageDrops(outage_dropped);
    events_.Stop();
    messages_.Stop();
    r.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    return r;
  }

  // Sends a SUBSCRIBE or UNSUBSCRIBE and waits for the broker's answer, the connection's loss,
  // the transport's close, the context's deadline or the write time-out, whichever comes first.
  template <typename Send>
  Status Request(const Context& ctx, const std::string& what, Send send) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closing_) return Fail("MQTT client closed");
    // Queued while disconnected, the request would be discarded unanswered by the reconnect.
    if (!connected_) return Fail(fmt::format("MQTT {}: {}", what, LibError(MOSQ_ERR_NO_CONN, 0)));
    int mid = 0;
    // Sent under our lock so that the answer cannot arrive before we wait for it.
    if (int rc = send(&mid); rc != MOSQ_ERR_SUCCESS)
      return Fail(fmt::format("MQTT {}: {}", what, LibError(rc, errno)));
    Wake();
    acks_[mid];
    const auto give_up = Clock::now() + write_timeout_;
    Status st = Ok();
    for (;;) {
      const Ack& ack = acks_[mid];
      if (ack.done) {
        if (!ack.error.empty()) st = Fail(fmt::format("MQTT {}: {}", what, ack.error));
        break;
      }
      if (closing_) {
        st = Fail("MQTT client closed");
        break;
      }
      if (auto err = ctx.Err()) {
        st = FailWrap("MQTT " + what, *err);
        break;
      }
      const auto now = Clock::now();
      if (now >= give_up) {
        st = Fail(fmt::format("MQTT {}: no answer from the broker within {}s", what,
                              write_timeout_.count()));
        break;
      }
      auto until = std::min(give_up, now + milliseconds(50));
      if (auto d = ctx.Deadline()) until = std::min(until, *d);
      cv_.WaitUntil(lock, until);
    }
    acks_.erase(mid);
    return st;
  }

  static void SetCork(int sock, bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  static void WakeThunk(void* self) { static_cast<MQTTClient*>(self)->Wake(); }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void KeepOfflineLocked(Outgoing m) REQUIRES(mu_) {
    if (offline_limit_ == 0) {
      ++outage_dropped_;
      return;
    }
    pending_bytes_ += m.cost();
    pending_.push_back(std::move(m));
    TrimOfflineLocked();
  }

  // Oldest first; the newest message stays even when it alone is over the limit.
  void TrimOfflineLocked() REQUIRES(mu_) {
    while (!pending_.empty() && (offline_limit_ == 0 || (pending_bytes_ > offline_limit_ &&
                                                         pending_.size() > 1))) {
      pending_bytes_ -= pending_.front().cost();
      pending_.pop_front();
      ++outage_dropped_;
    }
  }

  // Hands the backlog to the library, in order, as far as the queue limit allows; a batch at a
  // time, since publishers wait for our lock meanwhile (each write makes room for the next).
  void PumpLocked() REQUIRES(mu_) {
    for (int n = 0; n < kPumpBatch && connected_ && !pending_.empty(); ++n) {
      Outgoing& m = pending_.front();
      const size_t cost = m.cost();
      if (!inflight_.empty() && inflight_bytes_ + cost > max_queued_) break;
      int mid = 0;
      const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(),
                                       static_cast<int>(m.payload.size()), m.payload.data(), 0,
                                       false);
      if (rc == MOSQ_ERR_NO_CONN) break;  // the loss is being reported
      pending_bytes_ -= cost;
      if (rc != MOSQ_ERR_SUCCESS) {
        log::Errorf("MQTT publish to {} dropped: {}", m.topic, LibError(rc, errno));
        pending_.pop_front();
        continue;
      }
      m.mid = mid;
      inflight_bytes_ += cost;
      inflight_.push_back(std::move(m));
      unwritten_.store(inflight_.size(), std::memory_order_relaxed);
      pending_.pop_front();
    }
  }

  static void LogOutageDrops(uint64_t n) {
    log::Warnf("MQTT: {} messages published while the broker was unreachable were dropped", n);
  }

  // --- Library callbacks; all run on the network thread. ---

  static void OnConnect(mosquitto*, void* obj, int rc) { Self(obj).Connected(rc); }
  static void OnDisconnect(mosquitto*, void* obj, int rc) { Self(obj).Disconnected(rc, errno); }
  // Noted here and settled after the write round (FlushWritten), so that the network thread
  // takes the publishing lock once per round rather than once per message.
  static void OnPublish(mosquitto*, void* obj, int mid) { Self(obj).written_.push_back(mid); }
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    MQTTClient& self = Self(obj);
    std::string topic(msg->topic ? msg->topic : "");
    std::string payload;
    if (msg->payload && msg->payloadlen > 0)
      payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    self.messages_.Post([&self, topic = std::move(topic), payload = std::move(payload)] {
      self.Dispatch(topic, payload);
    });
  }
  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    // 0x80 refuses a subscription in 3.1.1; MQTT 5 reason codes from 0x80 up are failures.
    std::string error;
    if (count < 1 || granted[0] >= 0x80) {
      error = count < 1 ? std::string("refused by the broker")
                        : fmt::format("refused by the broker ({})", mosquitto_reason_string(
                                                                        granted[0]));
    }
    Self(obj).Answered(mid, std::move(error));
  }
  static void OnUnsubscribe(mosquitto*, void* obj, int mid) { Self(obj).Answered(mid, {}); }
  // Installed with TLS while a connection is being made: the library reports OpenSSL's errors
  // nowhere else. Not while connected, where the library would format a debug line for every
  // message it sends.
  static void OnLog(mosquitto*, void* obj, int level, const char* line) {
    if (level != MOSQ_LOG_ERR || !line) return;
    if (std::string reason = OpenSslReason(line); !reason.empty()) {
      Self(obj).attempt_tls_error_ = std::move(reason);
    }
  }

  void Connected(int rc) EXCLUDES(mu_) {
    if (rc != 0) {
      attempt_error_ = cfg_.ProtocolVersion == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc)
                                                                : mosquitto_connack_string(rc);
      return;
    }
    attempt_ok_ = true;
    uint64_t dropped = 0;
    {
      MutexLock lock(mu_);
      connected_ = true;
      dropped = std::exchange(outage_dropped_, 0);
      PumpLocked();
      cv_.SignalAll();
    }
    const bool first = !first_connected_;
    first_connected_ = true;
    events_.Post([this, dropped, first] {
      log::Infof("MQTT 已连接");
      if (dropped > 0) LogOutageDrops(dropped);
      callbacks_.RunConnect(*this);
      if (first) {
        MutexLock lock(first_mu_);
        first_done_ = true;
        first_cv_.SignalAll();
      }
    });
  }

  // Why the attempt failed, in the words an operator needs: a TLS failure names what was
  // refused; a broker that hangs up on a plain CONNECT may be expecting TLS.
  std::string AttemptFailure(int rc, int err) {
    std::string why = attempt_timed_out_ ? TimeoutText() : LibError(rc, err);
    if (ssl_ctx_) {
      if (!attempt_tls_error_.empty()) why = "TLS handshake failed: " + attempt_tls_error_;
      why = tls::TakeFailure(ssl_ctx_, why);
    } else if (attempt_dialled_ && !attempt_timed_out_ &&
               (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_ERRNO ||
                rc == MOSQ_ERR_MALFORMED_PACKET)) {
      why +=
          " (the broker closed the connection before answering CONNECT: does it expect TLS "
          "on this port? see mq.mqtt.tls)";
    }
    return why;
  }

  void Disconnected(int rc, int err) EXCLUDES(mu_) {
    bool was_up = false;
    bool closing = false;
    {
      MutexLock lock(mu_);
      ApplyWrittenLocked();  // those are not to be sent again
      was_up = connected_;
      closing = closing_;
      connected_ = false;
      // Unwritten messages go back in front of the backlog, in their order: the next
      // connection sends them, as nothing of them reached the broker.
      while (!inflight_.empty()) {
        pending_bytes_ += inflight_.back().cost();
        pending_.push_front(std::move(inflight_.back()));
        inflight_.pop_back();
      }
      inflight_bytes_ = 0;
      unwritten_.store(0, std::memory_order_relaxed);
      TrimOfflineLocked();
      for (auto& [mid, ack] : acks_) {
        if (!ack.done) ack = Ack{true, "connection lost"};
      }
      cv_.SignalAll();
    }
    if (!attempt_ok_) {
      if (attempt_error_.empty()) attempt_error_ = AttemptFailure(rc, err);
      return;
    }
    std::string why = attempt_timed_out_ ? TimeoutText() : LibError(rc, err);
    if (was_up && !closing) {
      events_.Post([this, why = std::move(why)] {
        log::Errorf("MQTT Lost错误: {}", why);
        callbacks_.RunLost(*this);
      });
    }
  }

  void ApplyWrittenLocked() REQUIRES(mu_) {
    for (const int mid : written_) {
      // Packets are written in the order they were queued, so this is normally the oldest.
      auto it = inflight_.begin();
      if (it == inflight_.end() || it->mid != mid) {
        it = std::find_if(inflight_.begin(), inflight_.end(),
                          [mid](const Outgoing& m) { return m.mid == mid; });
        if (it == inflight_.end()) continue;
      }
      inflight_bytes_ -= it->cost();
      inflight_.erase(it);
      ++written_total_;
      unwritten_.store(inflight_.size(), std::memory_order_relaxed);
    }
    written_.clear();
  }

  void FlushWritten() EXCLUDES(mu_) {
    if (written_.empty()) return;
    MutexLock lock(mu_);
    ApplyWrittenLocked();
    PumpLocked();
    // Waking every waiter for each written message would keep them all spinning; let the queue
    // (or a backlog at its limit) drain a quarter first.
    const bool room = inflight_.empty() || inflight_bytes_ <= max_queued_ - max_queued_ / 4 ||
                      (!pending_.empty() && pending_bytes_ <= offline_limit_ - offline_limit_ / 4);
    if ((waiters_ > 0 && room) || (closing_ && inflight_.empty())) cv_.SignalAll();
  }

  void Answered(int mid, std::string error) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = acks_.find(mid);
    if (it == acks_.end()) return;
    it->second = Ack{true, std::move(error)};
    cv_.SignalAll();
  }

  void Dispatch(const std::string& topic, const std::string& payload) EXCLUDES(handlers_mu_) {
    std::vector<Route> routes;
    {
      MutexLock lock(handlers_mu_);
      for (const auto& [filter, route] : handlers_) {
        if (FilterMatches(filter, topic)) routes.push_back(route);
      }
    }
    for (const auto& r : routes) r.handler(topic, SplitTopic(topic, "/", r.splitN), payload);
  }

  // --- The network thread. ---

  std::string TimeoutText() const {
    if (attempt_dialled_) {
      return fmt::format("no CONNACK from the broker within {}s", cfg_.ConnectTimeout);
    }
    return fmt::format("TCP connect timed out after {}s", cfg_.ConnectTimeout);
  }

  // The first failed result of an attempt's reads and writes, for when the library says no more.
  void NoteResult(int rc) {
    if (attempt_ok_ || attempt_rc_ != MOSQ_ERR_SUCCESS) return;
    attempt_rc_ = rc;
    attempt_errno_ = errno;
  }

  // Starts one connection attempt; false when it failed at once (no socket).
  bool StartAttempt(bool first) {
    attempt_ok_ = false;
    attempt_rc_ = MOSQ_ERR_SUCCESS;
    attempt_errno_ = 0;
    attempt_timed_out_ = false;
    attempt_dialled_ = false;
    attempt_error_.clear();
    attempt_tls_error_.clear();
    if (ssl_ctx_) {
      tls::ClearNotes(ssl_ctx_);
      if (!log_hooked_) mosquitto_log_callback_set(mosq_, &MQTTClient::OnLog);
      log_hooked_ = true;
    }
    attempt_deadline_.reset();
    if (cfg_.ConnectTimeout > 0)
      attempt_deadline_ = Clock::now() + seconds(cfg_.ConnectTimeout);
    int rc;
    {
      const NoLibrarySocketPair noPair;
      errno = 0;
      rc = first ? mosquitto_connect_async(mosq_, cfg_.Host.c_str(), static_cast<int>(cfg_.Port),
                                           keepalive_)
                 : mosquitto_reconnect_async(mosq_);
    }
    // With TLS the library reports a refused dial as begun; its reason is left in errno.
    attempt_dial_errno_ = errno;
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_CONN_PENDING) return true;
    attempt_error_ = AttemptFailure(rc, errno);
    return false;
  }

  // Serves one connection (or attempt) until its socket is gone or the transport stops.
  // Returns false when told to stop.
  bool Serve() {
    pollfd fds[2] = {{-1, 0, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      const int sock = mosquitto_socket(mosq_);
      if (sock < 0) {
        // Some failures (a TLS handshake refused while writing CONNECT) close the socket
        // without a disconnect callback: their result is all there is to tell.
        if (!attempt_ok_ && attempt_error_.empty() && attempt_rc_ != MOSQ_ERR_SUCCESS)
          attempt_error_ = AttemptFailure(attempt_rc_, attempt_errno_);
        return true;
      }
      const auto now = Clock::now();
      auto until = now + milliseconds(kPollMillis);
      if (stop_) {
        if (now >= stop_deadline_) return false;
        until = std::min(until, stop_deadline_);
      }
      if (!attempt_ok_ && attempt_deadline_) {
        if (now >= *attempt_deadline_) {
          // Shutting the socket down makes the library see the connection end and clean up.
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          attempt_dialled_ = ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
          attempt_timed_out_ = true;
          attempt_deadline_.reset();
          ::shutdown(sock, SHUT_RDWR);
        } else {
          until = std::min(until, *attempt_deadline_);
        }
      }
      sleeping_.store(true);
      fds[0] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)),
                0};
      const auto wait = std::chrono::ceil<milliseconds>(until - now).count();
      const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait, 0)));
      sleeping_.store(false);
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(milliseconds(10));
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
      }
      if (n > 0 && (fds[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) && !attempt_ok_) {
        // The connection is up as far as TCP goes: a failure from here on is the broker's answer.
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
          attempt_dialled_ = true;
      }
      if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        for (int i = 0; i < kReadBurst && mosquitto_socket(mosq_) >= 0; ++i) {
          errno = 0;
          if (const int rc = mosquitto_loop_read(mosq_, 1); rc != MOSQ_ERR_SUCCESS) {
            NoteResult(rc);
            break;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        }
      }
      if (const int s = mosquitto_socket(mosq_); s >= 0 && mosquitto_want_write(mosq_)) {
        // The library writes packet by packet; corked, the messages of one round leave in as
        // few segments as fit, and uncorking sends the rest at once.
        const bool cork = unwritten_.load(std::memory_order_relaxed) > written_.size() + 1;
        if (cork) SetCork(s, true);
        errno = 0;
        if (const int rc = mosquitto_loop_write(mosq_, 1); rc != MOSQ_ERR_SUCCESS) NoteResult(rc);
        if (cork && mosquitto_socket(mosq_) == s) SetCork(s, false);
      }
      FlushWritten();
      if (attempt_ok_ && log_hooked_) {
        mosquitto_log_callback_set(mosq_, nullptr);
        log_hooked_ = false;
      }
      if (!attempt_ok_ && n > 0 && (fds[0].revents & (POLLHUP | POLLERR)) &&
          mosquitto_socket(mosq_) == sock) {
        // The peer hung up on an attempt and the library did not notice (a TLS dial refused
        // before its handshake reads and writes "successfully" on the dead socket): without this
        // the socket would be polled in a busy loop until the connect time-out. The attempt ends
        // here with the socket's own reason; the next attempt closes the socket.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const bool dial_failed =
            ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0;
        if (err == 0 && dial_failed &&
            (attempt_dial_errno_ == ECONNREFUSED || attempt_dial_errno_ == ENETUNREACH ||
             attempt_dial_errno_ == EHOSTUNREACH || attempt_dial_errno_ == ETIMEDOUT))
          err = attempt_dial_errno_;
        if (attempt_error_.empty()) {
          attempt_error_ =
              err != 0 ? LibError(MOSQ_ERR_ERRNO, err) : AttemptFailure(MOSQ_ERR_CONN_LOST, 0);
        }
        return true;
      }
      if (mosquitto_socket(mosq_) >= 0) mosquitto_loop_misc(mosq_);
    }
  }

  void NetworkLoop() {
    Clock::duration delay = kFirstRetry;
    bool first = true;
    std::string last_failure;
    for (;;) {
      bool started;
      {
        MutexLock lock(attempt_mu_);
        if (stop_) return;
        started = StartAttempt(first);
      }
      if (started && !Serve()) return;
      if (first && !attempt_ok_) {
        MutexLock lock(first_mu_);
        first_error_ = fmt::format("MQTT connect to {} failed: {}", cfg_.DNS(),
                                   attempt_error_.empty() ? "connection closed" : attempt_error_);
        first_done_ = true;
        first_cv_.SignalAll();
        return;
      }
      first = false;
      if (attempt_ok_) {
        delay = kFirstRetry;
        last_failure.clear();
      } else if (attempt_error_ != last_failure) {
        // Said once per distinct reason, not at every attempt of a long outage.
        log::Warnf("MQTT reconnect to {} failed: {}; retrying at most every {}s", cfg_.DNS(),
                   attempt_error_, max_retry_.count());
        last_failure = attempt_error_;
      }
      const auto until = Clock::now() + delay;
      MutexLock lock(attempt_mu_);
      while (!stop_ && Clock::now() < until) attempt_cv_.WaitUntil(lock, until);
      if (stop_) return;
      delay = std::min<Clock::duration>(delay * 2, max_retry_);
    }
  }

  const MQTTConfig cfg_;
  const uint64_t max_queued_;
  const uint64_t offline_limit_;
  const seconds write_timeout_;
  const seconds max_retry_;
  int keepalive_ = 60;
  mosquitto* mosq_ = nullptr;
  SSL_CTX* ssl_ctx_ = nullptr;  // ours, prepared at start; the library holds a reference too
  int wake_fd_ = -1;

  // Publishing state. Lock order: mu_ is taken inside the library's callbacks, and the library's
  // own locks inside mu_ (mosquitto_publish); the library never calls back while holding a lock
  // that publishing needs.
  Mutex mu_;
  CondVar cv_;
  bool connected_ GUARDED_BY(mu_) = false;  // CONNACK received and not lost since
  bool closing_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;          // the process stops: full-queue waits end
  std::deque<Outgoing> inflight_ GUARDED_BY(mu_);  // handed to the library, in queue order
  uint64_t inflight_bytes_ GUARDED_BY(mu_) = 0;
  std::deque<Outgoing> pending_ GUARDED_BY(mu_);  // accepted, not yet handed over
  uint64_t pending_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t outage_dropped_ GUARDED_BY(mu_) = 0;
  uint64_t written_total_ GUARDED_BY(mu_) = 0;  // messages written to the broker so far
  int waiters_ GUARDED_BY(mu_) = 0;
  std::map<int, Ack> acks_ GUARDED_BY(mu_);
  std::atomic<bool> sleeping_{false};  // the network thread waits in poll
  std::vector<int> written_;           // network thread only: ids written since the last flush
  std::atomic<size_t> unwritten_{0};   // inflight_.size(), readable without mu_

  // Network thread's own state, unguarded: only that thread touches it (and Start, before the
  // thread exists).
  std::thread net_;
  // Orders a stop against the start of an attempt, so that no attempt begins after the stop.
  Mutex attempt_mu_;
  CondVar attempt_cv_;
  std::atomic<bool> stop_{false};  // set under attempt_mu_, after stop_deadline_
  Clock::time_point stop_deadline_;
  bool attempt_ok_ = false;
  bool attempt_timed_out_ = false;
  bool attempt_dialled_ = false;
  std::string attempt_error_;
  std::string attempt_tls_error_;  // OpenSSL's reason, from the library's log
  int attempt_rc_ = MOSQ_ERR_SUCCESS;
  int attempt_errno_ = 0;
  int attempt_dial_errno_ = 0;
  bool log_hooked_ = false;  // OnLog installed
  std::optional<Clock::time_point> attempt_deadline_;
  bool first_connected_ = false;

  Mutex first_mu_;
  CondVar first_cv_;
  bool first_done_ GUARDED_BY(first_mu_) = false;
  std::optional<std::string> first_error_ GUARDED_BY(first_mu_);

  std::atomic<bool> close_started_{false};
  CallbackList callbacks_;
  Mutex handlers_mu_;
  std::map<std::string, Route> handlers_ GUARDED_BY(handlers_mu_);  // filter -> handler
  // Connection events and messages leave the network thread here (see SerialExecutor).
  SerialExecutor events_;
  SerialExecutor messages_;
};

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& cfg) {
  auto client = std::make_shared<MQTTClient>(cfg);
  if (auto st = client->Start(); !st) return Fail(st.error());
  return Connection{client, [client] { client->Close(); },
                    [client](const Context& ctx) { return client->Drain(ctx); },
                    [client] { client->Stopping(); }};
}

}  // namespace tsd::mq
