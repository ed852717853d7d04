// devsim: field devices for the driver. Opens N TCP connections, sends frames built from a
// template at a given rate (or as fast as the sockets take them), or plays a recording of a real
// device; prints, echoes or answers what the driver sends; reconnects when a connection drops,
// and reports what it did.
//
//   devsim --port 9000 --connections 10 --rate 5 --duration 30
//          --frame "AA 55 {len:1} {id:2} {counter:2} {rand:2} {crc16}"
//   devsim --port 9000 --play capture.hex --max-pause 3 --respond devsim.rules --print
//
// All connections live in one thread on epoll with non-blocking connects, so ten thousand of them
// are as cheap as ten; the open-file limit is raised to the hard limit. --connect-rate paces the
// dials (0: all at once). With --count, --linger S keeps the connections open up to S seconds after
// the last frame until each has received something. At the end devsim reports how long connects
// took and how long it was from connect() to the first byte the server wrote (a server that greets
// each connection, such as a connection script that sends on connect, shows its accept rate that
// way).
//
// Frame templates: see frame.h ({id:N}, {idtext:N}, {counter:N}, {rand:N}, {len:N}, {ms:N},
// {crc16}, {sum8}).
//
// --play FILE sends the reads of a capture (capture.h) in order on each connection, as far apart
// as the capture's times say (at most --max-pause seconds), and starts over after the last one
// (after a second, or --max-pause if shorter); --count is then the number of times it is played.
// A connection that opens again starts from the first read, as a device that reboots does.
//
// --respond FILE answers the driver's requests by the rules in FILE (responder.h). Without
// --frame or --play the connections send nothing but answers.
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

#include <fstream>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "capture.h"
#include "frame.h"
#include "responder.h"

namespace {

using Clock = std::chrono::steady_clock;
using devsim::Hex;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9000;
  int connections = 1;
  double rate = 1;  // frames per second per connection; 0: as fast as possible
  double duration = 0;  // seconds; 0: until interrupted or --count is reached
  long count = 0;       // frames (--play: passes) per connection; 0: no limit
  int firstId = 1;
  std::string frame = "AA 55 {len:1} {id:2} {counter:2} {rand:2} {crc16}";
  std::string play;                // a capture to play instead of frames
  std::optional<double> maxPause;  // seconds; the longest pause between two played reads
  std::string respond;             // a rules file
  bool print = false;
  bool echo = false;
  bool reconnect = true;
  double stats = 0;  // seconds between progress lines; 0: only at the end
  double connectRate = 0;  // initial dials per second; 0: all at once
  double linger = 0;  // seconds to stay connected after --count frames, waiting for first bytes
};

// What the connections send of their own accord.
enum class Source { Frames, Play, Nothing };

std::atomic<bool> g_stop{false};

struct Conn {
  enum State { Closed, Connecting, Open } state = Closed;
  int fd = -1;
  uint32_t gen = 0;  // bumped on every close, so that stale events and timers are recognised
  uint64_t id = 0;
  uint64_t sent = 0;    // frames (--play: reads)
  uint64_t passes = 0;  // --play: times the capture has been played to its end
  size_t playAt = 0;    // --play: the next read
  std::optional<devsim::Responder> responder;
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

// What the connections do, read from the command line and the files it names.
struct Plan {
  Source source = Source::Frames;
  devsim::Template frame;
  std::vector<devsim::CaptureRead> reads;
  std::vector<devsim::Rule> rules;  // empty: no responder
};

class Sim {
 public:
  Sim(const Options& o, Plan plan, const sockaddr_storage& addr, socklen_t addrLen)
      : o_(o),
        plan_(std::move(plan)),
        addr_(addr),
        addrLen_(addrLen),
        conns_(size_t(o.connections)),
        rng_(std::random_device{}()) {
    period_ = o.rate > 0 && plan_.source == Source::Frames
                  ? std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(1.0 / o.rate))
                  : Clock::duration::zero();
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (auto& c : conns_) {
      if (!plan_.rules.empty()) c.responder.emplace(&plan_.rules);
    }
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

  bool More(const Conn& c) const {
    switch (plan_.source) {
      case Source::Frames:
        return o_.count == 0 || c.sent < uint64_t(o_.count);
      case Source::Play:
        return o_.count == 0 || c.passes < uint64_t(o_.count);
      case Source::Nothing:
        break;
    }
    return false;
  }
  // Frames as fast as the sockets take them go round the ready list instead of timers.
  bool Flat() const { return plan_.source == Source::Frames && o_.rate <= 0; }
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
    if (plan_.source == Source::Play) {
      timers_.push({now, k, c.gen, Timer::Send});
    } else if (!Flat()) {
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
    c.playAt = 0;
    if (c.responder) c.responder->Reset();
    if (o_.reconnect) {
      timers_.push({Clock::now() + std::chrono::milliseconds(500), k, c.gen, Timer::Dial});
    }
  }

