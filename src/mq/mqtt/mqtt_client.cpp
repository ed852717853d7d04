// MQTT transport: a small MQTT 3.1/3.1.1 client of our own.
//
// QoS 0 and a clean session in both directions: the broker keeps no state for us and nothing is
// redelivered. A publish writes its PUBLISH packet on the caller's thread under the connection's
// write lock and is complete once the bytes are with the kernel - no hand-off to a library thread
// and back, which is what limited a busy driver with a hundred connections to a few thousand
// points per second.
//
// One I/O thread per connection reads what the broker sends (subscribed messages, acknowledgements
// of subscriptions, ping answers), keeps the connection alive with pings and, after a loss,
// reconnects with a back-off that doubles from one second up to ten minutes. Each
// (re)connection runs the registered Connect callbacks, which is where subscriptions are made
// again. While reconnecting, a publish succeeds at once and its message is dropped - QoS 0
// messages are not queued - so reporting devices do not pile up behind a broker outage. After the
// clean function has run, publishing fails.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/strings.h"
#include "log/log.h"
#include "mq/callbacks.h"
#include "mq/executor.h"
#include "mq/mq.h"

namespace tsd::mq {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Errors read like those of the common MQTT client libraries: "MQTT error [code]: text".
Error MqttError(int code, std::string_view text) {
  return Error(fmt::format("MQTT error [{}]: {}", code, text));
}
constexpr int kFailure = -1;
constexpr int kDisconnected = -3;

constexpr uint8_t kConnect = 0x10, kConnAck = 0x20, kPublish = 0x30, kPubAck = 0x40,
                  kSubscribe = 0x82, kSubAck = 0x90, kUnsubscribe = 0xA2, kUnsubAck = 0xB0,
                  kPingReq = 0xC0, kPingResp = 0xD0, kDisconnect = 0xE0;
constexpr auto kPingTimeout = 10s;

void PutLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(char(b));
  } while (n > 0);
}
void PutU16(std::string& out, size_t v) {
  out.push_back(char((v >> 8) & 0xFF));
  out.push_back(char(v & 0xFF));
}
void PutStr(std::string& out, std::string_view s) {
  PutU16(out, s.size());
  out.append(s);
}
std::string Packet(uint8_t type, const std::string& body) {
  std::string p;
  p.reserve(body.size() + 5);
  p.push_back(char(type));
  PutLength(p, body.size());
  p += body;
  return p;
}

std::string ConnAckText(int rc) {
  switch (rc) {
    case 1: return "Connection refused: Unacceptable protocol version";
    case 2: return "Connection refused: Identifier rejected";
    case 3: return "Connection refused: Server unavailable";
    case 4: return "Connection refused: Bad user name or password";
    case 5: return "Connection refused: Not authorized";
    default: return "Connection refused";
  }
}

