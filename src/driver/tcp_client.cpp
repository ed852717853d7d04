#include "driver/tcp_client.h"

#include <condition_variable>
#include <mutex>

#include "common/gofmt.h"
#include "driver/capture.h"
#include "driver/device_mgr.h"
#include "driver/engine.h"
#include "driver/logging.h"
#include "driver/read_trace.h"
#include "driver/tcp_connection.h"
#include "mq/mq.h"
#include "script/engine/blocking.h"
#include "sdk/app.h"

namespace tsd::driver {

std::string PeerText(const PeerAddr& p) {
  return p.v6 ? fmt::format("[{}]:{}", p.host, p.port) : fmt::format("{}:{}", p.host, p.port);
}

std::shared_ptr<TcpClient> TcpClient::New(std::shared_ptr<const ClientContext> ctx, std::string clientId,
                                          PeerAddr peer, std::shared_ptr<TcpConnection> conn,
                                          std::shared_ptr<Engine> engine, std::shared_ptr<GroupLease> group,
                                          int64_t bufferSize, CloseHandler closeHandler) {
  std::shared_ptr<TcpClient> c(new TcpClient());
  c->ctx_ = std::move(ctx);
  c->clientId_ = std::move(clientId);
  c->peer_ = std::move(peer);
  c->addr_ = PeerText(c->peer_);
  c->conn_ = std::move(conn);
  c->engine_ = std::move(engine);
  c->group_ = std::move(group);
  if (c->group_) c->lane_ = c->group_->lane();
  c->closeHandler_ = std::move(closeHandler);
  c->logger_ = NewLoggerWithGroup({WithModule(std::string(kModuleConn))});
  // One buffer for the life of the connection, exactly this size.
  c->buf_ = ReceiveBuffer(size_t(bufferSize > 0 ? bufferSize : 4096));
  if (c->conn_) {
    const auto& m = metrics::Families();
    m.connections_accepted.Inc();
    m.connections_open.Inc();
    if (auto capture = ProcessCapture()) [[unlikely]] c->capture_ = capture->Open(c->clientId_, c->addr_);
  }
  return c;
}

namespace {
std::atomic<size_t> g_live_clients{0};
}

TcpClient::TcpClient() { ++g_live_clients; }
TcpClient::~TcpClient() { --g_live_clients; }
size_t TcpClient::LiveCount() { return g_live_clients.load(); }

bool TcpClient::post(std::function<void()> fn, bool urgent) {
  if (!engine_ || !lane_) return false;
  return engine_->pool().Post(lane_, std::move(fn), urgent);
}

Status TcpClient::build(const script::Scripts& scripts, bool lazy) {
  auto session = DeviceSession::New(ctx_, scripts, group_ ? group_->group() : nullptr, addr_,
                                    DeviceSession::Build{.data = !lazy, .command = !lazy});
  if (!session) return FailWrap(fmt::format("创建客户端 '{}' 对象失败", addr_), session.error());
  session_ = std::move(*session);
  if (auto st = session_->Bind(shared_from_this()); !st) {
    close();
    return st;
  }
  handleConnStateChanged(true);
  return Ok();
}

void TcpClient::discard() {
  if (!finished_ && conn_) metrics::Families().connections_open.Dec();
  finished_ = true;
  if (conn_) conn_->Close();
  session_.reset();
  group_.reset();
  ended_.store(true);
}

void TcpClient::startReceiving() {
  if (receiving_ || finished_) return;
  receiving_ = true;
  receive();
}

void TcpClient::receive() {
  if (finished_) return;
  logger_.Infof("接收数据: 客户端={}. 开始接收客户端的数据", addr_);
  readMore();
}

bool TcpClient::dataRuntimesReady() {
  if (session_->hasDataRuntimes()) return true;
  if (auto st = session_->DataRuntimes(); !st) {
    if (stopCancelled()) {
      // Not a fault of this connection: the stop has cancelled every script (see end).
      end(std::nullopt);
      return false;
    }
    NewLoggerWithGroup({WithModule(std::string(kModuleServer))})
        .Errorf("客户端接入: 初始化客户端 '{}' 失败, {}", addr_,
                Error::Wrap(fmt::format("创建客户端 '{}' 对象失败", addr_), st.error()));
    if (conn_) conn_->Close();
    end(std::nullopt);
    return false;
  }
  return true;
}

void TcpClient::readMore() {
  const auto space = buf_.ReadSpace();
  if (space.empty()) {
    end(Error(fmt::format("待处理数据超出接收缓冲区大小 {} byte", buf_.capacity())),
        metrics::CloseReason::kBufferOverflow);
    return;
  }
  if (!conn_) {
    onRead(0, false, Error(fmt::format("read tcp {}: use of closed network connection", addr_)));
    return;
  }
  // Bytes already waiting in the socket are taken here, on the lane: a busy connection then pays no
  // trip through the event loop and back for every read. They are handled in a task of their own,
  // behind the work of the group's other connections, so one busy device does not hold the lane.
  if (auto got = conn_->TryRead(space)) {
    if (readtrace::Enabled()) [[unlikely]] readAtUs_ = readtrace::NowUs();
    if (!post([self = shared_from_this(), got = std::move(*got)]() mutable {
          self->onRead(got.n, got.eof, std::move(got.err));
        })) {
      end(std::nullopt);
    }
    return;
  }
  // Nothing there yet: wait for it from here, and take it on the lane when it comes.
  const bool waiting = conn_->WaitReadable([self = shared_from_this()](const boost::system::error_code& ec) {
    if (readtrace::Enabled()) [[unlikely]] self->readAtUs_ = readtrace::NowUs();
    self->post([self, ec] { self->readReady(ec); });
  });
  if (!waiting) {
    // Closed meanwhile: TryRead gives the closed-connection outcome now.
    if (!post([self = shared_from_this()] { self->readReady({}); })) end(std::nullopt);
  }
}

void TcpClient::readReady(const boost::system::error_code& ec) {
  if (finished_) return;
  // conn_ is there: readMore started the wait on it.
  if (auto got = conn_->TryRead(buf_.ReadSpace())) {
    onRead(got->n, got->eof, std::move(got->err));
  } else if (ec && ec != boost::asio::error::operation_aborted) {
    // The wait failed and nothing can be read: report it rather than wait again for good.
    onRead(0, false, Error(fmt::format("read tcp {}: {}", addr_, ec.message())));
  } else {
    readMore();  // woken with nothing there yet
  }
}

void TcpClient::onRead(size_t n, bool eof, std::optional<Error> err) {
  if (finished_) return;
  const int64_t startUs = readtrace::Enabled() ? readtrace::NowUs() : 0;
  if (n > 0) {
    buf_.Commit(n);
    metrics::Families().bytes_received.Inc(n);
    if (capture_) [[unlikely]] capture_->Record(buf_.Pending().last(n));
  }
  if (eof || err) {
    eof_ = true;
    readErr_ = std::move(err);
  }
  // The split and data-processing runtimes are built when the first bytes (or the end of the
  // stream) arrive: a device that stays silent costs only its connection runtime, and a burst
  // of new connections is greeted without building two more runtimes for each first. A silent
  // connection that the driver itself closes (a stop or a restart closes them all at once) ends
  // without them: there is nothing to cut, and building thousands of runtimes only to be dropped
  // would hold up the stop.
  if (!session_->hasDataRuntimes() && closedByDriver_.load() && buf_.Pending().empty()) {
    end(readErr_);
    return;
  }
  if (!dataRuntimesReady()) return;
  const SplitFn split = [this](std::span<const uint8_t> pending, bool atEOF) {
    return session_->splitFunc(pending, atEOF);
  };
  // Script work of the read (a driver log line a script writes) and the points go to the transport
  // as one burst: its network thread is woken once for them rather than once per message.
  const mq::PublishBatch burst;
  CutOutcome cut;
  size_t packets = 0;
  {
    // The packets of one read are cut and parsed under one hold of the engine: taking it afresh
    // and letting it go for every script call costs more than a small script's run. Their points
    // are published after that, in order, with the engine let go.
    const auto hold = session_->HoldEngine();
    // ... and inside one entry into the engine, whose entry work (a processor-clock system call
    // for the time limit among it) would otherwise come with every call. A run the engine stopped
    // leaves that entry; the rest of the read goes on in a new one.
    const PacketFn onPacket = [this, &packets](std::span<const uint8_t> packet) {
      ++packets;
      handlePacket(packet);
    };
    const std::function<bool()> leave = [this] { return session_->mustLeave(); };
    do {
      session_->RunEntered([&] { cut = CutPackets(buf_, eof_, split, onPacket, leave); });
    } while (cut.paused);
  }
  const int64_t scriptsUs = startUs ? readtrace::NowUs() : 0;
  publishPending();
  if (startUs && packets > 0) [[unlikely]] {
    readtrace::Record(readAtUs_, startUs, scriptsUs, readtrace::NowUs(), packets, group_ ? group_->group().get() : nullptr);
  }
  if (cut.error) {
    end(cut.error, metrics::CloseReason::kSplitFailure);
  } else if (cut.finished || eof_) {
    end(readErr_);
  } else {
    readMore();
  }
}

void TcpClient::handlePacket(std::span<const uint8_t> packet) {
  metrics::Families().packets_cut.Inc();
  if (packet.empty()) return;
  if (logger_.Enabled(log::Level::Debug)) {
    logger_.Debugf("接收数据: 客户端={}. 从客户端接收到数据, {}", addr_, FormatBytes(packet));
  }
  auto points = session_->parse(packet);
  if (!points) {
    logger_.Errorf("接收数据: 客户端={}. 解析客户端数据失败, {}", addr_, points.error());
    return;
  }
  if (points->empty()) {
    logger_.Debugf("接收数据: 客户端={}. 客户端数据解析结果为空", addr_);
    return;
  }
  for (auto& p : *points) toPublish_.push_back(std::move(p));
}

void TcpClient::publishPending() {
  if (toPublish_.empty()) return;
  // A broker that is slower than the devices holds this thread here, and with it the next read of
  // this group's connections: the back-pressure reaches the devices through TCP. The caller's
  // PublishBatch (onRead) covers these publishes.
  const script::BackPressureScope publishing;
  for (const auto& p : toPublish_) {
    if (auto st = ctx_->app ? ctx_->app->WritePoints(Context::Background(), p) : Status(Fail("no application"));
        !st) {
      logger_.Errorf("接收数据: 客户端={}. 上报数据失败, {}, {}", addr_,
                     PlusV(GoStruct({{"Table", p.Table}, {"ID", p.ID}, {"CID", p.CID}})), st.error());
    }
  }
  toPublish_.clear();
}

bool TcpClient::stopCancelled() const {
  return closedByDriver_.load() && group_ && group_->group() && group_->group()->cancelled();
}

void TcpClient::end(std::optional<Error> stopErr, std::optional<metrics::CloseReason> reason) {
  if (finished_) return;
  finished_ = true;
  // A stop that ran out of patience has cancelled the scripts of every group: what still ends now
  // fails only because of that, which the server reports once for all of them. Thousands of
  // connections would otherwise each log a read failure and a failed connection script that did
  // not happen, and their clean-up would call a script that can no longer run.
  const bool cancelledByStop = stopCancelled();
  if (cancelledByStop) {
    stopErr.reset();
    reason = metrics::CloseReason::kDriverStop;
  }
  if (!reason) {
    reason = closedByDriver_.load() ? metrics::CloseReason::kDriverStop : metrics::CloseReason::kPeerClosed;
  }
  if (conn_) {
    const auto& m = metrics::Families();
    m.ConnectionsClosed(*reason).Inc();
    m.connections_open.Dec();
  }
  if (capture_) {
    const std::string_view label = metrics::kCloseReasonLabels[size_t(*reason)];
    capture_->End(stopErr ? fmt::format("{}: {}", label, stopErr->Text()) : std::string(label));
    capture_.reset();
  }
  if (stopErr) logger_.Errorf("接收数据: 客户端={}. 从客户端读取数据异常, {}", addr_, *stopErr);
  logger_.Infof("接收数据: 客户端={}. 停止从客户端接收数据", addr_);
  // Replies still queued reach the device before the descriptor goes.
  if (conn_) conn_->Finish();
  if (!cancelledByStop) handleConnStateChanged(false);
  if (ctx_->deviceMgr) (void)ctx_->deviceMgr->ClearClient(shared_from_this());
  ended_.store(true);
  if (closeHandler_) closeHandler_(clientId_);
  // The runtimes go here, on the lane of their group, where nothing else can be running in it.
  session_.reset();
  group_.reset();
}

Status TcpClient::send(std::span<const uint8_t> data) {
  if (!conn_) return sendSink_ ? sendSink_(data) : Status(Fail("连接已断开"));
  return conn_->Write(std::vector<uint8_t>(data.begin(), data.end()));
}

void TcpClient::close() {
  closedByDriver_.store(true);
  if (!conn_ || !conn_->Close()) {
    logger_.Errorf("关闭连接错误, close tcp {}: use of closed network connection", addr_);
  }
}

void TcpClient::handleConnStateChanged(bool state) {
  if (session_) (void)session_->connectionState(state);
}

Status TcpClient::sendCommand(const Context& ctx, const std::string& serialNo, const std::string& table,
                              const std::string& device, const Command& cmd) {
  const auto logger = log::WithContext(ctx);
  const auto customId =
      ctx_->deviceMgr ? ctx_->deviceMgr->GetCustomIdByTableAndDeviceId(table, device) : std::nullopt;
  if (!customId) return Fail("未找到设备的自定义标识");
  const std::string head = fmt::format("执行指令: 设备表={},设备={},serialNo={}. ", table, device, serialNo);
  logger.Debugf("{}设备自定义标识为 '{}'", head, *customId);

  // What the caller and the lane share: the task's progress, its outcome, and the write's.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    enum { Queued, Running, Done, Abandoned } state = Queued;
    Status result = Ok();
    size_t length = 0;  // bytes handed to the socket side; 0 when nothing is sent
    bool written = false;
    size_t sent = 0;
    std::optional<Error> writeErr;
  };
  auto sh = std::make_shared<Shared>();
  const bool posted = post([self = shared_from_this(), sh, logger, head, serialNo, table, customId = *customId, cmd] {
    {
      std::lock_guard lock(sh->mu);
      if (sh->state == Shared::Abandoned) return;
      sh->state = Shared::Running;
    }
    const auto finish = [&](Status st, size_t length) {
      std::lock_guard lock(sh->mu);
      sh->result = std::move(st);
      sh->length = length;
      sh->state = Shared::Done;
      sh->cv.notify_all();
    };
    if (!self->session_) {
      logger.Warnf("{}客户端连接未创建或已断开", head);
      return finish(Fail("客户端连接未创建或已断开"), 0);
    }
    auto out = self->session_->command(logger, head, serialNo, table, customId, cmd);
    if (!out) return finish(std::unexpected(out.error()), 0);
    if (!out->bytes) return finish(Ok(), 0);
    std::vector<uint8_t> bytes = std::move(*out->bytes);
    logger.Infof("{}最终发送数据 {}", head, FormatBytes(bytes));
    if (!self->conn_ || self->conn_->closed()) {
      logger.Warnf("{}客户端连接未创建或已断开", head);
      return finish(Fail("客户端连接未创建或已断开"), 0);
    }
    logger.Infof("{}开始发送数据", head);
    const size_t length = bytes.size();
    // Queued on the lane, so the command's bytes keep their place among the connection's sends.
    Status st = self->conn_->Write(std::move(bytes), [sh](size_t n, std::optional<Error> err) {
      std::lock_guard lock(sh->mu);
      sh->written = true;
      sh->sent = n;
      sh->writeErr = std::move(err);
      sh->cv.notify_all();
    });
    const bool queued = st.has_value();
    finish(std::move(st), queued ? length : 0);
  });
  if (!posted) {
    logger.Warnf("{}客户端连接未创建或已断开", head);
    return Fail("客户端连接未创建或已断开");
  }
  std::unique_lock lock(sh->mu);
  const auto deadline = ctx.Deadline();
  const auto done = [&] { return sh->state == Shared::Done; };
  if (deadline) {
    // A command that is still queued when the request's deadline passes is not run at all; one
    // that is running is waited for (its script is bounded by the time limit).
    if (!sh->cv.wait_until(lock, *deadline, done) && sh->state == Shared::Queued) {
      sh->state = Shared::Abandoned;
      return Fail(ctx.Err() ? ctx.Err()->Text() : std::string("context deadline exceeded"));
    }
  }
  sh->cv.wait(lock, done);
  if (!sh->result) return sh->result;
  if (sh->length == 0) return Ok();
  // The write ends one way or another: written, failed, or the connection closed by the write
  // timeout or a stop.
  const auto wrote = [&] { return sh->written; };
  if (deadline) {
    if (!sh->cv.wait_until(lock, *deadline, wrote)) {
      return Fail(ctx.Err() ? ctx.Err()->Text() : std::string("context deadline exceeded"));
    }
  } else {
    sh->cv.wait(lock, wrote);
  }
  if (sh->writeErr) return Fail(*sh->writeErr);
  logger.Infof("{}指令数据已发送, 实际数据长度 {} byte, 发送 {} byte", head, sh->length, sh->sent);
  return Ok();
}

}  // namespace tsd::driver
