/*
 * Runs mosquitto as a child process for tests, and a TCP relay in front of a broker that can be
 * cut and reopened. The broker side writes a configuration into its temporary directory, launches
 * the process and polls its port; a restart reuses both directory and port. The relay has an
 * accept thread for each opened listener and two threads for each connection, one per direction. A
 * mutex guards its listener, socket list and thread list. A cut shuts the sockets down, which
 * wakes the blocked threads so that they close them and end.
 */
#include "mosquitto_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tsd::testsupport {

std::unique_ptr<MosquittoBroker> MosquittoBroker::Start(std::string* why,
                                                        const std::string& extra_config) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  if (b->dir_.path().empty()) {
    if (why) *why = "cannot create a temporary directory";
    return nullptr;
  }
  b->port_ = FreeLoopbackPort();
  {
    // The inner block closes the stream, and so flushes it, before Launch has mosquitto read the
    // file.
    std::ofstream conf(b->dir_.path() + "/mosquitto.conf");
    conf << "listener " << b->port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << extra_config;
  }
  if (!b->Launch(why)) return nullptr;
  return b;
}

std::unique_ptr<MosquittoBroker> MosquittoBroker::StartTls(const TlsListener& tls,
                                                           std::string* why) {
  const int tls_port = FreeLoopbackPort();
  // Mosquitto applies certificate options to the listener named last, so this text has to open
  // with its own listener line; Start appends it after the plain listener.
  std::string conf = "listener " + std::to_string(tls_port) + " 127.0.0.1\n" + "certfile " +
                     tls.cert + "\nkeyfile " + tls.key + "\n";
  if (!tls.ca.empty()) conf += "cafile " + tls.ca + "\n";
  conf += std::string("require_certificate ") + (tls.requireClientCert ? "true" : "false") + "\n";
  // Started as root, mosquitto would read the keys as its own user, which cannot enter our
  // private temporary directories. Without root the line has no effect.
  conf += "user root\n";
  auto b = Start(why, conf);
  if (!b) return nullptr;
  b->tls_port_ = tls_port;
  // Start has only seen the plain port answer, so the TLS port gets a wait of its own: up to 200
  // polls 50 ms apart, about 10 s.
  for (int i = 0; i < 200 && !PortAccepts(tls_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!PortAccepts(tls_port)) {
    if (why)
      *why = "mosquitto's TLS listener did not come up: " +
             TailOfFile(b->dir_.path() + "/mosquitto.log");
    return nullptr;
  }
  return b;
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Launch(std::string* why) {
  const std::string log = dir_.path() + "/mosquitto.log";
  if (!process_.Start({"/usr/sbin/mosquitto", "-c", dir_.path() + "/mosquitto.conf"}, {}, log)) {
    if (why) *why = "cannot start mosquitto";
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    if (PortAccepts(port_)) return true;
    if (!process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (why) *why = "mosquitto did not come up: " + TailOfFile(log);
  process_.Stop();
  return false;
}

void MosquittoBroker::Stop() {
  Resume();  // a frozen process would sit out the whole grace time
  process_.Stop();
}

bool MosquittoBroker::Restart(std::string* why) {
  Stop();
  return Launch(why);
}

void MosquittoBroker::Pause() {
  if (process_.Running()) ::kill(process_.pid(), SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (process_.Running()) ::kill(process_.pid(), SIGCONT);
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

std::unique_ptr<BrokerGate> BrokerGate::Start(int target_port, std::string* why) {
  std::unique_ptr<BrokerGate> g(new BrokerGate());
  // Set before Listen, which starts the thread that reads it.
  g->target_port_ = target_port;
  g->port_ = FreeLoopbackPort();
  if (!g->Listen()) {
    if (why) *why = "cannot listen on the gate's port";
    return nullptr;
  }
  return g;
}

BrokerGate::~BrokerGate() {
  Cut();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // After Cut no accept loop gets past its listener check, so the list no longer grows. The
    // joins run without the lock because a finishing relay may need it to close its sockets.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool BrokerGate::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets a reopened gate bind the same port while connections from before the cut are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mu_);
  listener_ = fd;
  threads_.emplace_back([this, fd] { AcceptLoop(fd); });
  return true;
}

bool BrokerGate::Open() {
  {
    std::lock_guard lock(mu_);
    if (listener_ >= 0) return true;
  }
  // The old listener may still be closing.
  for (int i = 0; i < 50; ++i) {
    if (Listen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BrokerGate::Retarget(int target_port) { target_port_ = target_port; }

void BrokerGate::Cut() {
  std::lock_guard lock(mu_);
  // The accept loop sees the shut-down listener and closes it; the relays see their sockets
  // end and close them.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  listener_ = -1;
  for (int s : socks_) ::shutdown(s, SHUT_RDWR);
  socks_.clear();
}

void BrokerGate::AcceptLoop(int listener) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Read anew for each client, so Retarget leaves established relays on their old broker. The
    // connect runs without the lock, so Cut need not wait for it.
    sockaddr_in addr = Loopback(target_port_.load());
    if (broker < 0 || ::connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (broker >= 0) ::close(broker);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    // The loop closes its listener only after it ends, so a reopened listener cannot have the same
    // number and pass this test by chance.
    if (listener_ != listener) {  // cut meanwhile
      ::close(broker);
      ::close(client);
      break;
    }
    socks_.push_back(client);
    socks_.push_back(broker);
    // Each socket is closed by the relay that reads from it, once both directions ended.
    auto done = std::make_shared<std::atomic<int>>(0);
    auto relay = [this, done, client, broker](int from, int to) {
      Relay(from, to);
      // fetch_add returns the count before adding: 0 for the first relay to end, 1 for the second,
      // which closes both sockets. Unlisting and closing under one lock keeps Cut from shutting
      // down a reused descriptor number.
      if (done->fetch_add(1) == 1) {
        std::lock_guard lock(mu_);
        std::erase(socks_, client);
        std::erase(socks_, broker);
        ::close(client);
        ::close(broker);
      }
    };
    threads_.emplace_back(relay, client, broker);
    threads_.emplace_back(relay, broker, client);
  }
  ::close(listener);
}

void BrokerGate::Relay(int from, int to) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // send may take part of the data: if it accepts 600 of 1000 bytes, the next pass sends 400
      // from offset 600. MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE,
      // which by default would kill the test process.
      const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace tsd::testsupport
