#include "driver/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "driver/device_mgr.h"
#include "driver/logging.h"
#include "log/log.h"

namespace tsd::driver {

namespace {

PeerAddr PeerOf(const sockaddr_storage& ss) {
  PeerAddr p;
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    p.port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as mapped addresses; they are IPv4 peers.
      in_addr v4;
      std::memcpy(&v4, &a.sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      p.v6 = true;
    }
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    p.port = ntohs(a.sin_port);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  }
  p.host = host;
  return p;
}

// The wait after a refused accept or a shortage of descriptors: 5 ms, doubling up to 1 s.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  return previous.count() == 0 ? milliseconds(5) : std::min(previous * 2, milliseconds(1000));
}

}  // namespace

std::string NewClientId() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("random source: ") + std::strerror(errno));
    }
    got += size_t(n);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

Result<std::shared_ptr<TcpServer>> newTcpServer(ServerParts parts) {
  std::shared_ptr<TcpServer> s(new TcpServer());
  auto mgr = NewDeviceMgr();
  for (auto& table : parts.tables) mgr->AddTable(parts.runCtx, table.Id, std::move(table.Devices));
  s->ctx_ = NewLoggerContext(parts.runCtx, {WithModule(std::string(kModuleServer))});
  s->clientCtx_ = NewClientContext(parts.runCtx, parts.managedContext, std::move(mgr), parts.app,
                                   parts.apiClient);
  s->scripts_ = std::move(parts.scripts);
  s->timers_ = std::move(parts.timers);
  auto timers = Timers::newTimers(s->clientCtx_, s->timers_);
  if (!timers) return std::unexpected(timers.error());
  s->timerSet_ = std::move(*timers);
  return s;
}

TcpServer::~TcpServer() {
  if (timerSet_) timerSet_->stop();
  stopBuilders();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) {
      acceptThread_.detach();
    } else {
      {
        std::lock_guard l(stopWaitMu_);
        stopRequested_ = true;
      }
      stopWait_.notify_all();
      std::lock_guard lock(listenerLock_);
      if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
}

Status TcpServer::start(int64_t port, int64_t delayMs, int64_t bufferSize) {
  if (port < 0 || port > 65535) {
    return Fail(fmt::format("无效的端口 {}, address {}: invalid port", port, port));
  }
  if (!waitStartDelay(ctx_, delayMs)) return Ok();
  bufferSize_ = bufferSize;
  log::InfoContext(ctx_, "启动服务: 接收缓冲区大小 {} byte", bufferSize);
  return startListening(int(port));
}

Status TcpServer::startListening(int port) {
  const std::string address = fmt::format(":{}", port);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("监听地址 {} 失败, socket: {}", address, std::strerror(errno)));
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Fail(fmt::format("监听地址 {} 失败, listen tcp {}: bind: {}", address, address, why));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  boundPort_ = PeerOf(bound).port;
  // Held until the threads run, so that a stop waits for them and then ends them.
  std::shared_lock stopLock(clientLock_);
  if (stopped_) {
    // A stop that came while this start was on its way wins: nothing is left listening.
    ::close(fd);
    return Ok();
  }
  {
    std::lock_guard lock(listenerLock_);
    listener_ = fd;
  }
  log::InfoContext(ctx_, "启动服务: 服务已启动, listening on {}", address);
  // One per core (building is CPU work), at least two so one slow connection script does not
  // hold up everyone, and not more than eight.
  const unsigned builders = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < builders; ++i) {
    builders_.emplace_back([self = shared_from_this()] { self->build(); });
  }
  acceptThread_ = std::thread([self = shared_from_this(), fd] { self->accept(fd); });
  if (timerSet_ && timerSet_->usable()) {
    timerSet_->startTimers(ctx_, [this](const auto& run) {
      // The map cannot change during a run: connections that open or end wait for it.
      std::shared_lock lock(clientLock_);
      std::vector<std::shared_ptr<TcpClient>> open;
      open.reserve(clients_.size());
      for (const auto& [id, c] : clients_) open.push_back(c);
      run(open);
    });
  }
  return Ok();
}

void TcpServer::accept(int listenFd) {
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleServer))});
  logger.Infof("客户端接入: 开始接受客户端连接");
  std::chrono::milliseconds backoff{0};
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // A signal or a peer that gave up before we took it is no reason to stop serving.
      if (err == EINTR || err == ECONNABORTED) continue;
      // Running out of descriptors or memory passes once connections end; leaving the loop would
      // leave a server that looks alive and never accepts again. Waiting (rather than retrying at
      // once) keeps the pending connection queued instead of spinning on it.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = NextBackoff(backoff);
        logger.Errorf("客户端接入: 接受客户端连接失败, {}, {}ms 后重试", std::strerror(err),
                      backoff.count());
        if (!waitUnlessStopped(backoff)) return;
        continue;
      }
      // The listener was closed by stop (or is otherwise unusable): this server is done.
      return;
    }
    backoff = std::chrono::milliseconds(0);
    // Building a connection's runtimes needs descriptors of its own, and the script engine aborts
    // the process when it cannot get them. So the connection waits here until there is room.
    while (!descriptorHeadroom(fd)) {
      backoff = NextBackoff(backoff);
      logger.Errorf("客户端接入: 可用文件描述符不足, {}ms 后重试", backoff.count());
      if (!waitUnlessStopped(backoff)) {
        ::close(fd);
        return;
      }
    }
    backoff = std::chrono::milliseconds(0);
    const PeerAddr peer = PeerOf(ss);
    logger.Infof("客户端接入: 有新客户端 '{}' 接入", PeerText(peer));
    // Building a connection's four runtimes takes milliseconds of CPU; the builders do it on
    // every core while this thread goes back to accepting. A full queue holds further
    // connections in the kernel's backlog.
    std::unique_lock lock(pendingMu_);
    pendingCv_.wait(lock, [this] { return pending_.size() < kMaxPending || buildersStop_; });
    if (buildersStop_) {
      ::close(fd);
      return;
    }
    pending_.push_back({fd, peer});
    pendingCv_.notify_all();
  }
}

