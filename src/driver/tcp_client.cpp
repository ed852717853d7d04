#include "driver/tcp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/gofmt.h"
#include "common/strings.h"
#include "driver/client_object.h"
#include "driver/device_mgr.h"
#include "driver/logging.h"
#include "log/log.h"
#include "sdk/app.h"
#include "sdk/config.h"

namespace tsd::driver {

std::string PeerText(const PeerAddr& p) {
  return p.v6 ? fmt::format("[{}]:{}", p.host, p.port) : fmt::format("{}:{}", p.host, p.port);
}

Result<std::shared_ptr<TcpClient>> TcpClient::newClient(std::shared_ptr<const ClientContext> ctx,
                                                        std::string clientId, int fd, PeerAddr peer,
                                                        int64_t bufferSize,
                                                        const script::Scripts& scripts,
                                                        CloseHandler closeHandler) {
  std::shared_ptr<TcpClient> c(new TcpClient());
  c->ctx_ = ctx;
  c->clientId_ = std::move(clientId);
  c->fd_ = fd;
  c->peer_ = std::move(peer);
  c->addr_ = PeerText(c->peer_);
  c->maxBufferSize_ = bufferSize > 0 ? bufferSize : 4096;
  c->closeHandler_ = std::move(closeHandler);

  auto session = DeviceSession::New(ctx, scripts, nullptr, c->addr_);
  if (!session) return std::unexpected(session.error());
  c->session_ = std::move(*session);
  return c;
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpClient::init() {
  const auto self = shared_from_this();
  if (auto st = session_->Bind(self); !st) return st;
  handleConnStateChanged(true);
  std::thread([self] { self->receive(); }).detach();
  return Ok();
}

std::string TcpClient::remoteAddr() const { return addr_; }

std::string TcpClient::remoteIp() const { return peer_.host; }

Status TcpClient::writeAll(std::span<const uint8_t> data, size_t& written) {
  written = 0;
  if (fd_ < 0) {
    return Fail(fmt::format("write tcp {}: use of closed network connection", remoteAddr()));
  }
  while (written < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (cleared_.load()) {
        return Fail(fmt::format("write tcp {}: use of closed network connection", remoteAddr()));
      }
      return Fail(fmt::format("write tcp {}: {}", remoteAddr(), std::strerror(err)));
    }
    written += size_t(n);
  }
  return Ok();
}

Status TcpClient::send(std::span<const uint8_t> data) {
  std::lock_guard lock(writeLock_);
  if (cleared_.load()) return Fail("连接已断开");
  size_t written = 0;
  if (auto st = writeAll(data, written); !st) {
    close();
    return st;
  }
  return Ok();
}

void TcpClient::close() {
  // Only wakes the receive thread: the descriptor stays valid until that thread releases it.
  const bool wasCleared = cleared_.exchange(true);
  std::lock_guard fdLock(fdLock_);
  const int fd = fd_;
  if (wasCleared || fd < 0 || ::shutdown(fd, SHUT_RDWR) != 0) {
    const std::string why = (wasCleared || fd < 0) ? "use of closed network connection"
                                                    : std::strerror(errno);
    NewLoggerWithGroup({WithModule(std::string(kModuleConn))})
        .Errorf("关闭连接错误, close tcp {}: {}", remoteAddr(), why);
  }
}

void TcpClient::handleConnStateChanged(bool state) { session_->connectionState(state); }

void TcpClient::handlePacket(const log::Logger& logger, std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  const std::string addr = remoteAddr();
  if (logger.Enabled(log::Level::Debug)) {
    logger.Debugf("接收数据: 客户端={}. 从客户端接收到数据, {}", addr, FormatBytes(packet));
  }
  auto points = session_->parse(packet);
  if (!points) {
    logger.Errorf("接收数据: 客户端={}. 解析客户端数据失败, {}", addr, points.error());
    return;
  }
  if (points->empty()) {
    logger.Debugf("接收数据: 客户端={}. 客户端数据解析结果为空", addr);
    return;
  }
  for (const auto& p : *points) {
    if (auto st = ctx_->app ? ctx_->app->WritePoints(Context::Background(), p)
                            : Status(Fail("no application"));
        !st) {
      logger.Errorf("接收数据: 客户端={}. 上报数据失败, {}, {}", addr,
                    PlusV(GoStruct({{"Table", p.Table}, {"ID", p.ID}, {"CID", p.CID}})),
                    st.error());
    }
  }
}

void TcpClient::receive() {
  const auto self = shared_from_this();
  struct Cleanup {
    TcpClient& c;
    ~Cleanup() {
      if (c.ctx_->deviceMgr) (void)c.ctx_->deviceMgr->ClearClient(c.shared_from_this());
      c.ended_.store(true);
      if (c.closeHandler_) c.closeHandler_(c.clientId_);
    }
  } cleanup{*this};

  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleConn))});
  const std::string addr = remoteAddr();
  logger.Infof("接收数据: 客户端={}. 开始接收客户端的数据", addr);

  ReceiveBuffer buf(static_cast<size_t>(maxBufferSize_));
  const SplitFn split = [this](std::span<const uint8_t> pending, bool eof) {
    return session_->splitFunc(pending, eof);
  };
  const PacketFn onPacket = [&](std::span<const uint8_t> packet) { handlePacket(logger, packet); };
  bool eof = false;
  std::optional<Error> stopErr;
  std::optional<Error> readErr;
  for (;;) {
    const CutOutcome cut = CutPackets(buf, eof, split, onPacket);
    if (cut.error) {
      stopErr = cut.error;
      break;
    }
    if (cut.finished || eof) break;
    const auto space = buf.ReadSpace();
    if (space.empty()) {
      stopErr = Error(fmt::format("待处理数据超出接收缓冲区大小 {} byte", buf.capacity()));
      break;
    }
    const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      buf.Commit(size_t(n));
    } else if (n == 0 || errno != EINTR) {
      if (cleared_.load()) {
        readErr = Error(fmt::format("read tcp {}: use of closed network connection", addr));
      } else if (n < 0) {
        readErr = Error(fmt::format("read tcp {}: {}", addr, std::strerror(errno)));
      }
      eof = true;
    }
  }
  if (!stopErr && readErr) stopErr = readErr;
  if (stopErr) logger.Errorf("接收数据: 客户端={}. 从客户端读取数据异常, {}", addr, *stopErr);
  logger.Infof("接收数据: 客户端={}. 停止从客户端接收数据", addr);

  {
    std::lock_guard lock(writeLock_);
    std::lock_guard fdLock(fdLock_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
  }
  handleConnStateChanged(false);
}

