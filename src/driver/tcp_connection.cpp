#include "driver/tcp_connection.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/gofmt.h"
#include "common/metric_families.h"
#include "driver/engine.h"
#include "driver/logging.h"
#include "log/log.h"

namespace tsd::driver {

namespace asio = boost::asio;

namespace {

// Dead peers are noticed by keep-alive probes: the first after 15 s of silence, then every 15 s,
// and the connection is given up after 9 unanswered ones.
constexpr int kKeepAliveIdle = 15, kKeepAliveInterval = 15, kKeepAliveCount = 9;

// At most this many queued writes go to the kernel in one call.
constexpr size_t kMaxGather = 64;

}  // namespace

std::shared_ptr<TcpConnection> TcpConnection::New(std::shared_ptr<Engine> engine, Socket socket,
                                                  Options options, std::string addr) {
  return std::shared_ptr<TcpConnection>(
      new TcpConnection(std::move(engine), std::move(socket), options, std::move(addr)));
}

TcpConnection::TcpConnection(std::shared_ptr<Engine> engine, Socket socket, Options options,
                             std::string addr)
    : engine_(std::move(engine)),
      strand_(asio::make_strand(engine_->io())),
      socket_(std::move(socket)),
      writeTimer_(strand_),
      options_(options),
      addr_(std::move(addr)) {
  boost::system::error_code ig;
  socket_.set_option(asio::socket_base::keep_alive(true), ig);
  socket_.set_option(asio::ip::tcp::no_delay(true), ig);
  const int fd = socket_.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
  // Non-blocking from the start, while this thread alone has the socket: the event loop otherwise
  // switches it on at the first operation and records that in the socket's state, which a wait
  // started on the reader's thread and a write on the strand would then both touch.
  socket_.non_blocking(true, ig);
}

TcpConnection::~TcpConnection() = default;

std::optional<TcpConnection::ReadOutcome> TcpConnection::TryRead(std::span<uint8_t> into) {
  std::lock_guard lock(fdMu_);
  if (fdReleased_ || closed_.load()) {
    return ReadOutcome{0, false, Error(fmt::format("read tcp {}: use of closed network connection", addr_))};
  }
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return ReadOutcome{size_t(n), false, std::nullopt};
    if (n == 0) return ReadOutcome{0, true, std::nullopt};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    const boost::system::error_code ec(errno, boost::system::system_category());
    return ReadOutcome{0, false, Error(fmt::format("read tcp {}: {}", addr_, ec.message()))};
  }
}

bool TcpConnection::WaitReadable(ReadyFn ready) {
  // Off the strand: starting a wait only queues it with the event loop's reactor, under the
  // reactor's own lock for this descriptor, beside whatever write the strand starts at the same
  // time (the socket's state is not written any more after the constructor, see there). The
  // close is kept out by fdMu_. Registering the wait re-arms the descriptor, so bytes that came
  // in after TryRead found none still wake it.
  std::lock_guard lock(fdMu_);
  if (fdReleased_ || closed_.load()) return false;
  socket_.async_wait(Socket::wait_read, [self = shared_from_this(), ready = std::move(ready)](
                                            const boost::system::error_code& ec) { ready(ec); });
  return true;
}

Status TcpConnection::Write(std::vector<uint8_t> bytes, WriteDone done) {
  if (closed_.load()) return Fail("连接已断开");
  const size_t n = bytes.size();
  bool start = false;
  {
    std::lock_guard lock(writeMu_);
    if (closed_.load()) return Fail("连接已断开");
    if (queuedBytes_ > 0 && queuedBytes_ + n > options_.writeQueueBytes) {
      return Fail(fmt::format("发送队列已满, 待发送 {} byte, 上限 {} byte", queuedBytes_,
                              options_.writeQueueBytes));
    }
    queue_.push_back(Pending{std::move(bytes), std::move(done)});
    queuedBytes_ += n;
    if (!writing_) {
      writing_ = true;
      lastProgress_ = std::chrono::steady_clock::now();
      start = true;
    }
  }
  if (start) asio::post(strand_, [self = shared_from_this()] { self->StartWrite(); });
  return Ok();
}

