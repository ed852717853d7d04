#include "driver/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>

#include "common/metric_families.h"
#include "driver/device_mgr.h"
#include "driver/logging.h"
#include "driver/tcp_connection.h"
#include "log/log.h"
#include "sdk/readiness.h"

namespace tsd::driver {

namespace asio = boost::asio;
using asio::ip::tcp;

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

// Whether the process can still open a few descriptors (tried by duplicating `fd`): building a
// connection's runtimes may need descriptors of the script engine's own, and the engine aborts the
// process when it cannot get them.
bool DescriptorHeadroom(int fd) {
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

// Accepted connections whose runtimes are not built yet; beyond this the listener waits and
// further connections stay in the kernel's backlog.
constexpr size_t kMaxBuilding = 256;

// How long stop lets connections end by themselves without any of them ending before it cancels
// the scripts still running: a script stuck in a loop or a wait is given up on after this, while
// ten thousand connections that each run their connection script once more are all let finish.
constexpr auto kStopGrace = std::chrono::seconds(2);
// However steadily they end, after this long the scripts still running are cancelled.
constexpr auto kStopLimit = std::chrono::seconds(20);

}  // namespace

// The listening socket on the engine's loop; all of it on its strand.
struct TcpServer::Listener {
  explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  int fd = -1;  // the acceptor's descriptor: connections are taken with accept4 on readiness
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer timer;
  std::chrono::milliseconds backoff{0};
  int heldFd = -1;  // taken, waiting for descriptors to spare
  sockaddr_storage heldAddr{};
  bool closed = false;
};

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
  s->lazyRuntimes_ = parts.engine.lazyRuntimes;
  s->engine_ = Engine::New(parts.engine);
  auto timers = Timers::newTimers(s->clientCtx_, s->timers_, s->engine_);
  if (!timers) {
    s->shutdown();
    return std::unexpected(timers.error());
  }
  s->timerSet_ = std::move(*timers);
  return s;
}

TcpServer::~TcpServer() { shutdown(); }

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
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  {
    // A stop that came while this start was on its way wins: nothing is left listening.
    ReaderLock lock(clientLock_);
    if (stopped_) {
      ::close(fd);
      return Ok();
    }
    auto listener = std::make_shared<Listener>(engine_->io());
    boost::system::error_code ec;
    listener->acceptor = std::make_unique<tcp::acceptor>(listener->strand);
    listener->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(fmt::format("监听地址 {} 失败, {}", address, ec.message()));
    }
    listener->fd = fd;
    listener_ = listener;
  }
  log::InfoContext(ctx_, "启动服务: 服务已启动, listening on {}", address);
  engine_->Start();
  sdk::ProcessReadiness().SetServerListening(true);
  NewLoggerWithGroup({WithModule(std::string(kModuleServer))}).Infof("客户端接入: 开始接受客户端连接");
  asio::post(listener_->strand, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->acceptNext();
  });
  if (timerSet_ && timerSet_->usable()) {
    timerSet_->startTimers(ctx_, [weak = weak_from_this()] {
      // A snapshot: the run goes on without the lock, and connections open and end meanwhile.
      auto s = weak.lock();
      return s ? s->clients() : std::vector<std::shared_ptr<TcpClient>>{};
    });
  }
  return Ok();
}

// On the listener's strand. Waits for the listener to be readable and takes one connection with
// accept4, so that running out of descriptors can be waited out with the device still queued.
void TcpServer::acceptNext() {
  auto l = listener_;
  if (!l || l->closed) return;
  {
    std::lock_guard lock(liveMu_);
    if (building_ >= kMaxBuilding) {
      // The build that brings the count down resumes accepting.
      acceptPaused_ = true;
      return;
    }
  }
  if (l->heldFd >= 0) {
    takeHeld();
    return;
  }
  l->acceptor->async_wait(tcp::acceptor::wait_read,
                          asio::bind_executor(l->strand, [weak = weak_from_this(), l](const boost::system::error_code& ec) {
                            auto self = weak.lock();
                            if (self && !ec && !l->closed) self->acceptOne();
                          }));
}

void TcpServer::retryAccept(std::chrono::milliseconds after) {
  auto l = listener_;
  l->timer.expires_after(after);
  l->timer.async_wait(asio::bind_executor(l->strand, [weak = weak_from_this()](const boost::system::error_code& e) {
    auto self = weak.lock();
    if (self && !e) self->acceptNext();
  }));
}

