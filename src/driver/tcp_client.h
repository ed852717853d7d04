// One accepted device connection: four script runtimes (data processing, split, command,
// connection) in one context group, a receive thread that cuts the byte stream into packets and
// publishes the points the data-processing script makes of them, and the outgoing side (script
// sends, platform commands).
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
#include "driver/instance_config.h"
#include "log/log.h"
#include "script/builtin/splitters.h"
#include "script/program.h"
#include "script/script_vm.h"
#include "sdk/entity.h"

namespace tsd::driver {

using CloseHandler = std::function<void(const std::string& clientId)>;

// One record of the data-processing script's result.
struct ParseResult {
  std::string Table;
  std::string ID;
  std::string CID;
  int64_t Time = 0;
  Json Values = Json::object();
};
Result<std::vector<ParseResult>> DecodeParseResults(const Json& j);

// What the packet cutter tells the reader.
struct SplitStep {
  int64_t advance = 0;                      // bytes consumed from the front
  std::optional<std::vector<uint8_t>> packet;  // a packet to process, if any
  bool last = false;                        // end of stream reached and nothing more to cut
};

// The peer address of an accepted socket: host (IPv6 without brackets) and port.
struct PeerAddr {
  std::string host;
  int port = 0;
  bool v6 = false;
};

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  // Builds the four runtimes. `fd` is owned by the client from here on, also on failure.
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

  // Exposed for the tests of the cutter rules.
  Result<std::optional<script::builtin::Result>> split(std::span<const uint8_t> pending);
  Result<SplitStep> splitFunc(std::span<const uint8_t> pending, bool atEOF);
  Result<std::vector<sdk::Point>> parse(std::span<const uint8_t> packet);

 private:
  TcpClient() = default;
  void receive();
  void handlePacket(const log::Logger& logger, std::span<const uint8_t> packet);
  Result<std::optional<script::builtin::Result>> createSplitResult(const script::Value& obj);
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
  std::shared_ptr<script::ScriptVM> parseVM_;
  std::shared_ptr<script::ScriptVM> splitVM_;
  std::shared_ptr<script::ScriptVM> commandVM_;
  std::shared_ptr<script::ScriptVM> connectionVM_;
  CloseHandler closeHandler_;
  PeerAddr peer_;
  std::string addr_;  // peer_ as text, made once: every message names it
  std::atomic<bool> ended_{false};
};

// The runtimes' view of a client context.
std::shared_ptr<script::ScriptHost> NewScriptHost(std::shared_ptr<const ClientContext> ctx);

// Bytes as "%+v" prints them: decimal numbers in square brackets.
std::string FormatBytes(std::span<const uint8_t> data);

}  // namespace tsd::driver
