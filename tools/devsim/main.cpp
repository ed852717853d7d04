// devsim: field devices for the driver. Opens N TCP connections, sends frames built from a
// template at a given rate (or as fast as the sockets take them), prints or answers what the
// driver sends, reconnects when a connection drops, and reports what it did.
//
//   devsim --port 9000 --connections 10 --rate 5 --duration 30
//          --frame "AA 55 {len:1} {id:2} {counter:2} {rand:2} {crc16}"
//
// Frame template: space-separated tokens, each a hex byte ("AA") or a field:
//   {id:N}       connection number (from --first-id, counting up), N bytes big-endian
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
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Token {
  enum Kind { Byte, Id, Counter, Rand, Len, Crc16, Sum8, Millis } kind;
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
};

std::atomic<bool> g_stop{false};

void Usage() {
  std::fputs(
      "usage: devsim [--host H] [--port P] [--connections N] [--rate F] [--duration S] [--count N]\n"
      "              [--first-id N] [--frame TEMPLATE] [--print] [--echo] [--no-reconnect]\n"
      "              [--stats S]\n",
      stderr);
}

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
  int fd = -1;
  uint64_t id = 0;
  uint64_t sent = 0;  // frames
  std::vector<uint8_t> pending;  // frame bytes not yet written
  size_t pendingOff = 0;
  Clock::time_point nextSend;
  Clock::time_point retryAt;
};

int Dial(const Options& o) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = std::atoi(next());
    else if (a == "--connections") o.connections = std::atoi(next());
    else if (a == "--rate") o.rate = std::atof(next());
    else if (a == "--duration") o.duration = std::atof(next());
    else if (a == "--count") o.count = std::atol(next());
    else if (a == "--first-id") o.firstId = std::atoi(next());
    else if (a == "--frame") o.frame = next();
    else if (a == "--print") o.print = true;
    else if (a == "--echo") o.echo = true;
    else if (a == "--no-reconnect") o.reconnect = false;
    else if (a == "--stats") o.stats = std::atof(next());
    else {
      Usage();
      return 2;
    }
  }
  std::vector<Token> tpl;
  if (!ParseTemplate(o.frame, tpl) || o.connections < 1 || o.port <= 0 || o.rate < 0) {
    std::fprintf(stderr, "devsim: invalid arguments (frame template '%s')\n", o.frame.c_str());
    return 2;
  }
  // Whatever reads our output (a terminal, a test, a pipe to grep) sees each line as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::mt19937_64 rng{std::random_device{}()};
  const auto start = Clock::now();
  const auto period = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / o.rate))
                                 : Clock::duration::zero();
  std::vector<Conn> conns(size_t(o.connections));
  uint64_t framesSent = 0, bytesSent = 0, bytesReceived = 0, reconnects = 0, failedDials = 0;
  for (size_t k = 0; k < conns.size(); ++k) {
    conns[k].id = uint64_t(o.firstId) + k;
    conns[k].fd = Dial(o);
    if (conns[k].fd < 0) ++failedDials;
    conns[k].nextSend = start;
  }
  auto lastStats = start;
  const auto report = [&](const char* what) {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    size_t open = 0;
    for (const auto& c : conns) open += c.fd >= 0;
    std::printf("devsim %s: %.1fs open=%zu frames=%llu bytes=%llu frames/s=%.0f received=%llu "
                "reconnects=%llu failed-dials=%llu\n",
                what, secs, open, (unsigned long long)framesSent, (unsigned long long)bytesSent,
                secs > 0 ? double(framesSent) / secs : 0.0, (unsigned long long)bytesReceived,
                (unsigned long long)reconnects, (unsigned long long)failedDials);
    std::fflush(stdout);
  };

  std::vector<pollfd> pfds;
  std::vector<uint8_t> rbuf(65536);
  while (!g_stop) {
    const auto now = Clock::now();
    if (o.duration > 0 && now - start >= std::chrono::duration<double>(o.duration)) break;
    if (o.stats > 0 && now - lastStats >= std::chrono::duration<double>(o.stats)) {
      report("progress");
      lastStats = now;
    }
    bool allDone = o.count > 0;
    pfds.clear();
    auto wake = now + std::chrono::milliseconds(200);
    for (auto& c : conns) {
      if (c.fd < 0) {
        if (o.reconnect && now >= c.retryAt) {
          c.fd = Dial(o);
          if (c.fd >= 0) {
            ++reconnects;
          } else {
            ++failedDials;
            c.retryAt = now + std::chrono::milliseconds(500);
          }
        }
        if (c.fd < 0) {
          pfds.push_back({-1, 0, 0});
          if (o.reconnect) allDone = false;
          continue;
        }
      }
      const bool more = o.count == 0 || c.sent < uint64_t(o.count);
      if (more || c.pendingOff < c.pending.size()) allDone = false;
      if (c.pendingOff >= c.pending.size() && more && now >= c.nextSend) {
        c.pending = BuildFrame(tpl, c.id, c.sent, rng);
        c.pendingOff = 0;
        ++c.sent;
        ++framesSent;
        c.nextSend = period.count() ? std::max(c.nextSend + period, now - period) : now;
      }
      short events = POLLIN;
      if (c.pendingOff < c.pending.size()) events |= POLLOUT;
      else if (more && c.nextSend < wake) wake = c.nextSend;
      pfds.push_back({c.fd, events, 0});
    }
    if (allDone) break;
    if (!o.reconnect) {
      size_t open = 0;
      for (const auto& c : conns) open += c.fd >= 0;
      if (open == 0) break;
    }
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    ::poll(pfds.data(), pfds.size(), int(std::max<int64_t>(0, waitMs.count())));
    for (size_t k = 0; k < conns.size(); ++k) {
      Conn& c = conns[k];
      const pollfd& p = pfds[k];
      if (c.fd < 0 || p.fd < 0) continue;
      bool drop = false;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(c.fd, rbuf.data(), rbuf.size(), 0);
        if (n > 0) {
          bytesReceived += uint64_t(n);
          if (o.print) std::printf("devsim [%llu] <- %s\n", (unsigned long long)c.id, Hex(rbuf.data(), size_t(n)).c_str());
          if (o.echo) {
            c.pending.insert(c.pending.end(), rbuf.begin(), rbuf.begin() + n);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop = true;
        }
      }
      if (!drop && (p.revents & POLLOUT) && c.pendingOff < c.pending.size()) {
        const ssize_t n = ::send(c.fd, c.pending.data() + c.pendingOff, c.pending.size() - c.pendingOff, MSG_NOSIGNAL);
        if (n > 0) {
          c.pendingOff += size_t(n);
          bytesSent += uint64_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          drop = true;
        }
      }
      if (drop) {
        if (o.print) std::printf("devsim [%llu] connection closed by the driver\n", (unsigned long long)c.id);
        ::close(c.fd);
        c.fd = -1;
        c.pending.clear();
        c.pendingOff = 0;
        c.retryAt = Clock::now() + std::chrono::milliseconds(500);
      }
    }
  }
  report("done");
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  return 0;
}
