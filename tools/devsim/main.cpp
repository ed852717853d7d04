// devsim: field devices for the driver. Opens N TCP connections, sends frames built from a
// template at a given rate (or as fast as the sockets take them), prints or answers what the
// driver sends, reconnects when a connection drops, and reports what it did.
//
//   devsim --port 9000 --connections 10 --rate 5 --duration 30
//          --frame "AA 55 {len:1} {id:2} {counter:2} {rand:2} {crc16}"
//
// All connections live in one thread on epoll with non-blocking connects, so ten thousand of them
// are as cheap as ten; the open-file limit is raised to the hard limit. --connect-rate paces the
// dials (0: all at once). With --count, --linger S keeps the connections open up to S seconds after
// the last frame until each has received something. At the end devsim reports how long connects took and how long it was from
// connect() to the first byte the server wrote (a server that greets each connection, such as a
// connection script that sends on connect, shows its accept rate that way).
//
// Frame template: space-separated tokens, each a hex byte ("AA") or a field:
//   {id:N}       connection number (from --first-id, counting up), N bytes big-endian
//   {idtext:N}   the same number as N ASCII decimal digits, zero-padded (its last N digits)
//   {counter:N}  frames sent on this connection so far, N bytes big-endian
//   {rand:N}     random value, N bytes
//   {len:N}      length of the whole frame in bytes, N bytes big-endian
//   {ms:N}       the wall-clock time the frame was built, milliseconds since the Unix epoch,
//                N bytes big-endian (for measuring latency against the published point's time)
//   {crc16}      Modbus CRC-16 of the bytes before it, low byte first
//   {sum8}       sum of the bytes before it, modulo 256
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Token {
  enum Kind { Byte, Id, IdText, Counter, Rand, Len, Crc16, Sum8, Millis } kind;
  int size = 1;
  uint8_t value = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 9000;
  int connections = 1;
  double rate = 1;  // frames per second per connection; 0: as fast as possible
  double duration = 0;  // seconds; 0: until interrupted or --count is reached
  long count = 0;       // frames per connection; 0: no limit
  int firstId = 1;
  std::string frame = "AA 55 {len:1} {id:2} {counter:2} {rand:2} {crc16}";
  bool print = false;
  bool echo = false;
  bool reconnect = true;
  double stats = 0;  // seconds between progress lines; 0: only at the end
  double connectRate = 0;  // initial dials per second; 0: all at once
  double linger = 0;  // seconds to stay connected after --count frames, waiting for first bytes
};

std::atomic<bool> g_stop{false};

bool ParseTemplate(const std::string& text, std::vector<Token>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    const std::string tok = text.substr(i, j - i);
    i = j;
    if (tok.front() == '{' && tok.back() == '}') {
      const std::string body = tok.substr(1, tok.size() - 2);
      const auto colon = body.find(':');
      const std::string name = body.substr(0, colon);
      const int size = colon == std::string::npos ? 1 : std::atoi(body.c_str() + colon + 1);
      if (size < 1 || size > 8) return false;
      Token t{};
      t.size = size;
      if (name == "id") t.kind = Token::Id;
      else if (name == "idtext") t.kind = Token::IdText;
      else if (name == "counter") t.kind = Token::Counter;
      else if (name == "rand") t.kind = Token::Rand;
      else if (name == "len") t.kind = Token::Len;
      else if (name == "ms") t.kind = Token::Millis;
      else if (name == "crc16") t.kind = Token::Crc16, t.size = 2;
      else if (name == "sum8") t.kind = Token::Sum8, t.size = 1;
      else return false;
      out.push_back(t);
    } else {
      char* end = nullptr;
      const long v = std::strtol(tok.c_str(), &end, 16);
      if (*end != '\0' || v < 0 || v > 255) return false;
      out.push_back(Token{Token::Byte, 1, uint8_t(v)});
    }
  }
  return !out.empty();
}

uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