void TcpServer::acceptOne() {
  auto l = listener_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Nothing there after all, or a peer that gave up before we took it.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO) {
      acceptNext();
      return;
    }
    // Running out of descriptors or memory passes once connections end; giving up would leave a
    // server that looks alive and never accepts again.
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      l->backoff = NextBackoff(l->backoff);
      NewLoggerWithGroup({WithModule(std::string(kModuleServer))})
          .Errorf("客户端接入: 接受客户端连接失败, {}, {}ms 后重试", std::strerror(err), l->backoff.count());
      retryAccept(l->backoff);
      return;
    }
    return;  // the listener is unusable: this server accepts no more
  }
  l->heldFd = fd;
  l->heldAddr = ss;
  takeHeld();
}

// The connection just taken is built once the process has descriptors to spare for it.
void TcpServer::takeHeld() {
  auto l = listener_;
  if (!DescriptorHeadroom(l->heldFd)) {
    l->backoff = NextBackoff(l->backoff);
    NewLoggerWithGroup({WithModule(std::string(kModuleServer))})
        .Errorf("客户端接入: 可用文件描述符不足, {}ms 后重试", l->backoff.count());
    retryAccept(l->backoff);
    return;
  }
  l->backoff = std::chrono::milliseconds(0);
  const int fd = std::exchange(l->heldFd, -1);
  onAccepted(fd, l->heldAddr);
  acceptNext();
}

void TcpServer::onAccepted(int fd, const sockaddr_storage& ss) {
  const PeerAddr peer = PeerOf(ss);
  const std::string addr = PeerText(peer);
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleServer))});
  logger.Infof("客户端接入: 有新客户端 '{}' 接入", addr);
  std::shared_ptr<TcpClient> client;
  try {
    std::string id = NewClientId();
    tcp::socket socket(engine_->io());
    boost::system::error_code ec;
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      logger.Errorf("客户端接入: 初始化客户端 '{}' 失败, {}", addr, ec.message());
      return;
    }
    const auto& o = engine_->options();
    auto conn = TcpConnection::New(engine_, std::move(socket), {o.writeQueueBytes, o.writeTimeout}, addr);
    std::weak_ptr<TcpServer> weak = weak_from_this();
    client = TcpClient::New(clientCtx_, std::move(id), peer, std::move(conn), engine_, engine_->AcquireGroup(),
                            bufferSize_, [weak](const std::string& clientId) {
                              if (auto s = weak.lock()) {
                                s->onClientClosed(clientId);
                                s->connectionEnded();
                              }
                            });
  } catch (const std::exception& e) {
    const Context lctx = NewLoggerContext(ctx_, {WithModule(std::string(kModuleConn))});
    log::ErrorContext(lctx, "panic: 初始客户端 '{}' 失败, {}", addr, e.what());
    logger.Errorf("客户端接入: 初始化客户端 '{}' 失败, {}", addr, e.what());
    if (!client) ::close(fd);
    return;
  }
  {
    std::lock_guard lock(liveMu_);
    ++live_;
    ++building_;
  }
  // Building a connection's runtimes takes milliseconds of CPU: the script pool does it, on the
  // lane of the connection's group, while this thread goes back to accepting. It goes before the
  // work the lane already holds for the group's open connections (their first packets and the
  // runtimes those need), so that in a burst every device is greeted as early as it can be.
  const bool posted = client->post(
      [weak = weak_from_this(), client] {
        if (auto self = weak.lock()) {
          self->build(client);
        } else {
          client->discard();
        }
      },
      /*urgent=*/true);
  if (!posted) {
    client->discard();
    connectionEnded();
  }
}