// Waits until `fd` is readable (or writable) or the deadline passes; gives up early once `stop`
// is set, so closing the client does not wait out a reconnect attempt.
bool WaitFd(int fd, short events, Clock::time_point deadline,
            const std::atomic<bool>* stop = nullptr) {
  for (;;) {
    if (stop && stop->load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 200)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Reads exactly `n` bytes before the deadline.
bool RecvAll(int fd, uint8_t* out, size_t n, Clock::time_point deadline,
             const std::atomic<bool>* stop) {
  size_t done = 0;
  while (done < n) {
    if (!WaitFd(fd, POLLIN, deadline, stop)) return false;
    const ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += size_t(r);
  }
  return true;
}

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(const MQTTConfig& cfg) : cfg_(cfg) {}
  ~MQTTClient() override { Close(); }

  // The first connection; it is not retried. Afterwards the I/O thread keeps the connection.
  Status Connect() {
    auto fd = Dial();
    if (!fd) return std::unexpected(fd.error());
    {
      std::lock_guard lock(write_mu_);
      fd_ = *fd;
      last_write_ = Clock::now();
    }
    Connected();
    io_ = std::thread([this] { Io(); });
    // Let that first round (its log line, the still empty observer list) finish before
    // returning, so observers registered from now on see only reconnections.
    std::unique_lock lock(first_mu_);
    first_cv_.wait_for(lock, 10s, [this] { return first_connect_done_; });
    return Ok();
  }

  void Close() {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(write_mu_);
      if (fd_ >= 0) {
        SendAll(fd_, Packet(kDisconnect, {}));
        ::shutdown(fd_, SHUT_RDWR);
      }
    }
    {
      std::lock_guard lock(state_mu_);
      state_cv_.notify_all();
    }
    if (io_.joinable()) io_.join();
    {
      std::lock_guard lock(write_mu_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    FailPendingAcks();
    events_.Stop();
    messages_.Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { callbacks_.Add(std::move(cb)); }

  Status Publish(const Context&, const Topic& topic, std::string_view payload) override {
    const std::string t = Join(topic, "/");
    std::string body;
    body.reserve(t.size() + payload.size() + 2);
    PutStr(body, t);
    body.append(payload);
    const std::string packet = Packet(kPublish, body);
    std::lock_guard lock(write_mu_);
    if (closed_.load()) return Fail(MqttError(kDisconnected, "Disconnected"));
    if (fd_ < 0) return Ok();  // reconnecting: a QoS 0 message is simply not delivered
    if (!SendAll(fd_, packet)) {
      // The I/O thread sees the broken connection too and reconnects; this message is lost
      // with it, as any QoS 0 message in flight would be.
      ::shutdown(fd_, SHUT_RDWR);
      return Ok();
    }
    last_write_ = Clock::now();
    return Ok();
  }

  Status Consume(const Context&, const Topic& topic, int splitN, Handler handler) override {
    const std::string filter = Join(topic, "/");
    {
      std::lock_guard lock(handlers_mu_);
      handlers_[filter] = Route{splitN, std::move(handler)};
    }
    std::string body;
    const uint16_t id = NextId();
    PutU16(body, id);
    PutStr(body, filter);
    body.push_back(0);  // QoS 0
    auto rc = Request(id, Packet(kSubscribe, body));
    if (!rc || *rc == 0x80) {
      std::lock_guard lock(handlers_mu_);
      handlers_.erase(filter);
      return rc ? Fail(MqttError(0x80, "subscription refused by the broker")) : Fail(rc.error());
    }
    return Ok();
  }

  Status UnSubscription(const Context&, const Topic& topic) override {
    const std::string filter = Join(topic, "/");
    std::string body;
    const uint16_t id = NextId();
    PutU16(body, id);
    PutStr(body, filter);
    auto rc = Request(id, Packet(kUnsubscribe, body));
    if (!rc) return Fail(rc.error());
    std::lock_guard lock(handlers_mu_);
    handlers_.erase(filter);
    return Ok();
  }

 private:
  struct Route {
    int splitN = -1;
    Handler handler;
  };
  struct PendingAck {
    bool done = false;
    int code = 0;
    std::optional<Error> error;
  };

  Result<int> Dial() {
    const auto deadline = Clock::now() + std::chrono::seconds(std::max<uint64_t>(cfg_.ConnectTimeout, 1));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(cfg_.Host.c_str(), std::to_string(cfg_.Port).c_str(), &hints, &res) != 0 || !res) {
      return Fail(MqttError(kFailure, "TCP/TLS connect failure"));
    }
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        fd = -1;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (!WaitFd(fd, POLLOUT, deadline, &closed_) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(res);
    if (fd < 0) return Fail(MqttError(kFailure, "TCP/TLS connect failure"));
    // Blocking from here on; a broker that stops reading cannot hold a publisher for ever.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::string body;
    const bool v31 = cfg_.ProtocolVersion == 3;
    PutStr(body, v31 ? "MQIsdp" : "MQTT");
    body.push_back(char(v31 ? 3 : 4));
    uint8_t flags = 0x02;  // clean session
    // MQTT 3.1.1 forbids a password without a user name: a broker drops such a CONNECT, which
    // would leave the driver unable to start over a half-filled setting.
    const bool user = !cfg_.Username.empty();
    const bool pass = user && !cfg_.Password.empty();
    if (user) flags |= 0x80;
    if (pass) flags |= 0x40;
    body.push_back(char(flags));
    PutU16(body, std::min<uint64_t>(cfg_.KeepAlive, 65535));
    PutStr(body, "");  // no client id: the broker assigns one
    if (user) PutStr(body, cfg_.Username);
    if (pass) PutStr(body, cfg_.Password);
    uint8_t ack[4];
    if (!SendAll(fd, Packet(kConnect, body)) || !RecvAll(fd, ack, 4, deadline, &closed_) || ack[0] != kConnAck) {
      ::close(fd);
      return Fail(MqttError(kFailure, "TCP/TLS connect failure"));
    }
    if (ack[3] != 0) {
      ::close(fd);
      return Fail(MqttError(ack[3], ConnAckText(ack[3])));
    }
    return fd;
  }

  void Connected() {
    events_.Post([this] {
      log::Infof("MQTT 已连接");
      callbacks_.RunConnect(*this);
      std::lock_guard lock(first_mu_);
      if (!first_connect_done_) {
        first_connect_done_ = true;
        first_cv_.notify_all();
      }
    });
  }

  void Lost(const std::string& cause) {
    {
      std::lock_guard lock(write_mu_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    FailPendingAcks();
    if (closed_.load()) return;
    events_.Post([this, cause] {
      log::Errorf("MQTT Lost错误: {}", cause);
      callbacks_.RunLost(*this);
    });
  }

  // Sleeps `d` unless the client is closed first; false when closed.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(state_mu_);
    return !state_cv_.wait_for(lock, d, [this] { return closed_.load(); });
  }

  // The connection's reader, pinger and reconnector.
  void Io() {
    std::vector<uint8_t> buf;
    buf.reserve(4096);
    while (!closed_.load()) {
      int fd;
      {
        std::lock_guard lock(write_mu_);
        fd = fd_;
      }
      if (fd < 0) {
        // Reconnect with a doubling back-off.
        auto wait = 1000ms;
        for (;;) {
          if (!Sleep(wait)) return;
          auto nfd = Dial();
          if (nfd) {
            std::lock_guard lock(write_mu_);
            if (closed_.load()) {
              ::close(*nfd);
              return;
            }
            fd_ = *nfd;
            last_write_ = Clock::now();
            break;
          }
          wait = std::min<std::chrono::milliseconds>(wait * 2, 10min);
        }
        buf.clear();
        ping_sent_.reset();
        Connected();
        continue;
      }
      const std::string cause = ReadUntilLost(fd, buf);
      Lost(cause);
    }
  }

  // Reads and handles packets until the connection fails; returns why.
  std::string ReadUntilLost(int fd, std::vector<uint8_t>& buf) {
    const auto keepAlive = std::chrono::seconds(cfg_.KeepAlive);
    uint8_t chunk[16384];
    for (;;) {
      if (closed_.load()) return "closed";
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 500);
      if (r < 0 && errno != EINTR) return std::strerror(errno);
      if (r > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return "EOF";
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return std::strerror(errno);
        }
        buf.insert(buf.end(), chunk, chunk + n);
        if (!HandlePackets(buf)) return "malformed packet from the broker";
      }
      const auto now = Clock::now();
      if (ping_sent_ && now - *ping_sent_ > kPingTimeout) return "pinger timed out";
      if (keepAlive.count() > 0 && !ping_sent_) {
        std::lock_guard lock(write_mu_);
        if (now - last_write_ >= keepAlive && fd_ >= 0) {
          if (!SendAll(fd_, Packet(kPingReq, {}))) return "ping failed";
          last_write_ = now;
          ping_sent_ = now;
        }
      }
    }
  }

  // Takes every complete packet off the front of `buf`.
  bool HandlePackets(std::vector<uint8_t>& buf) {
    size_t pos = 0;
    for (;;) {
      if (buf.size() - pos < 2) break;
      size_t len = 0, mul = 1, i = pos + 1;
      bool complete = false;
      for (int k = 0; k < 4 && i < buf.size(); ++k, ++i) {
        len += size_t(buf[i] & 0x7F) * mul;
        mul *= 128;
        if (!(buf[i] & 0x80)) {
          complete = true;
          ++i;
          break;
        }
        if (k == 3) return false;
      }
      if (!complete || buf.size() - i < len) break;
      if (!HandlePacket(buf[pos], std::span<const uint8_t>(buf.data() + i, len))) return false;
      pos = i + len;
    }
    buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(pos));
    return true;
  }

  bool HandlePacket(uint8_t header, std::span<const uint8_t> body) {
    switch (header & 0xF0) {
      case kPublish: {
        if (body.size() < 2) return false;
        const size_t tlen = (size_t(body[0]) << 8) | body[1];
        if (body.size() < 2 + tlen) return false;
        std::string topic(reinterpret_cast<const char*>(body.data() + 2), tlen);
        size_t at = 2 + tlen;
        const int qos = (header >> 1) & 3;
        if (qos > 0) {
          // We subscribe with QoS 0, so brokers should not send more; acknowledge anyway.
          if (body.size() < at + 2) return false;
          std::string ack;
          ack.push_back(char(body[at]));
          ack.push_back(char(body[at + 1]));
          at += 2;
          std::lock_guard lock(write_mu_);
          if (fd_ >= 0 && qos == 1) SendAll(fd_, Packet(kPubAck, ack));
        }
        std::string payload(reinterpret_cast<const char*>(body.data() + at), body.size() - at);
        messages_.Post([this, topic = std::move(topic), payload = std::move(payload)] {
          Dispatch(topic, payload);
        });
        return true;
      }
      case kSubAck:
      case kUnsubAck: {
        if (body.size() < 2) return false;
        const uint16_t id = uint16_t((body[0] << 8) | body[1]);
        const int code = (header & 0xF0) == kSubAck && body.size() > 2 ? body[2] : 0;
        std::lock_guard lock(acks_mu_);
        if (auto it = acks_.find(id); it != acks_.end()) {
          it->second->done = true;
          it->second->code = code;
          acks_cv_.notify_all();
        }
        return true;
      }
      case kPingResp:
        ping_sent_.reset();
        return true;
      default:
        return true;  // nothing else is expected with QoS 0; ignored
    }
  }

  uint16_t NextId() {
    uint16_t id = next_id_.fetch_add(1);
    if (id == 0) id = next_id_.fetch_add(1);
    return id;
  }

  // Sends a request and waits for its acknowledgement's code.
  Result<int> Request(uint16_t id, const std::string& packet) {
    auto ack = std::make_shared<PendingAck>();
    {
      std::lock_guard lock(acks_mu_);
      acks_[id] = ack;
    }
    bool sent = false;
    {
      std::lock_guard lock(write_mu_);
      if (!closed_.load() && fd_ >= 0) {
        sent = SendAll(fd_, packet);
        if (sent) last_write_ = Clock::now();
      }
    }
    std::unique_lock lock(acks_mu_);
    if (sent) acks_cv_.wait(lock, [&] { return ack->done; });
    acks_.erase(id);
    if (!sent) return Fail(MqttError(kDisconnected, "Disconnected"));
    if (ack->error) return Fail(*ack->error);
    return ack->code;
  }

  void FailPendingAcks() {
    std::lock_guard lock(acks_mu_);
    for (auto& [id, ack] : acks_) {
      if (ack->done) continue;
      ack->done = true;
      ack->error = MqttError(kDisconnected, "Disconnected");
    }
    acks_cv_.notify_all();
  }

  void Dispatch(const std::string& topic, const std::string& payload) {
    std::vector<Route> routes;
    {
      std::lock_guard lock(handlers_mu_);
      for (const auto& [filter, route] : handlers_) {
        if (FilterMatches(filter, topic)) routes.push_back(route);
      }
    }
    for (const auto& r : routes) r.handler(topic, SplitTopic(topic, "/", r.splitN), payload);
  }

  const MQTTConfig cfg_;
  CallbackList callbacks_;
  std::mutex handlers_mu_;
  std::map<std::string, Route> handlers_;  // subscription filter -> handler
  std::atomic<bool> closed_{false};

  std::mutex write_mu_;  // whole packets, one at a time; guards fd_ and last_write_
  int fd_ = -1;
  Clock::time_point last_write_;
  std::optional<Clock::time_point> ping_sent_;  // I/O thread only

  std::mutex acks_mu_;
  std::condition_variable acks_cv_;
  std::map<uint16_t, std::shared_ptr<PendingAck>> acks_;
  std::atomic<uint16_t> next_id_{1};

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_connect_done_ = false;
  // Connection events and messages leave the I/O thread here (see SerialExecutor), so a
  // Connect callback can subscribe and wait for the acknowledgement the I/O thread reads.
  SerialExecutor events_;
  SerialExecutor messages_;
  std::thread io_;
};

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& cfg) {
  auto client = std::make_shared<MQTTClient>(cfg);
  if (auto st = client->Connect(); !st) return Fail(st.error());
  return Connection{client, [client] { client->Close(); }};
}

}  // namespace tsd::mq