void TcpServer::build() {
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleServer))});
  for (;;) {
    Pending next;
    {
      std::unique_lock lock(pendingMu_);
      pendingCv_.wait(lock, [this] { return !pending_.empty() || buildersStop_; });
      if (buildersStop_) return;  // stop closes what is still queued
      next = pending_.front();
      pending_.pop_front();
      pendingCv_.notify_all();
    }
    const std::string addr = PeerText(next.peer);
    auto client = newClient(next.fd, next.peer);
    if (!client) {
      logger.Errorf("客户端接入: 初始化客户端 '{}' 失败, {}", addr, client.error());
      continue;
    }
    {
      std::unique_lock lock(clientLock_);
      // A connection that already ended (its clean-up ran before we got here) stays out, and so
      // does one accepted while the server was being stopped.
      if (stopped_) {
        (*client)->close();
        continue;
      }
      if (!(*client)->ended()) clients_[(*client)->clientId()] = *client;
    }
    logger.Infof("客户端接入: 新客户端 '{}' 接入完成", addr);
  }
}

void TcpServer::stopBuilders() {
  {
    std::lock_guard lock(pendingMu_);
    buildersStop_ = true;
    for (const Pending& p : pending_) ::close(p.fd);
    pending_.clear();
  }
  pendingCv_.notify_all();
  for (auto& t : builders_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Result<std::shared_ptr<TcpClient>> TcpServer::newClient(int fd, PeerAddr peer) {
  const std::string addr = PeerText(peer);
  const Context lctx = NewLoggerContext(ctx_, {WithModule(std::string(kModuleConn))});
  bool handedOver = false;  // from then on the client owns the socket
  try {
    std::string id = NewClientId();
    std::weak_ptr<TcpServer> weak = weak_from_this();
    handedOver = true;
    auto c = TcpClient::newClient(clientCtx_, std::move(id), fd, peer, bufferSize_, scripts_,
                                  [weak](const std::string& clientId) {
                                    if (auto s = weak.lock()) s->onClientClosed(clientId);
                                  });
    if (!c) return FailWrap(fmt::format("创建客户端 '{}' 对象失败", addr), c.error());
    if (auto st = (*c)->init(); !st) {
      (*c)->close();
      return std::unexpected(st.error());
    }
    return *c;
  } catch (const std::exception& e) {
    if (!handedOver) ::close(fd);
    log::ErrorContext(lctx, "panic: 初始客户端 '{}' 失败, {}", addr, e.what());
    return Fail(e.what());
  } catch (...) {
    if (!handedOver) ::close(fd);
    return Fail("unknown failure");
  }
}

bool TcpServer::descriptorHeadroom(int fd) {
  // Enough for the engine's wake-up descriptors and a log file rotation, with room to spare.
  constexpr int kHeadroom = 16;
  int spare[kHeadroom];
  int n = 0;
  while (n < kHeadroom) {
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) break;
    spare[n++] = d;
  }
  for (int i = 0; i < n; ++i) ::close(spare[i]);
  return n == kHeadroom;
}

bool TcpServer::waitUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(stopWaitMu_);
  return !stopWait_.wait_for(lock, d, [this] { return stopRequested_; });
}

void TcpServer::onClientClosed(const std::string& clientId) {
  std::unique_lock lock(clientLock_);
  clients_.erase(clientId);
}

void TcpServer::stop(const Context& ctx) {
  {
    {
      std::lock_guard l(stopWaitMu_);
      stopRequested_ = true;
    }
    stopWait_.notify_all();
    std::unique_lock lock(clientLock_);
    stopped_ = true;
    for (auto& [id, c] : clients_) c->close();
    clients_.clear();
    std::lock_guard l(listenerLock_);
    if (listener_ < 0) {
      log::ErrorContext(ctx, "停止服务失败, invalid argument");
    } else {
      ::shutdown(listener_, SHUT_RDWR);
    }
  }
  // Outside the client lock: the accept thread may be waiting for it to enter a last client, and
  // a timer run holds its read side until the run ends.
  if (timerSet_) timerSet_->stop();
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) {
    acceptThread_.join();
  }
  stopBuilders();
  // Released only now that no thread can be waiting in accept on it.
  std::lock_guard l(listenerLock_);
  if (listener_ >= 0 && !acceptThread_.joinable()) {
    ::close(listener_);
    listener_ = -1;
  }
}

Status TcpServer::sendCommand(const Context& ctx, const std::string& serialNo,
                              const std::string& table, const std::string& device,
                              const Command& cmd) {
  const auto client = clientCtx_->deviceMgr->GetClientByTableAndDeviceId(table, device);
  if (!client) return Fail("未找到设备所属客户端连接, 设备未注册或设备未上报实时数据");
  return client->sendCommand(ctx, serialNo, table, device, cmd);
}

std::vector<std::shared_ptr<TcpClient>> TcpServer::clients() const {
  std::shared_lock lock(clientLock_);
  std::vector<std::shared_ptr<TcpClient>> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back(c);
  return out;
}

size_t TcpServer::clientCount() const {
  std::shared_lock lock(clientLock_);
  return clients_.size();
}

}  // namespace tsd::driver
