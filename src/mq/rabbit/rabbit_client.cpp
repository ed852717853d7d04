// RabbitMQ transport on rabbitmq-c.
//
// One AMQP connection. rabbitmq-c is not thread-safe, so every call on the connection holds mu_.
// An I/O thread owns reading: it waits on the socket without the lock, then drains the frames
// that arrived - deliveries go to their subscription's worker, channel and connection closes are
// answered - and, by calling into the library at least twice a second, keeps the 10 s heartbeat
// going even when nothing is published.
//
// Channels: publishes share one channel, reopened only when the broker closed it (a publish to a
// missing exchange does that), so a busy driver never exhausts the connection's channel limit.
// Each subscription has a channel of its own; UnSubscription cancels the consumer on that channel
// and closes it. Channel numbers are reused once the broker confirmed the close.
//
// Loss and recovery: when the connection fails (the broker restarted, the network dropped it, a
// heartbeat went unanswered) the I/O thread logs the loss, ends the subscriptions, tells the
// observers (Lost) and dials again, one, two, four ... up to thirty seconds apart, until the
// broker is back; then the observers hear Connect and may subscribe again. Meanwhile every
// operation fails at once with the loss's error, so no publisher waits for a broker that is away.
//
// Deadlines: a publish waits for the connection lock and for its frames to be written at most
// until its context's deadline (30 s without one). rabbitmq-c has no bound for a write that the
// broker does not read (a blocked or hung broker), so the I/O thread acts as a watchdog: it shuts
// the socket of a write that outlived its deadline, which fails the write and, since a frame cut
// in half cannot be taken back, the connection - which is then recovered as above.
//
// TLS (amqps, off by default): rabbitmq-c's SSL socket on an OpenSSL context prepared from the
// settings (tls_context.h), which verifies the broker's chain and name during the handshake.
//
// Stop: publishes are written synchronously, so the drain only lets those under way finish (a
// write that outlives the drain's time is cut, and its publisher told) before closing.
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/thread_annotations.h"
#include "log/log.h"
#include "mq/callbacks.h"
#include "mq/executor.h"
#include "mq/mq.h"
#include "mq/tls_context.h"

namespace tsd::mq {
namespace {

// std::timed_mutex as a capability: publishers wait for the connection only until their deadline.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock_until(std::chrono::steady_clock::time_point t) TRY_ACQUIRE(true) {
    return mu_.try_lock_until(t);
  }

 private:
  std::timed_mutex mu_;
};

// Holds a TimedMutex for its scope: takes it, or adopts it from a caller that just took it.
class SCOPED_CAPABILITY TimedLock {
 public:
  explicit TimedLock(TimedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  TimedLock(TimedMutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~TimedLock() RELEASE() { mu_.unlock(); }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

 private:
  TimedMutex& mu_;
};

amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The error text of a failed library call or broker exception.
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08x}", r.reply.id);
  }
  return "unknown AMQP error";
}

class RabbitClient final : public MQ {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RabbitClient(RabbitMQConfig cfg) : cfg_(std::move(cfg)) {}
  ~RabbitClient() override { Close(); }

  // The first connection; a failure here is the constructor's error and nothing is retried.
  Status Dial() {
    if (cfg_.Tls.Enable) {
      for (const auto& w : cfg_.Tls.StartWarnings("mq.rabbit.tls")) log::Warnf("{}", w);
    }
    auto conn = Open(std::chrono::seconds(30));
    if (!conn) return Fail("创建AMQP客户端错误: " + conn.error().Text());
    TimedLock lock(mu_);
    Install(*conn);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    io_ = std::jthread([this](std::stop_token st) { IoLoop(st); });
    return Ok();
  }

