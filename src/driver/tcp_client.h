// One accepted device connection as the rest of the driver sees it: its identifier and peer
// address, the socket side (tcp_connection.h: descriptor, writes, close), the receive buffer and
// the device session (device_session.h: the four script runtimes). The device registry, the timers
// and the command path hold connections by this class.
//
// Where the work runs: socket operations on the engine's event loop (the lane reads, and starts
// its waits for bytes, itself: see tcp_connection.h); everything that touches the session
// (building it, the split loop, parsing, publishing, commands, the connection script) on the lane
// of the connection's context group, one task at a time and in order. So a connection's runtimes
// are never entered by two threads at once and its packets keep their order, while other groups'
// connections run on other threads of the pool.
//
// The receive loop: the lane reads what the socket already holds into the buffer's free space (or,
// when nothing is there, has the event loop tell it when something is), cuts and parses what
// arrived, publishes the points, and only then starts the next read. A broker that takes points
// slowly therefore slows the reads, and TCP pushes back to the device: nothing between the socket
// and the broker grows without bound.
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/metric_families.h"
#include "driver/client_context.h"
#include "driver/device_session.h"
#include "driver/instance_config.h"
#include "driver/parse_result.h"
#include "driver/receive_buffer.h"
#include "driver/script_pool.h"
#include "log/log.h"
#include "script/program.h"
#include "sdk/entity.h"

namespace tsd::driver {

class CaptureFile;
class Engine;
class GroupLease;
class TcpConnection;

using CloseHandler = std::function<void(const std::string& clientId)>;

// The peer address of an accepted socket: host (IPv6 without brackets) and port.
struct PeerAddr {
  std::string host;
  int port = 0;
  bool v6 = false;
};
std::string PeerText(const PeerAddr& p);

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  // A connection the server took: nothing is built yet. Without `conn` the client has no socket
  // (its sends fail with "连接已断开"). `closeHandler` runs once, when the connection has ended.
  static std::shared_ptr<TcpClient> New(std::shared_ptr<const ClientContext> ctx, std::string clientId,
                                        PeerAddr peer, std::shared_ptr<TcpConnection> conn,
                                        std::shared_ptr<Engine> engine, std::shared_ptr<GroupLease> group,
                                        int64_t bufferSize, CloseHandler closeHandler);
  ~TcpClient();

  // Runs fn on the connection's lane, after everything posted before it. False when the engine
  // has stopped (fn is dropped). `urgent`: before the lane's other work (see ScriptPool::Post);
  // only for the connection's first task.
  bool post(std::function<void()> fn, bool urgent = false);

  // On the lane: builds the device session ("创建客户端 '%s' 对象失败, %+v" wrapping the session's
  // error), binds the client object to its runtimes (a failure closes the connection and is
  // returned unchanged) and runs the connection script with true. With `lazy`, only the connection
  // runtime is built now: the data-processing and split runtimes follow when the first bytes (or
  // the end of the stream) arrive, and the command runtime waits for the first command. Reading
  // starts with startReceiving.
  Status build(const script::Scripts& scripts, bool lazy);
  // On the lane, after a failed build: the socket is closed and whatever was built is released;
  // the connection never ran, so there is no clean-up to run.
  void discard();
  // On the lane, after a successful build: starts the receive loop. A connection closed meanwhile
  // ends at once and runs its clean-up.
  void startReceiving();

  // Queues bytes for the device (never blocks): "连接已断开" once closed, or the full-queue error.
  Status send(std::span<const uint8_t> data);
  // For a client without a socket (a replay of recorded traffic): where its sends go instead.
  using SendSink = std::function<Status(std::span<const uint8_t> data)>;
  void setSendSink(SendSink sink) { sendSink_ = std::move(sink); }
  // From any thread but the lane: runs the command script on the lane and waits for it, then
  // for the bytes to be written. A command still queued when ctx's deadline passes is dropped.
  Status sendCommand(const Context& ctx, const std::string& serialNo, const std::string& table,
                     const std::string& device, const Command& cmd);
  void close();
  // On the lane: runs the connection script.
  void handleConnStateChanged(bool state);

  std::string remoteAddr() const { return addr_; }
  std::string remoteIp() const { return peer_.host; }
  const std::string& clientId() const { return clientId_; }
  const std::shared_ptr<const ClientContext>& clientContext() const { return ctx_; }
  // True once the connection has ended and its clean-up has run.
  bool ended() const { return ended_.load(); }
  // Connection objects alive in the process, ended or not (for churn tests and figures).
  static size_t LiveCount();

 private:
  TcpClient();
  void receive();                                              // lane
  void readMore();                                             // lane
  void readReady(const boost::system::error_code& ec);         // lane: the socket has something
  void onRead(size_t n, bool eof, std::optional<Error> err);   // lane
  // Builds the split and data-processing runtimes if they are missing; a failure is logged as the
  // connection's initialisation failure and ends the connection (false).
  bool dataRuntimesReady();                                    // lane
  // Why the connection ended, for the metrics and the capture: a split failure or a full buffer
  // as the caller says, otherwise the driver's own close or the peer.
  void end(std::optional<Error> stopErr,
           std::optional<metrics::CloseReason> reason = std::nullopt);  // lane
  // Whether a stop closed this connection and has since cancelled the scripts of its group.
  bool stopCancelled() const;
  // Parses a packet; its points wait in toPublish_ for publishPending.
  void handlePacket(std::span<const uint8_t> packet);          // lane
  void publishPending();                                       // lane

  std::shared_ptr<const ClientContext> ctx_;
  // When the bytes of the read now on its way to the lane were taken (with TSD_READ_TRACE only).
  std::atomic<int64_t> readAtUs_{0};
  std::string clientId_;
  PeerAddr peer_;
  std::string addr_;  // peer_ as text, made once: every message names it
  std::shared_ptr<TcpConnection> conn_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<GroupLease> group_;     // released when the connection ends
  std::shared_ptr<ScriptPool::Lane> lane_;
  CloseHandler closeHandler_;
  log::Logger logger_;
  SendSink sendSink_;
  std::unique_ptr<CaptureFile> capture_;  // lane only; null unless capturing is on
  std::atomic<bool> closedByDriver_{false};

  // Lane only.
  std::unique_ptr<DeviceSession> session_;
  ReceiveBuffer buf_{0};
  std::vector<sdk::Point> toPublish_;  // the points of the read being handled, in order
  bool eof_ = false;
  std::optional<Error> readErr_;
  bool receiving_ = false;
  bool finished_ = false;

  std::atomic<bool> ended_{false};
};

}  // namespace tsd::driver