void PutBE(std::vector<uint8_t>& out, uint64_t v, int size) {
  for (int k = size - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
}

std::vector<uint8_t> BuildFrame(const std::vector<Token>& tpl, uint64_t id, uint64_t counter,
                                std::mt19937_64& rng) {
  size_t total = 0;
  for (const auto& t : tpl) total += size_t(t.size);
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& t : tpl) {
    switch (t.kind) {
      case Token::Byte: out.push_back(t.value); break;
      case Token::Id: PutBE(out, id, t.size); break;
      case Token::IdText: {
        // Devices that name themselves in text: the number in decimal digits, zero-padded.
        char digits[24];
        std::snprintf(digits, sizeof digits, "%0*llu", t.size, static_cast<unsigned long long>(id));
        const size_t n = std::strlen(digits);
        out.insert(out.end(), digits + (n - size_t(t.size)), digits + n);
        break;
      }
      case Token::Counter: PutBE(out, counter, t.size); break;
      case Token::Rand: PutBE(out, rng(), t.size); break;
      case Token::Len: PutBE(out, total, t.size); break;
      case Token::Millis: {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        PutBE(out, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()), t.size);
        break;
      }
      case Token::Crc16: {
        const uint16_t crc = Crc16(out.data(), out.size());
        out.push_back(uint8_t(crc & 0xFF));
        out.push_back(uint8_t(crc >> 8));
        break;
      }
      case Token::Sum8: {
        unsigned sum = 0;
        for (uint8_t b : out) sum += b;
        out.push_back(uint8_t(sum));
        break;
      }
    }
  }
  return out;
}

struct Conn {
  enum State { Closed, Connecting, Open } state = Closed;
  int fd = -1;
  uint32_t gen = 0;  // bumped on every close, so that stale events and timers are recognised
  uint64_t id = 0;
  uint64_t sent = 0;  // frames
  std::vector<uint8_t> pending;  // frame bytes not yet written
  size_t pendingOff = 0;
  bool wantOut = false;     // EPOLLOUT is in the interest set
  bool due = false;         // a frame fell due while the previous one was still being written
  bool firstByte = false;   // the server has written something on this connection
  uint64_t attempts = 0;    // dials so far
  Clock::time_point nextSend;
  Clock::time_point dialAt;
};

struct Timer {
  Clock::time_point at;
  uint32_t conn;
  uint32_t gen;
  enum Kind { Dial, Send } kind;
  bool operator>(const Timer& o) const { return at > o.at; }
};

// Percentiles of a list of durations in milliseconds, as one report fragment.
std::string Percentiles(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const auto pct = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
  char b[160];
  std::snprintf(b, sizeof b, "p50 %.1f p90 %.1f p99 %.1f max %.1f", pct(0.5), pct(0.9), pct(0.99), v.back());
  return b;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// Ten thousand sockets need more descriptors than the usual soft limit of 1024.
void RaiseFileLimit(size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    std::fprintf(stderr, "devsim: the open-file limit is %llu, fewer than the %zu needed; dials past it fail\n",
                 (unsigned long long)rl.rlim_cur, wanted);
  }
}