  void Close() {
    std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers;
    {
      TimedLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      consumers.swap(consumers_);
    }
    if (io_.joinable()) {
      io_.request_stop();
      Wake();
      if (io_.get_id() == std::this_thread::get_id()) {
        io_.detach();
      } else {
        io_.join();
      }
    }
    for (auto& [ch, c] : consumers) c->exec.Stop();
    TimedLock lock(mu_);
    if (conn_) {
      if (!broken_) {
        const amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL)
          log::Errorf("rabbitmq close error: {}", ReplyText(r));
      }
      amqp_destroy_connection(conn_);
      conn_ = nullptr;
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  // Observers hear Lost when the connection fails and Connect once it is back.
  void Callback(std::shared_ptr<mq::Callback> cb) override { callbacks_.Add(std::move(cb)); }

  Status Publish(const Context& ctx, const Topic& topic, std::string_view payload) override {
    // The driver's own publishes carry no exchange; the configured one serves them.
    std::string exchange;
    if (const auto* e = ctx.Value<std::string>(exchangeKey)) {
      exchange = *e;
    } else if (!cfg_.Exchange.empty()) {
      exchange = cfg_.Exchange;
    } else {
      return Fail("context exchange not found");
    }
    const std::string routing = Join(topic, ".");
    if (auto done = ctx.Err()) return Fail(*done);
    const Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kDefaultPublishTime);
    // Publishes under way when a stop's drain begins are its to count; later ones are refused.
    if (draining_.load()) return Fail("connection closed");
    publishing_.fetch_add(1);
    bool wake = false;
    Status st = Ok();
    if (!mu_.try_lock_until(deadline)) {
      st = Fail("context deadline exceeded");
    } else {
      TimedLock lock(mu_, std::adopt_lock);
      st = PublishLocked(exchange, routing, payload, deadline, &wake);
    }
    if (wake) Wake();  // the I/O thread recovers the connection
    (st ? published_ : failed_).fetch_add(1);
    publishing_.fetch_sub(1);
    return st;
  }

