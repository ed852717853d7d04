// The TCP server of one start: the listener, the map of open connections, the instance's timers,
// and command routing through the device registry. Its connections are served by a connection
// engine of its own (engine.h), which it stops with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/thread_annotations.h"
#include "driver/client_context.h"
#include "driver/engine.h"
#include "driver/tcp_client.h"
#include "driver/tcp_server_driver.h"
#include "driver/timers.h"

namespace tsd::driver {

// The answer to a command for a device that no open connection serves.
inline constexpr std::string_view kNoConnectionText =
    "未找到设备所属客户端连接, 设备未注册或设备未上报实时数据";

class TcpServer final : public Server, public std::enable_shared_from_this<TcpServer> {
 public:
  ~TcpServer() override;

  Status start(int64_t port, int64_t delayMs, int64_t bufferSize) override;
  // Closes the listener and every connection, lets the connections run their clean-up (a script
  // still running after a grace period is cancelled), stops the timers and the engine. When it
  // returns no thread of this server runs any more.
  void stop(const Context& ctx) override;
  Status sendCommand(const Context& ctx, const std::string& serialNo, const std::string& table,
                     const std::string& device, const Command& cmd) override;

  // Listens on all interfaces at `port`, then starts accepting and the timers.
  Status startListening(int port);
  void onClientClosed(const std::string& clientId);

  // The open connections now (for timers and tests).
  std::vector<std::shared_ptr<TcpClient>> clients() const;
  size_t clientCount() const;
  const std::shared_ptr<const ClientContext>& clientContext() const { return clientCtx_; }
  // The port the listener got (useful with port 0); 0 when not listening.
  int boundPort() const { return boundPort_.load(); }
  const std::shared_ptr<Engine>& engine() const { return engine_; }

  friend Result<std::shared_ptr<TcpServer>> newTcpServer(ServerParts parts);

 private:
  struct Listener;
  TcpServer() = default;
  // The accept loop, on the listener's strand.
  void acceptNext();
  void acceptOne();
  void takeHeld();
  void retryAccept(std::chrono::milliseconds after);
  void onAccepted(int fd, const struct sockaddr_storage& peer);
  // On the connection's lane: builds it, enters it in the map and starts its receive loop.
  void build(const std::shared_ptr<TcpClient>& client);
  void connectionEnded();
  // Closes the listener and every connection.
  void closeAll();
  // closeAll, then ends the engine once every connection has ended (stop and the destructor).
  void shutdown();

  Context ctx_;
  std::shared_ptr<const ClientContext> clientCtx_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Listener> listener_;
  std::atomic<int> boundPort_{0};
  mutable SharedMutex clientLock_;
  bool stopped_ GUARDED_BY(clientLock_) = false;
  std::map<std::string, std::shared_ptr<TcpClient>> clients_ GUARDED_BY(clientLock_);
  // Connections accepted and not yet ended (built or not): stop waits for them.
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  size_t live_ = 0;
  size_t building_ = 0;      // accepted, session not built yet; guarded by liveMu_
  bool acceptPaused_ = false;  // too many builds queued; guarded by liveMu_
  int64_t bufferSize_ = 0;
  bool lazyRuntimes_ = true;
  script::Scripts scripts_;
  std::vector<TimerConfig> timers_;
  std::unique_ptr<Timers> timerSet_;  // the instance's timers; stopped with the server
  bool shutDown_ = false;
};

Result<std::shared_ptr<TcpServer>> newTcpServer(ServerParts parts);

// A random version-4 UUID in its 36-character form.
std::string NewClientId();

}  // namespace tsd::driver
