// One accepted device connection as the rest of the driver sees it: its identifier and peer
// address, the socket side (descriptor, receive buffer, writes, close) and the device session (the
// four script runtimes, see device_session.h). The device registry, the timers and the command
// path hold connections by this class.
//
// The socket is shut down by close() but released only by the receive thread when it ends, under
// the write lock, so no thread ever reads or writes a descriptor number that was reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "driver/client_context.h"
#include "driver/device_session.h"
#include "driver/instance_config.h"
#include "driver/parse_result.h"
#include "log/log.h"
#include "script/program.h"
#include "sdk/entity.h"

namespace tsd::driver {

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
  // Builds the device session. `fd` is owned by the client from here on, also on failure.
  static Result<std::shared_ptr<TcpClient>> newClient(std::shared_ptr<const ClientContext> ctx,
                                                      std::string clientId, int fd, PeerAddr peer,
                                                      int64_t bufferSize,
                                                      const script::Scripts& scripts,
                                                      CloseHandler closeHandler);
  ~TcpClient();

  // Binds the client object to the runtimes, runs the connection script with true and starts the
  // receive thread.
  Status init();

  Status send(std::span<const uint8_t> data);
  Status sendCommand(const Context& ctx, const std::string& serialNo, const std::string& table,
                     const std::string& device, const Command& cmd);
  void close();
  void handleConnStateChanged(bool state);

  std::string remoteAddr() const;
  std::string remoteIp() const;
  const std::string& clientId() const { return clientId_; }
  const std::shared_ptr<const ClientContext>& clientContext() const { return ctx_; }
  // True once the receive thread has finished its clean-up.
  bool ended() const { return ended_.load(); }
  DeviceSession& session() { return *session_; }

 private:
  TcpClient() = default;
  void receive();
  void handlePacket(const log::Logger& logger, std::span<const uint8_t> packet);
  Status writeAll(std::span<const uint8_t> data, size_t& written);  // caller holds writeLock_

  std::shared_ptr<const ClientContext> ctx_;
  std::string clientId_;
  int64_t maxBufferSize_ = 4096;
  // Released by the receive thread holding writeLock_ and fdLock_; writers read it under
  // writeLock_, close() under fdLock_ (it must not wait for writeLock_: send closes while holding it).
  int fd_ = -1;
  std::mutex fdLock_;
  std::atomic<bool> cleared_{false};  // set by close(): the connection reference is gone
  std::mutex writeLock_;
  std::mutex commandLock_;  // one command-script run at a time
  std::unique_ptr<DeviceSession> session_;
  CloseHandler closeHandler_;
  PeerAddr peer_;
  std::string addr_;  // peer_ as text, made once: every message names it
  std::atomic<bool> ended_{false};
};

}  // namespace tsd::driver