  // Delivers the publishes under way (they are written synchronously: nothing else is held)
  // until ctx ends, then closes the connection.
  DrainReport Drain(const Context& ctx) {
    const auto started = Clock::now();
    DrainReport r;
    draining_.store(true);
    r.held = publishing_.load();
    const uint64_t published_before = published_.load();
    const uint64_t failed_before = failed_.load();
    while (publishing_.load() > 0 && !ctx.Done())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (publishing_.load() > 0) {
      const auto d = ctx.Deadline();
      r.interrupted = !(d && Clock::now() >= *d);
      CutWrite();  // a write the broker does not take ends now, and its publisher hears of it
    }
    Close();
    for (int i = 0; i < 100 && publishing_.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.delivered = published_.load() - published_before;
    r.dropped = failed_.load() - failed_before;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return r;
  }

  Status Consume(const Context& ctx, const Topic& topic, int splitN, Handler handler) override {
    const auto* queue = ctx.Value<std::string>(queueKey);
    if (!queue) return Fail("context queue not found");
    const auto* exchange = ctx.Value<std::string>(exchangeKey);
    if (!exchange) return Fail("context exchange not found");
    const std::string routing = Join(topic, ".");
    {
      TimedLock lock(mu_);
      if (auto st = ConsumeLocked(*queue, *exchange, routing, splitN, std::move(handler)); !st)
        return st;
    }
    Wake();  // frames queued during the round trips are the I/O thread's to deliver
    return Ok();
  }

  Status UnSubscription(const Context&, const Topic& topic) override {
    const std::string tag = Join(topic, ".");
    std::vector<std::shared_ptr<Consumer>> ended;
    Status result = Ok();
    {
      TimedLock lock(mu_);
      if (auto st = Usable(); !st) return st;
      for (auto it = consumers_.begin(); it != consumers_.end();) {
        if (it->second->tag != tag) {
          ++it;
          continue;
        }
        const amqp_channel_t c = it->first;
        amqp_basic_cancel_t req{};
        req.consumer_tag = Bytes(tag);
        req.nowait = 1;
        int rc = amqp_send_method(conn_, c, AMQP_BASIC_CANCEL_METHOD, &req);
        if (rc == AMQP_STATUS_OK) {
          // The consumer's channel is of no further use; its close is confirmed asynchronously.
          amqp_channel_close_t close{};
          close.reply_code = AMQP_REPLY_SUCCESS;
          close.reply_text = amqp_cstring_bytes("");
          rc = amqp_send_method(conn_, c, AMQP_CHANNEL_CLOSE_METHOD, &close);
          if (rc == AMQP_STATUS_OK) closing_.insert(c);
        }
        if (rc != AMQP_STATUS_OK) {
          if (IsConnectionFatal(rc)) Broke(Error(amqp_error_string2(rc)));
          result = Fail(amqp_error_string2(rc));
        }
        ended.push_back(it->second);
        it = consumers_.erase(it);
      }
    }
    // Deliveries already received still reach the handler; then the stream ends.
    for (auto& c : ended) c->exec.Drain();
    if (!result) Wake();
    return result;
  }

 private:
  static constexpr int kHeartbeatSeconds = 10;

  Status PublishLocked(const std::string& exchange, const std::string& routing,
                       std::string_view payload, Clock::time_point deadline, bool* wake)
      REQUIRES(mu_) {
    if (auto st = Usable(); !st) return st;
    if (pub_channel_ == 0) {
      auto ch = OpenChannel();
      if (!ch) return Fail(ch.error());
      pub_channel_ = *ch;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    Arm(deadline);
    const int rc = amqp_basic_publish(conn_, pub_channel_, Bytes(exchange), Bytes(routing), 0, 0,
                                      &props, Bytes(payload));
    const bool cut = Disarm();
    if (rc != AMQP_STATUS_OK) {
      const std::string why =
          cut ? std::string("context deadline exceeded") : amqp_error_string2(rc);
      if (cut || IsConnectionFatal(rc)) {
        Broke(Error(cut ? "publish timed out, connection dropped" : why));
        *wake = true;
      }
      return Fail(why);
    }
    return Ok();
  }

  Status ConsumeLocked(const std::string& queue, const std::string& exchange,
                       const std::string& routing, int splitN, Handler handler) REQUIRES(mu_) {
    if (auto st = Usable(); !st) return st;
    auto ch = OpenChannel();
    if (!ch) return Fail(ch.error());
    const amqp_channel_t c = *ch;
    amqp_queue_declare(conn_, c, Bytes(queue), 0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/1, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL)
      return FailedRpc(r, c);
    amqp_exchange_declare(conn_, c, Bytes(exchange), amqp_cstring_bytes("topic"), 0,
                          /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL)
      return FailedRpc(r, c);
    amqp_queue_bind(conn_, c, Bytes(queue), Bytes(exchange), Bytes(routing), amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL)
      return FailedRpc(r, c);
    amqp_basic_qos(conn_, c, 0, 1, 0);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL)
      return FailedRpc(r, c);
    auto consumer = std::make_shared<Consumer>();
    consumer->tag = routing;
    consumer->splitN = splitN;
    consumer->handler = std::move(handler);
    // Registered before the consume request: the first delivery may arrive with its answer.
    consumers_[c] = consumer;
    amqp_basic_consume(conn_, c, Bytes(queue), Bytes(routing), 0, /*no_ack=*/1, 0,
                       amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL) {
      consumers_.erase(c);
      return FailedRpc(r, c);
    }
    return Ok();
  }

  // On any failure of a subscription's round trips the broker has closed the channel (and we
  // answered), or it is still open and we close it, so a failed subscription leaves no channel
  // behind.
  Status FailedRpc(const amqp_rpc_reply_t& r, amqp_channel_t c) REQUIRES(mu_) {
    const std::string why = ReplyText(r);
    if (!HandleFailedRpc(r, c)) CloseChannel(c);
    return Fail(why);
  }

  // The bound of a publish whose context has no deadline (the driver's own log lines).
  static constexpr auto kDefaultPublishTime = std::chrono::seconds(30);
  static constexpr auto kFirstRetry = std::chrono::seconds(1);
  static constexpr auto kLongestRetry = std::chrono::seconds(30);

  struct Consumer {
    std::string tag;
    int splitN = -1;
    Handler handler;
    SerialExecutor exec;  // the subscription's task: one delivery at a time, in arrival order
  };

  static bool IsConnectionFatal(int rc) {
    return rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED ||
           rc == AMQP_STATUS_HEARTBEAT_TIMEOUT || rc == AMQP_STATUS_SOCKET_CLOSED ||
           rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_TCP_ERROR;
  }

  // A logged-in connection, made without holding mu_ so that closing never waits for a dial.
  // The parameters go to the library as they are, not through URL text: a URL would need every
  // '@', ':' and '/' of a user name or password escaped, and the library's URL parser rejects
  // "/" as a virtual host although it is the broker's default one. An empty virtual host
  // selects the default too, as an empty path of an AMQP URL does.
  Result<amqp_connection_state_t> Open(std::chrono::seconds connect_time) const {
    if (cfg_.Port <= 0 || cfg_.Port > 65535) return Fail(fmt::format("invalid port {}", cfg_.Port));
    const std::string vhost = cfg_.VHost.empty() ? "/" : cfg_.VHost;
    amqp_connection_state_t conn = amqp_new_connection();
    // A connection that never logged in is just dropped.
    const auto drop = [conn](const std::string& why) {
      amqp_destroy_connection(conn);
      return Fail(why);
    };
    amqp_socket_t* socket = nullptr;
    SSL_CTX* ssl = nullptr;  // the socket's, freed with the connection
    if (cfg_.Tls.Enable) {
      socket = amqp_ssl_socket_new(conn);
      if (!socket) return drop("could not create TLS socket");
      ssl = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      // Prepared again for every connection, so renewed certificate files are picked up.
      if (auto st = tls::Configure(ssl, cfg_.Tls, cfg_.Host); !st)
        return drop("TLS: " + st.error().Text());
      // The context verifies the chain and the name during the handshake; the library's own
      // checks after it would only repeat them (and know nothing of serverName).
      amqp_ssl_socket_set_verify_peer(socket, 0);
      amqp_ssl_socket_set_verify_hostname(socket, 0);
    } else {
      socket = amqp_tcp_socket_new(conn);
      if (!socket) return drop("could not create socket");
    }
    timeval connect_timeout{connect_time.count(), 0};
    if (int rc =
            amqp_socket_open_noblock(socket, cfg_.Host.c_str(), int(cfg_.Port), &connect_timeout);
        rc != AMQP_STATUS_OK) {
      std::string why = amqp_error_string2(rc);
      if (ssl) {
        const std::string reasons = tls::TakeOpenSslErrors();
        why = tls::TakeFailure(ssl, reasons.empty() ? why : why + ": " + reasons);
      }
      return drop(why);
    }
    timeval handshake_timeout{connect_time.count(), 0};
    amqp_set_handshake_timeout(conn, &handshake_timeout);
    const amqp_rpc_reply_t r =
        amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                   AMQP_SASL_METHOD_PLAIN, cfg_.Username.c_str(), cfg_.Password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return drop(ReplyText(r));
    // Broker round trips made on behalf of callers never hang forever on a dead peer.
    timeval rpc_timeout{30, 0};
    amqp_set_rpc_timeout(conn, &rpc_timeout);
    return conn;
  }

  // Makes conn the connection, with no channels yet.
  void Install(amqp_connection_state_t conn) REQUIRES(mu_) {
    conn_ = conn;
    broken_.reset();
    channel_max_ = amqp_get_channel_max(conn_);
    if (channel_max_ <= 0) channel_max_ = 65535;
    next_id_ = 1;
    free_ids_.clear();
    closing_.clear();
    pub_channel_ = 0;
  }

  // Marks the connection as failed; the first failure is the one reported.
  void Broke(Error why) REQUIRES(mu_) {
    if (!broken_) broken_ = std::move(why);
  }

  Status Usable() const REQUIRES(mu_) {
    if (closed_) return Fail("connection closed");
    if (broken_) return Fail(*broken_);
    if (!conn_) return Fail("connection closed");
    return Ok();
  }

  // The write watchdog: a publish arms it with its deadline before writing and disarms it after.
  // Armed and disarmed while the publisher holds mu_, so an armed socket is always the live one.
  void Arm(Clock::time_point deadline) REQUIRES(mu_) EXCLUDES(watch_mu_) {
    MutexLock lock(watch_mu_);
    watch_fd_ = amqp_get_sockfd(conn_);
    watch_deadline_ = deadline;
    watch_cut_ = false;
  }
  // True when the watchdog cut the write.
  bool Disarm() EXCLUDES(watch_mu_) {
    MutexLock lock(watch_mu_);
    watch_fd_ = -1;
    return watch_cut_;
  }
  void Watch() EXCLUDES(watch_mu_) {
    MutexLock lock(watch_mu_);
    if (watch_fd_ >= 0 && !watch_cut_ && Clock::now() >= watch_deadline_) {
      log::Errorf("rabbitmq publish blocked past its deadline: dropping the connection");
      ::shutdown(watch_fd_, SHUT_RDWR);
      watch_cut_ = true;
    }
  }
  // Cuts a write in progress now, whatever its deadline (the stop's time is up).
  void CutWrite() EXCLUDES(watch_mu_) {
    MutexLock lock(watch_mu_);
    if (watch_fd_ >= 0 && !watch_cut_) {
      ::shutdown(watch_fd_, SHUT_RDWR);
      watch_cut_ = true;
    }
  }

  // Takes mu_ for the I/O thread, watching the publishers while it waits for it; false (without
  // the lock) when the thread is told to stop meanwhile.
  bool LockWatching(std::stop_token st) TRY_ACQUIRE(true, mu_) {
    while (!mu_.try_lock_until(Clock::now() + std::chrono::milliseconds(200))) {
      Watch();
      if (st.stop_requested()) return false;
    }
    return true;
  }

  Result<amqp_channel_t> OpenChannel() REQUIRES(mu_) {
    amqp_channel_t c = 0;
    if (!free_ids_.empty()) {
      c = *free_ids_.begin();
      free_ids_.erase(free_ids_.begin());
    } else if (next_id_ <= channel_max_) {
      c = static_cast<amqp_channel_t>(next_id_++);
    } else {
      return Fail("no free channel");
    }
    amqp_channel_open(conn_, c);
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      const std::string why = ReplyText(r);
      if (!HandleFailedRpc(r, c)) free_ids_.insert(c);
      return Fail(why);
    }
    return c;
  }