  // Builds the next frame and starts writing it.
  void SendFrame(uint32_t k) {
    if (plan_.source == Source::Play) return PlayNext(k);
    Conn& c = conns_[k];
    const auto now = Clock::now();
    c.pending = devsim::BuildFrame(plan_.frame, {c.id, c.sent, &rng_, {}});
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

  // Sends the capture's next read and sets when the one after it is due.
  void PlayNext(uint32_t k) {
    Conn& c = conns_[k];
    const auto& reads = plan_.reads;
    const auto& read = reads[c.playAt];
    // Appended: answers of the responder may still be on their way.
    c.pending.insert(c.pending.end(), read.bytes.begin(), read.bytes.end());
    ++c.sent;
    ++framesSent_;
    std::chrono::duration<double> pause{0};
    if (++c.playAt < reads.size()) {
      const auto& next = reads[c.playAt];
      if (read.ms && next.ms && *next.ms > *read.ms)
        pause = std::chrono::milliseconds(*next.ms - *read.ms);
    } else {
      c.playAt = 0;
      ++c.passes;
      pause = std::chrono::seconds(1);
    }
    if (o_.maxPause) pause = std::min(pause, std::chrono::duration<double>(*o_.maxPause));
    c.nextSend = Clock::now() + std::chrono::duration_cast<Clock::duration>(pause);
    Flush(k);
  }

  // The previous frame is out: as fast as possible means the next one goes in the next round;
  // at a rate, a frame that fell due meanwhile goes now.
  void Drained(uint32_t k) {
    Conn& c = conns_[k];
    if (!More(c)) return;
    if (Flat()) {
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
        const bool idle = !Writing(c);
        if (o_.echo) c.pending.insert(c.pending.end(), rbuf_.begin(), rbuf_.begin() + n);
        if (c.responder) Answer(c, std::span<const uint8_t>(rbuf_.data(), size_t(n)));
        if (idle && Writing(c) && !Flush(k)) return;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        Close(k);
        return;
      }
    }
    if ((ev.events & EPOLLOUT) && Writing(c)) Flush(k);
  }

  // Queues the responder's answers to what the driver sent.
  void Answer(Conn& c, std::span<const uint8_t> bytes) {
    const auto id = (unsigned long long)c.id;
    for (const auto& ex : c.responder->Take(bytes, c.id, rng_)) {
      if (ex.kind == devsim::Exchange::Unmatched) {
        // Always said: a request that no rule answers is a mistake in the rules, or the driver's.
        std::printf("devsim [%llu] no rule matches %s\n", id,
                    Hex(ex.request.data(), ex.request.size()).c_str());
        ++unmatched_;
        continue;
      }
      if (ex.answer.empty()) continue;
      if (o_.print) {
        std::printf("devsim [%llu] -> %s (rule on line %d)\n", id,
                    Hex(ex.answer.data(), ex.answer.size()).c_str(), ex.line);
      }
      c.pending.insert(c.pending.end(), ex.answer.begin(), ex.answer.end());
      ++answers_;
    }
  }

  // Done when every connection has sent its --count frames (a closed one that will redial is
  // not done), or, without reconnecting, when every connection has been tried and is gone.
  bool Finished() const {
    if (o_.count > 0 && plan_.source != Source::Nothing) {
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
    if (!plan_.rules.empty()) {
      std::printf("devsim %s: answers=%llu unmatched=%llu\n", what, (unsigned long long)answers_,
                  (unsigned long long)unmatched_);
    }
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
  Plan plan_;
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
  uint64_t answers_ = 0, unmatched_ = 0;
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

// A mistake on the command line or in a file it names: said on standard error, status 2.
int Usage(const std::string& why) {
  std::fprintf(stderr, "%s\nRun with --help for more information.\n", why.c_str());
  return 2;
}

bool ReadFile(const std::string& path, std::string& out, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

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
  app.add_option("--count", o.count,
                 "frames per connection (with --play: times the capture is played); 0: no limit")
      ->check(kNotNegative);
  app.add_option("--first-id", o.firstId, "the {id} field of the first connection")
      ->check(kNotNegative)
      ->capture_default_str();
  auto* frame =
      app.add_option("--frame", o.frame,
                     "frame template: hex bytes and {id:N} {idtext:N} {counter:N} {rand:N} {len:N} "
                     "{ms:N} {crc16} {sum8}")
          ->capture_default_str();
  auto* play = app.add_option("--play", o.play,
                              "a capture (hex lines) whose reads each connection sends, with the "
                              "capture's timing, over and over")
                   ->excludes(frame)
                   ->excludes("--rate");
  app.add_option("--max-pause", o.maxPause,
                 "with --play, the longest pause between two reads in seconds (default: as "
                 "recorded)")
      ->check(kNotNegative)
      ->needs(play);
  auto* respond = app.add_option(
      "--respond", o.respond,
      "a rules file: each line REQUEST => ANSWER, hex patterns with ?? and {rest:N}, answers as "
      "frame templates with {req:OFFSET:COUNT}; see tools/devsim/responder.h");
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
  Plan plan;
  std::string why;
  if (!o.play.empty()) {
    plan.source = Source::Play;
    std::string text;
    if (!ReadFile(o.play, text, why) || !devsim::ParseCapture(text, plan.reads, why)) {
      return Usage("--play " + o.play + ": " + why);
    }
  } else if (!respond->empty() && frame->empty()) {
    plan.source = Source::Nothing;
  } else if (!devsim::ParseTemplate(o.frame, false, plan.frame, why) || plan.frame.empty()) {
    return Usage("--frame: invalid frame template '" + o.frame + "'" +
                 (why.empty() ? "" : ": " + why));
  }
  if (!o.respond.empty()) {
    std::string text;
    if (!ReadFile(o.respond, text, why) || !devsim::ParseRules(text, plan.rules, why)) {
      return Usage("--respond " + o.respond + ": " + why);
    }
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
  return Sim(o, std::move(plan), addr, addrLen).Run();
}