void TcpConnection::StartWrite() {
  if (released_) return;
  std::vector<asio::const_buffer> buffers;
  {
    std::lock_guard lock(writeMu_);
    while (!queue_.empty()) {
      inflight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (inflight_.empty()) {
      writing_ = false;
      return;
    }
    bool first = true;
    for (const Pending& p : inflight_) {
      if (buffers.size() == kMaxGather) break;
      const size_t skip = first ? inflightOffset_ : 0;
      buffers.emplace_back(p.bytes.data() + skip, p.bytes.size() - skip);
      first = false;
    }
  }
  ArmWriteTimer();
  socket_.async_write_some(buffers, asio::bind_executor(strand_, [self = shared_from_this()](
                                                                     const boost::system::error_code& ec,
                                                                     size_t n) { self->OnWritten(ec, n); }));
}

void TcpConnection::OnWritten(const boost::system::error_code& ec, size_t n) {
  if (released_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted && closed_.load()) return;
    closed_.store(true);
    CloseOnStrand(Error(fmt::format("write tcp {}: {}", addr_, ec.message())));
    return;
  }
  metrics::Families().bytes_sent.Inc(n);
  std::vector<Pending> written;
  bool more = false;
  {
    std::lock_guard lock(writeMu_);
    lastProgress_ = std::chrono::steady_clock::now();
    queuedBytes_ -= n;
    while (n > 0 && !inflight_.empty()) {
      const size_t left = inflight_.front().bytes.size() - inflightOffset_;
      if (n < left) {
        inflightOffset_ += n;
        n = 0;
        break;
      }
      n -= left;
      inflightOffset_ = 0;
      written.push_back(std::move(inflight_.front()));
      inflight_.pop_front();
    }
    more = !inflight_.empty() || !queue_.empty();
    if (!more) writing_ = false;
  }
  for (Pending& p : written) {
    if (p.done) p.done(p.bytes.size(), std::nullopt);
  }
  if (more) {
    StartWrite();
    return;
  }
  writeTimer_.cancel();
  timerArmed_ = false;
  if (finishing_) CloseOnStrand(std::nullopt);
}

void TcpConnection::ArmWriteTimer() {
  if (options_.writeTimeout.count() <= 0 || timerArmed_) return;
  timerArmed_ = true;
  writeTimer_.expires_after(options_.writeTimeout);
  writeTimer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->timerArmed_ = false;
    if (ec || self->released_) return;
    std::chrono::steady_clock::duration idle{};
    size_t queued = 0;
    {
      std::lock_guard lock(self->writeMu_);
      if (!self->writing_) return;
      idle = std::chrono::steady_clock::now() - self->lastProgress_;
      queued = self->queuedBytes_;
    }
    if (idle < self->options_.writeTimeout) {
      // Bytes went out since the timer was set: wait for the rest of the new period.
      self->timerArmed_ = true;
      self->writeTimer_.expires_after(self->options_.writeTimeout - idle);
      self->writeTimer_.async_wait(asio::bind_executor(self->strand_, [self](const boost::system::error_code& e) {
        self->timerArmed_ = false;
        if (!e && !self->released_) self->ArmWriteTimer();
      }));
      return;
    }
    NewLoggerWithGroup({WithModule(std::string(kModuleConn))})
        .Errorf("发送数据: 客户端={}. 设备超过 {} 未读取数据, 待发送 {} byte, 关闭连接", self->addr_,
                FormatDuration(std::chrono::duration_cast<Duration>(self->options_.writeTimeout)), queued);
    self->closed_.store(true);
    self->CloseOnStrand(Error(fmt::format("write tcp {}: i/o timeout", self->addr_)));
  }));
}

void TcpConnection::CloseOnStrand(std::optional<Error> why) {
  if (released_) return;
  released_ = true;
  closed_.store(true);
  boost::system::error_code ig;
  socket_.shutdown(Socket::shutdown_both, ig);
  {
    std::lock_guard lock(fdMu_);
    fdReleased_ = true;
    socket_.close(ig);
  }
  writeTimer_.cancel();
  timerArmed_ = false;
  std::vector<Pending> failed;
  {
    std::lock_guard lock(writeMu_);
    for (auto& p : inflight_) failed.push_back(std::move(p));
    for (auto& p : queue_) failed.push_back(std::move(p));
    inflight_.clear();
    queue_.clear();
    inflightOffset_ = 0;
    queuedBytes_ = 0;
    writing_ = false;
  }
  const Error err = why ? *why : Error(fmt::format("write tcp {}: use of closed network connection", addr_));
  for (Pending& p : failed) {
    if (p.done) p.done(0, err);
  }
}

bool TcpConnection::Close() {
  if (closed_.exchange(true)) return false;
  asio::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(std::nullopt); });
  return true;
}

void TcpConnection::Finish() {
  asio::post(strand_, [self = shared_from_this()] {
    self->finishing_ = true;
    bool idle;
    {
      std::lock_guard lock(self->writeMu_);
      idle = !self->writing_;
    }
    // Writes still on their way keep the descriptor until they are out.
    if (idle) {
      self->closed_.store(true);
      self->CloseOnStrand(std::nullopt);
    }
  });
}

}  // namespace tsd::driver