  // Closes channel c and waits for the broker.
  void CloseChannel(amqp_channel_t c) REQUIRES(mu_) {
    const amqp_rpc_reply_t r = amqp_channel_close(conn_, c, AMQP_REPLY_SUCCESS);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      free_ids_.insert(c);
    } else {
      HandleFailedRpc(r, c);
    }
  }

  // Answers a broker exception that ended a round trip on channel c. Returns true when the
  // channel is gone (and its number free again).
  bool HandleFailedRpc(const amqp_rpc_reply_t& r, amqp_channel_t c) REQUIRES(mu_) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, c, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      free_ids_.insert(c);
      if (c == pub_channel_) pub_channel_ = 0;
      return true;
    }
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Broke(Error(ReplyText(r)));
      return true;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      Broke(Error(ReplyText(r)));
      return true;
    }
    return false;
  }

  void Wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Waits on the socket (or only the wake-up descriptor when sock < 0) for at most `ms`.
  void WaitIo(int sock, int ms) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock, POLLIN, 0}};
    ::poll(fds, sock >= 0 ? 2 : 1, ms);
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
  }

  void IoLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      int sock = -1;
      bool pending = false;
      bool broken = false;
      {
        if (!LockWatching(st)) break;
        TimedLock lock(mu_, std::adopt_lock);
        if (closed_) break;
        broken = broken_.has_value();
        if (!broken) {
          sock = amqp_get_sockfd(conn_);
          pending = amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
        }
      }
      if (broken) {
        Recover(st);
        continue;
      }
      if (!pending) {
        // Short waits while a publish is writing: the watchdog needs to look at it.
        WaitIo(sock, Writing() ? 200 : 500);
        Watch();
      }
      if (st.stop_requested()) break;
      ReadFrames(st);
    }
  }

  bool Writing() EXCLUDES(watch_mu_) {
    MutexLock lock(watch_mu_);
    return watch_fd_ >= 0;
  }

  // The connection failed: drop it, end the subscriptions, tell the observers and dial until the
  // broker answers again (or the transport closes).
  void Recover(std::stop_token st) {
    std::vector<std::shared_ptr<Consumer>> ended;
    std::string why;
    {
      if (!LockWatching(st)) return;
      TimedLock lock(mu_, std::adopt_lock);
      if (closed_) return;
      why = broken_ ? broken_->Text() : std::string("connection lost");
      if (conn_) {
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
      }
      for (auto& [ch, consumer] : consumers_) ended.push_back(consumer);
      consumers_.clear();
    }
    log::Errorf("rabbitmq connection lost: {}", why);
    for (auto& c : ended) c->exec.Drain();
    callbacks_.RunLost(*this);

    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
    std::string last_failure;
    for (int attempt = 1; !st.stop_requested(); ++attempt) {
      // Woken early only to stop: a publish meanwhile fails at once with the loss's error.
      const auto until = Clock::now() + wait;
      while (!st.stop_requested() && Clock::now() < until) {
        WaitIo(-1, int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                           .count()) + 1);
      }
      if (st.stop_requested()) return;
      auto conn = Open(std::chrono::seconds(5));
      if (!conn) {
        // Said once per distinct reason, not at every attempt of a long outage.
        if (conn.error().Text() != last_failure) {
          last_failure = conn.error().Text();
          log::Errorf("rabbitmq reconnect failed (attempt {}): {}; retrying at most every {}s",
                      attempt, last_failure, kLongestRetry.count());
        }
        wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestRetry);
        continue;
      }
      if (!LockWatching(st)) {
        amqp_destroy_connection(*conn);
        return;
      }
      {
        TimedLock lock(mu_, std::adopt_lock);
        if (closed_) {
          amqp_destroy_connection(*conn);
          return;
        }
        Install(*conn);
      }
      log::Infof("rabbitmq reconnected after {} attempt(s)", attempt);
      callbacks_.RunConnect(*this);
      return;
    }
  }

  // Reads every frame that is ready and acts on it. Also sends a heartbeat when one is due.
  void ReadFrames(std::stop_token st) {
    std::vector<std::pair<std::shared_ptr<Consumer>, std::function<void()>>> deliveries;
    std::vector<std::shared_ptr<Consumer>> ended;
    {
      if (!LockWatching(st)) return;
      TimedLock lock(mu_, std::adopt_lock);
      if (!conn_ || broken_) return;
      for (;;) {
        amqp_frame_t frame;
        timeval zero{0, 0};
        const int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
        if (rc == AMQP_STATUS_TIMEOUT) break;
        if (rc != AMQP_STATUS_OK) {
          Broke(Error(amqp_error_string2(rc)));
          break;
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;  // stray content of a dropped delivery
        const amqp_channel_t c = frame.channel;
        switch (frame.payload.method.id) {
          case AMQP_BASIC_DELIVER_METHOD: {
            const auto* d = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
            std::string routing = Text(d->routing_key);
            amqp_message_t message;
            const amqp_rpc_reply_t r = amqp_read_message(conn_, c, &message, 0);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) {
              Broke(Error(ReplyText(r)));
              break;
            }
            std::string body = Text(message.body);
            amqp_destroy_message(&message);
            auto it = consumers_.find(c);
            if (it == consumers_.end()) break;  // cancelled meanwhile
            auto consumer = it->second;
            // Handed over in order below, after the lock is released.
            deliveries.emplace_back(
                consumer, [consumer, routing = std::move(routing), body = std::move(body)] {
                  consumer->handler(routing, SplitTopic(routing, ".", consumer->splitN), body);
                });
            break;
          }
          case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
            log::Errorf("rabbitmq channel closed: Exception ({}) Reason: \"{}\"", m->reply_code,
                        Text(m->reply_text));
            amqp_channel_close_ok_t ok{};
            amqp_send_method(conn_, c, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            if (c == pub_channel_) pub_channel_ = 0;
            closing_.erase(c);
            free_ids_.insert(c);
            if (auto it = consumers_.find(c); it != consumers_.end()) {
              ended.push_back(it->second);
              consumers_.erase(it);
            }
            break;
          }
          case AMQP_CHANNEL_CLOSE_OK_METHOD:
            if (closing_.erase(c)) free_ids_.insert(c);
            break;
          case AMQP_BASIC_CANCEL_METHOD:  // the broker cancelled the consumer (queue deleted)
            if (auto it = consumers_.find(c); it != consumers_.end()) {
              ended.push_back(it->second);
              consumers_.erase(it);
            }
            break;
          case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
            Broke(Error(
                fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text))));
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            break;
          }
          default:
            break;
        }
        if (broken_) break;
      }
      // After a failure the loop comes back here no more: it recovers the connection.
      if (!broken_) amqp_maybe_release_buffers(conn_);
    }
    for (auto& [consumer, task] : deliveries) consumer->exec.Post(std::move(task));
    for (auto& c : ended) c->exec.Drain();
  }

  const RabbitMQConfig cfg_;
  CallbackList callbacks_;
  TimedMutex mu_;  // every call on the connection holds it
  amqp_connection_state_t conn_ GUARDED_BY(mu_) = nullptr;
  bool closed_ GUARDED_BY(mu_) = false;
  // The connection failed; the I/O thread is recovering it.
  std::optional<Error> broken_ GUARDED_BY(mu_);
  int channel_max_ GUARDED_BY(mu_) = 0;
  int next_id_ GUARDED_BY(mu_) = 1;
  std::set<amqp_channel_t> free_ids_ GUARDED_BY(mu_);
  // Close sent, waiting for the broker's close-ok.
  std::set<amqp_channel_t> closing_ GUARDED_BY(mu_);
  amqp_channel_t pub_channel_ GUARDED_BY(mu_) = 0;
  std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_ GUARDED_BY(mu_);
  int wake_fd_ = -1;  // set before the I/O thread starts, closed after it ended

  // The stop's drain: publishes under way and how they ended.
  std::atomic<bool> draining_{false};
  std::atomic<uint64_t> publishing_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> failed_{0};

  Mutex watch_mu_ ACQUIRED_AFTER(mu_);  // the write watchdog
  int watch_fd_ GUARDED_BY(watch_mu_) = -1;
  Clock::time_point watch_deadline_ GUARDED_BY(watch_mu_);
  bool watch_cut_ GUARDED_BY(watch_mu_) = false;

  std::jthread io_;
};

}  // namespace

Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg) {
  auto client = std::make_shared<RabbitClient>(cfg);
  if (auto st = client->Dial(); !st) return Fail(st.error());
  // Publishes are written synchronously: a publisher never waits for queue room, so the stop has
  // nothing to hurry along.
  return Connection{client, [client] { client->Close(); },
                    [client](const Context& ctx) { return client->Drain(ctx); }, nullptr};
}

}  // namespace tsd::mq