Status TcpClient::sendCommand(const Context& ctx, const std::string& serialNo,
                              const std::string& table, const std::string& device,
                              const Command& cmd) {
  const auto logger = log::WithContext(ctx);
  const auto customId =
      ctx_->deviceMgr ? ctx_->deviceMgr->GetCustomIdByTableAndDeviceId(table, device) : std::nullopt;
  if (!customId) return Fail("未找到设备的自定义标识");
  const std::string head =
      fmt::format("执行指令: 设备表={},设备={},serialNo={}. ", table, device, serialNo);
  logger.Debugf("{}设备自定义标识为 '{}'", head, *customId);

  // The command runtime is entered by one command at a time.
  std::lock_guard run(commandLock_);
  auto out = session_->command(logger, head, serialNo, table, *customId, cmd);
  if (!out) return std::unexpected(out.error());
  if (!out->bytes) return Ok();
  const auto& bytes = *out->bytes;
  logger.Infof("{}最终发送数据 {}", head, FormatBytes(bytes));
  std::lock_guard lock(writeLock_);
  if (cleared_.load()) {
    logger.Warnf("{}客户端连接未创建或已断开", head);
    return Fail("客户端连接未创建或已断开");
  }
  logger.Infof("{}开始发送数据", head);
  size_t written = 0;
  if (auto st = writeAll(bytes, written); !st) return st;
  logger.Infof("{}指令数据已发送, 实际数据长度 {} byte, 发送 {} byte", head, bytes.size(), written);
  return Ok();
}

}  // namespace tsd::driver
