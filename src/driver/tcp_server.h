// The TCP server of one start: the listener, the map of open connections, and command routing
// through the device registry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "driver/client_context.h"
#include "driver/tcp_client.h"
#include "driver/tcp_server_driver.h"
#include "driver/timers.h"

namespace tsd::driver {

class TcpServer final : public Server, public std::enable_shared_from_this<TcpServer> {
 public:
  ~TcpServer() override;

  Status start(int64_t port, int64_t delayMs, int64_t bufferSize) override;
  void stop(const Context& ctx) override;
  Status sendCommand(const Context& ctx, const std::string& serialNo, const std::string& table,
                     const std::string& device, const Command& cmd) override;

  // Listens on all interfaces at `port`, then starts the accept thread.
  Status startListening(int port);
  void onClientClosed(const std::string& clientId);

  // The open connections now (for timers and tests).
  std::vector<std::shared_ptr<TcpClient>> clients() const;
  size_t clientCount() const;
  const std::shared_ptr<const ClientContext>& clientContext() const { return clientCtx_; }
  // The port the listener got (useful with port 0); 0 when not listening.
  int boundPort() const { return boundPort_.load(); }

  friend Result<std::shared_ptr<TcpServer>> newTcpServer(ServerParts parts);

 private:
  // Waits `d` unless the server stops first; false when it stopped.
  bool waitUnlessStopped(std::chrono::milliseconds d);
  // Whether the process can still open a few descriptors (tried by duplicating `fd`).
  static bool descriptorHeadroom(int fd);
  // A builder thread: turns accepted connections into clients and enters them in the map.
  void build();
  // Ends the builders and closes the connections still waiting for one.
  void stopBuilders();
  TcpServer() = default;
  void accept(int listenFd);
  Result<std::shared_ptr<TcpClient>> newClient(int fd, PeerAddr peer);

  Context ctx_;
  std::shared_ptr<const ClientContext> clientCtx_;
  std::mutex listenerLock_;
  int listener_ = -1;
  std::atomic<int> boundPort_{0};
  mutable std::shared_mutex clientLock_;
  bool stopped_ = false;  // guarded by clientLock_
  // Ends the accept loop's wait after a refused accept as soon as the server stops.
  std::mutex stopWaitMu_;
  std::condition_variable stopWait_;
  bool stopRequested_ = false;  // guarded by stopWaitMu_
  // Accepted connections waiting for a builder.
  struct Pending {
    int fd = -1;
    PeerAddr peer;
  };
  static constexpr size_t kMaxPending = 64;
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  std::deque<Pending> pending_;  // guarded by pendingMu_
  bool buildersStop_ = false;    // guarded by pendingMu_
  std::vector<std::thread> builders_;
  std::map<std::string, std::shared_ptr<TcpClient>> clients_;
  int64_t bufferSize_ = 0;
  script::Scripts scripts_;
  std::vector<TimerConfig> timers_;
  std::thread acceptThread_;
  std::unique_ptr<Timers> timerSet_;  // the instance's timers; stopped with the server
};

Result<std::shared_ptr<TcpServer>> newTcpServer(ServerParts parts);

// A random version-4 UUID in its 36-character form.
std::string NewClientId();

}  // namespace tsd::driver