// On the connection's lane.
void TcpServer::build(const std::shared_ptr<TcpClient>& client) {
  const std::string addr = client->remoteAddr();
  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleServer))});
  Status built = Ok();
  try {
    built = client->build(scripts_, lazyRuntimes_);
  } catch (const std::exception& e) {
    const Context lctx = NewLoggerContext(ctx_, {WithModule(std::string(kModuleConn))});
    log::ErrorContext(lctx, "panic: 初始客户端 '{}' 失败, {}", addr, e.what());
    built = Fail(e.what());
  }
  {
    std::lock_guard lock(liveMu_);
    --building_;
    if (acceptPaused_ && building_ < kMaxBuilding / 2) {
      acceptPaused_ = false;
      if (auto l = listener_) {
        asio::post(l->strand, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->acceptNext();
        });
      }
    }
  }
  if (!built) {
    logger.Errorf("客户端接入: 初始化客户端 '{}' 失败, {}", addr, built.error());
    client->discard();
    connectionEnded();
    return;
  }
  bool admitted = false;
  {
    WriterLock lock(clientLock_);
    // A connection accepted while the server was being stopped stays out; it ends at once.
    if (!stopped_) {
      clients_[client->clientId()] = client;
      admitted = true;
    }
  }
  if (admitted) {
    logger.Infof("客户端接入: 新客户端 '{}' 接入完成", addr);
  } else {
    client->close();
  }
  // Reading starts only now that the map holds the connection: its clean-up, which removes it
  // again, can never come before the insertion.
  client->startReceiving();
}

void TcpServer::connectionEnded() {
  std::lock_guard lock(liveMu_);
  if (live_ > 0) --live_;
  liveCv_.notify_all();
}

void TcpServer::onClientClosed(const std::string& clientId) {
  WriterLock lock(clientLock_);
  clients_.erase(clientId);
}

void TcpServer::stop(const Context& ctx) {
  if (!listener_) log::ErrorContext(ctx, "停止服务失败, invalid argument");
  shutdown();
}

void TcpServer::closeAll() {
  std::vector<std::shared_ptr<TcpClient>> open;
  {
    WriterLock lock(clientLock_);
    stopped_ = true;
    for (auto& [id, c] : clients_) open.push_back(c);
    clients_.clear();
  }
  // Each ends by itself now: its reader fails, and its clean-up runs on its lane.
  for (auto& c : open) c->close();
  if (auto l = listener_) {
    sdk::ProcessReadiness().SetServerListening(false);
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(l->strand, [l, done] {
      l->closed = true;
      boost::system::error_code ig;
      l->timer.cancel();
      if (l->heldFd >= 0) ::close(std::exchange(l->heldFd, -1));
      l->acceptor->close(ig);
      done->set_value();
    });
    // Once the listener is closed no connection can come in behind the count stop waits on.
    closed.wait_for(std::chrono::seconds(5));
  }
}

void TcpServer::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  closeAll();
  if (timerSet_) timerSet_->stop();
  if (!engine_) return;
  // Connections end by themselves once closed (their clean-up runs the connection script), and a
  // timer run in progress finishes; whatever script still runs after the grace period is
  // cancelled, so this always ends.
  const auto settled = [this] { return live_ == 0 && (!timerSet_ || timerSet_->idle()); };
  const auto start = std::chrono::steady_clock::now();
  auto progressAt = start;
  size_t lastLive = SIZE_MAX;
  bool cancelled = false;
  std::unique_lock lock(liveMu_);
  while (!liveCv_.wait_for(lock, std::chrono::milliseconds(20), settled)) {
    const auto now = std::chrono::steady_clock::now();
    if (live_ != lastLive) {
      lastLive = live_;
      progressAt = now;
    }
    if (!cancelled && (now - progressAt >= kStopGrace || now - start >= kStopLimit)) {
      log::WarnContext(ctx_, "停止服务: {} 个连接未在 {}s 内结束, 中止仍在运行的脚本", live_,
                       std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
      engine_->CancelScripts();
      cancelled = true;
    }
  }
  lock.unlock();
  engine_->Stop();
}

Status TcpServer::sendCommand(const Context& ctx, const std::string& serialNo,
                              const std::string& table, const std::string& device,
                              const Command& cmd) {
  const auto client = clientCtx_->deviceMgr->GetClientByTableAndDeviceId(table, device);
  if (!client) {
    metrics::Families().commands_no_connection.Inc();
    return Fail(std::string(kNoConnectionText));
  }
  metrics::Families().commands_routed.Inc();
  return client->sendCommand(ctx, serialNo, table, device, cmd);
}

std::vector<std::shared_ptr<TcpClient>> TcpServer::clients() const {
  ReaderLock lock(clientLock_);
  std::vector<std::shared_ptr<TcpClient>> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back(c);
  return out;
}

size_t TcpServer::clientCount() const {
  ReaderLock lock(clientLock_);
  return clients_.size();
}

}  // namespace tsd::driver