class Sim {
 public:
  Sim(const Options& o, std::vector<Token> tpl, const sockaddr_storage& addr, socklen_t addrLen)
      : o_(o), tpl_(std::move(tpl)), addr_(addr), addrLen_(addrLen), conns_(size_t(o.connections)),
        rng_(std::random_device{}()) {
    period_ = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate))
                         : Clock::duration::zero();
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  }

  int Run() {
    if (ep_ < 0) {
      std::perror("devsim: epoll_create1");
      return 1;
    }
    start_ = Clock::now();
    lastStats_ = start_;
    for (size_t k = 0; k < conns_.size(); ++k) {
      conns_[k].id = uint64_t(o_.firstId) + k;
      // At a rate, the connections' first frames are spread evenly over one period, as independent
      // devices' would be: all at the same instant, every period would bring one burst of N frames
      // and the latency measured would be the burst's rather than the server's.
      conns_[k].nextSend = start_ + period_ * int64_t(k) / int64_t(conns_.size());
      const auto at = o_.connectRate > 0
                          ? start_ + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(double(k) / o_.connectRate))
                          : start_;
      timers_.push({at, uint32_t(k), 0, Timer::Dial});
    }
    std::vector<epoll_event> events(1024);
    const auto end = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
    while (!g_stop) {
      const auto now = Clock::now();
      if (o_.duration > 0 && now >= end) break;
      if (o_.stats > 0 && now - lastStats_ >= std::chrono::duration<double>(o_.stats)) {
        Report("progress");
        lastStats_ = now;
      }
      RunTimers(now);
      RunReady();
      if (Finished()) {
        // A server still busy with the frames may not have greeted every connection yet.
        if (doneAt_ == Clock::time_point{}) doneAt_ = now;
        if (now - doneAt_ >= std::chrono::duration<double>(o_.linger) || AllGreeted()) break;
      }
      auto wake = now + std::chrono::milliseconds(200);
      if (!timers_.empty()) wake = std::min(wake, timers_.top().at);
      if (o_.duration > 0) wake = std::min(wake, end);
      int waitMs = int(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now() + std::chrono::microseconds(999)).count()));
      if (!ready_.empty()) waitMs = 0;
      const int n = ::epoll_wait(ep_, events.data(), int(events.size()), waitMs);
      for (int i = 0; i < n; ++i) Handle(events[size_t(i)]);
    }
    Report("done");
    ReportConnects();
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    return 0;
  }

 private:
  static uint64_t Key(uint32_t idx, uint32_t gen) { return (uint64_t(gen) << 32) | idx; }

  void Dial(uint32_t k) {
    Conn& c = conns_[k];
    c.dialAt = Clock::now();
    ++c.attempts;
    c.fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      DialFailed(k, errno);
      return;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), addrLen_) != 0 && errno != EINPROGRESS) {
      const int err = errno;
      ::close(c.fd);
      c.fd = -1;
      DialFailed(k, err);
      return;
    }
    c.state = Conn::Connecting;
    c.wantOut = true;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = Key(k, c.gen);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void DialFailed(uint32_t k, int err) {
    ++failedDials_;
    ++dialErrors_[err];
    Conn& c = conns_[k];
    c.state = Conn::Closed;
    if (o_.reconnect) timers_.push({Clock::now() + std::chrono::milliseconds(500), k, c.gen, Timer::Dial});
  }

  void Interest(Conn& c, uint32_t k, bool out) {
    if (c.wantOut == out) return;
    c.wantOut = out;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.u64 = Key(k, c.gen);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  bool More(const Conn& c) const { return o_.count == 0 || c.sent < uint64_t(o_.count); }
  bool Writing(const Conn& c) const { return c.pendingOff < c.pending.size(); }

  void Opened(uint32_t k) {
    Conn& c = conns_[k];
    const auto now = Clock::now();
    c.state = Conn::Open;
    // Like a device, a connection that opens after a failed dial or a drop is a reconnect.
    if (c.attempts > 1) ++reconnects_;
    connectMs_.push_back(Ms(now - c.dialAt));
    lastOpen_ = now;
    c.wantOut = true;  // forces the interest update below
    Interest(c, k, false);
    if (!More(c)) return;
    if (o_.rate > 0) {
      timers_.push({std::max(now, c.nextSend), k, c.gen, Timer::Send});
    } else {
      ready_.push_back({k, c.gen});
    }
  }

  void Close(uint32_t k) {
    Conn& c = conns_[k];
    if (o_.print) std::printf("devsim [%llu] connection closed by the driver\n", (unsigned long long)c.id);
    ::close(c.fd);
    c.fd = -1;
    c.state = Conn::Closed;
    ++c.gen;
    c.pending.clear();
    c.pendingOff = 0;
    c.due = false;
    c.firstByte = false;
    c.wantOut = false;
    if (o_.reconnect) {
      timers_.push({Clock::now() + std::chrono::milliseconds(500), k, c.gen, Timer::Dial});
    }
  }

  // Builds the next frame and starts writing it.
  void SendFrame(uint32_t k) {
    Conn& c = conns_[k];
    const auto now = Clock::now();
    c.pending = BuildFrame(tpl_, c.id, c.sent, rng_);
    c.pendingOff = 0;
    ++c.sent;
    ++framesSent_;
    // A frame that devsim itself sent late (its thread was not scheduled in time) is made up for
    // within the next 100 ms, so that a busy machine does not lower the offered rate; a longer
    // stall is not made up in one burst.
    if (period_.count()) c.nextSend = std::max(c.nextSend + period_, now - std::max(period_, Clock::duration(std::chrono::milliseconds(100))));
    Flush(k);
  }

  // Writes what is pending; returns false when the connection was closed.
  bool Flush(uint32_t k) {
    Conn& c = conns_[k];
    while (Writing(c)) {
      const ssize_t n = ::send(c.fd, c.pending.data() + c.pendingOff, c.pending.size() - c.pendingOff, MSG_NOSIGNAL);
      if (n > 0) {
        c.pendingOff += size_t(n);
        bytesSent_ += uint64_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        Interest(c, k, true);
        return true;
      } else {
        Close(k);
        return false;
      }
    }
    c.pending.clear();
    c.pendingOff = 0;
    Interest(c, k, false);
    Drained(k);
    return true;
  }

  // The previous frame is out: as fast as possible means the next one goes in the next round;
  // at a rate, a frame that fell due meanwhile goes now.
  void Drained(uint32_t k) {
    Conn& c = conns_[k];
    if (!More(c)) return;
    if (o_.rate <= 0) {
      ready_.push_back({k, c.gen});
    } else if (c.due) {
      c.due = false;
      const uint32_t gen = c.gen;
      SendFrame(k);
      ScheduleNext(k, gen);
    }
  }

  // The send timer of a connection at a rate: there is one while no frame is overdue.
  void ScheduleNext(uint32_t k, uint32_t gen) {
    Conn& c = conns_[k];
    if (c.gen == gen && c.state == Conn::Open && More(c)) {
      timers_.push({std::max(c.nextSend, Clock::now()), k, c.gen, Timer::Send});
    }
  }

  void RunTimers(Clock::time_point now) {
    while (!timers_.empty() && timers_.top().at <= now) {
      const Timer t = timers_.top();
      timers_.pop();
      Conn& c = conns_[t.conn];
      if (t.gen != c.gen) continue;
      if (t.kind == Timer::Dial) {
        if (c.state == Conn::Closed) Dial(t.conn);
      } else if (c.state == Conn::Open && More(c)) {
        if (Writing(c)) {
          c.due = true;  // sent, and the timer set again, once the previous frame is out
        } else {
          SendFrame(t.conn);
          ScheduleNext(t.conn, t.gen);
        }
      }
    }
  }

  // One frame per ready connection per round, so that no connection starves the others.
  void RunReady() {
    std::vector<std::pair<uint32_t, uint32_t>> round;
    round.swap(ready_);
    for (const auto& [k, gen] : round) {
      Conn& c = conns_[k];
      if (c.gen != gen || c.state != Conn::Open || Writing(c) || !More(c)) continue;
      SendFrame(k);
    }
  }

  void Handle(const epoll_event& ev) {
    const uint32_t k = uint32_t(ev.data.u64);
    const uint32_t gen = uint32_t(ev.data.u64 >> 32);
    if (k >= conns_.size()) return;
    Conn& c = conns_[k];
    if (c.gen != gen || c.fd < 0) return;
    if (c.state == Conn::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (ev.events & (EPOLLERR | EPOLLHUP))) {
        ::close(c.fd);
        c.fd = -1;
        ++c.gen;
        DialFailed(k, err ? err : ECONNRESET);
        return;
      }
      Opened(k);
      return;
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      const ssize_t n = ::recv(c.fd, rbuf_.data(), rbuf_.size(), 0);
      if (n > 0) {
        bytesReceived_ += uint64_t(n);
        if (!c.firstByte) {
          c.firstByte = true;
          const auto now = Clock::now();
          firstByteMs_.push_back(Ms(now - c.dialAt));
          lastFirstByte_ = now;
        }
        if (o_.print) std::printf("devsim [%llu] <- %s\n", (unsigned long long)c.id, Hex(rbuf_.data(), size_t(n)).c_str());
        if (o_.echo) {
          const bool idle = !Writing(c);
          c.pending.insert(c.pending.end(), rbuf_.begin(), rbuf_.begin() + n);
          if (idle && !Flush(k)) return;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        Close(k);
        return;
      }
    }
    if ((ev.events & EPOLLOUT) && Writing(c)) Flush(k);
  }

  // Done when every connection has sent its --count frames (a closed one that will redial is
  // not done), or, without reconnecting, when every connection has been tried and is gone.
  bool Finished() const {
    if (o_.count > 0) {
      bool all = true;
      for (const auto& c : conns_) {
        const bool done = c.state == Conn::Open ? !More(c) && !Writing(c)
                                                : c.state == Conn::Closed && !o_.reconnect && c.attempts > 0;
        if (!done) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    if (!o_.reconnect) {
      for (const auto& c : conns_) {
        if (c.state != Conn::Closed || c.attempts == 0) return false;
      }
      return true;
    }
    return false;
  }

  bool AllGreeted() const {
    for (const auto& c : conns_) {
      if (c.state == Conn::Open && !c.firstByte) return false;
    }
    return true;
  }

  void Report(const char* what) {
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    size_t open = 0;
    for (const auto& c : conns_) open += c.state == Conn::Open;
    std::printf("devsim %s: %.1fs open=%zu frames=%llu bytes=%llu frames/s=%.0f received=%llu "
                "reconnects=%llu failed-dials=%llu\n",
                what, secs, open, (unsigned long long)framesSent_, (unsigned long long)bytesSent_,
                secs > 0 ? double(framesSent_) / secs : 0.0, (unsigned long long)bytesReceived_,
                (unsigned long long)reconnects_, (unsigned long long)failedDials_);
    std::fflush(stdout);
  }

  // Connect times, and connect() to the server's first byte: the rates are over the time from the
  // first dial to the last connection that got there.
  void ReportConnects() {
    if (!connectMs_.empty()) {
      const double span = std::chrono::duration<double>(lastOpen_ - start_).count();
      std::printf("devsim connects: %zu in %.2fs (%.0f/s), connect ms %s\n", connectMs_.size(), span,
                  span > 0 ? double(connectMs_.size()) / span : 0.0, Percentiles(connectMs_).c_str());
    }
    if (!dialErrors_.empty()) {
      std::string why;
      for (const auto& [err, n] : dialErrors_) why += std::string(why.empty() ? "" : ", ") + std::strerror(err) + " " + std::to_string(n);
      std::printf("devsim failed dials: %s\n", why.c_str());
    }
    if (!firstByteMs_.empty()) {
      const double span = std::chrono::duration<double>(lastFirstByte_ - start_).count();
      std::printf("devsim first bytes: %zu in %.2fs (%.0f/s), connect to first byte ms %s\n", firstByteMs_.size(),
                  span, span > 0 ? double(firstByteMs_.size()) / span : 0.0, Percentiles(firstByteMs_).c_str());
    }
    std::fflush(stdout);
  }

  const Options& o_;
  std::vector<Token> tpl_;
  sockaddr_storage addr_;
  socklen_t addrLen_;
  std::vector<Conn> conns_;
  std::mt19937_64 rng_;
  Clock::duration period_{};
  int ep_ = -1;
  Clock::time_point start_, lastStats_, lastOpen_, lastFirstByte_, doneAt_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::vector<std::pair<uint32_t, uint32_t>> ready_;
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(65536);
  std::vector<double> connectMs_, firstByteMs_;
  std::map<int, uint64_t> dialErrors_;
  uint64_t framesSent_ = 0, bytesSent_ = 0, bytesReceived_ = 0, reconnects_ = 0, failedDials_ = 0;
};

}  // namespace

// A count, rate or time that must not be negative; the parser's own range check would print the
// largest double as the upper bound.
const CLI::Validator kNotNegative(
    [](std::string& v) -> std::string {
      double d = 0;
      if (!CLI::detail::lexical_cast(v, d)) return "not a number: " + v;
      if (d < 0) return "must not be negative: " + v;
      return "";
    },
    "NOT NEGATIVE");

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "devsim: field devices for the driver (see the comment at the top of tools/devsim/main.cpp)",
      "devsim"};
  app.add_option("--host", o.host, "the driver's host")->capture_default_str();
  app.add_option("--port", o.port, "the driver's device port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--connections", o.connections, "TCP connections to open")
      ->check(CLI::Range(1, 1 << 24))
      ->capture_default_str();
  app.add_option("--rate", o.rate,
                 "frames per second per connection; 0: as fast as the sockets take them")
      ->check(kNotNegative)
      ->capture_default_str();
  app.add_option("--duration", o.duration,
                 "seconds to run; 0: until interrupted or --count is reached")
      ->check(kNotNegative);
  app.add_option("--count", o.count, "frames per connection; 0: no limit")->check(kNotNegative);
  app.add_option("--first-id", o.firstId, "the {id} field of the first connection")
      ->check(kNotNegative)
      ->capture_default_str();
  app.add_option(
         "--frame", o.frame,
         "frame template: hex bytes and {id:N} {counter:N} {rand:N} {len:N} {ms:N} {crc16} {sum8}")
      ->capture_default_str();
  app.add_flag("--print", o.print, "print what the driver sends");
  app.add_flag("--echo", o.echo, "send back what the driver sends");
  bool noReconnect = false;
  app.add_flag("--no-reconnect", noReconnect,
               "do not reconnect when the driver drops a connection");
  app.add_option("--stats", o.stats, "seconds between progress lines; 0: only at the end")
      ->check(kNotNegative);
  app.add_option("--connect-rate", o.connectRate, "dials per second; 0: all at once")
      ->check(kNotNegative);
  app.add_option(
         "--linger", o.linger,
         "with --count, seconds to stay connected until each connection has received something")
      ->check(kNotNegative);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A bad command line is status 2, whatever the parser's own code for the kind of mistake.
    return app.exit(e) == 0 ? 0 : 2;
  }
  o.reconnect = !noReconnect;
  std::vector<Token> tpl;
  if (!ParseTemplate(o.frame, tpl)) {
    std::fprintf(stderr,
                 "--frame: invalid frame template '%s'\nRun with --help for more information.\n",
                 o.frame.c_str());
    return 2;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &res); rc != 0 || !res) {
    std::fprintf(stderr, "devsim: cannot resolve %s: %s\n", o.host.c_str(), gai_strerror(rc));
    return 2;
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
  const socklen_t addrLen = res->ai_addrlen;
  freeaddrinfo(res);
  // Whatever reads our output (a terminal, a test, a pipe to grep) sees each line as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  RaiseFileLimit(size_t(o.connections) + 16);
  return Sim(o, std::move(tpl), addr, addrLen).Run();
}
