// The device side of one connection: its four script runtimes (data processing, split, command,
// connection) and what is done with them - cutting the byte stream, turning packets into points,
// turning a platform command into bytes, and telling the connection script that the connection
// opened or ended.
//
// A session touches no socket: what the scripts send goes through the connection's client object,
// and the command script's bytes are handed back to the caller. It can therefore be driven by the
// connection engine, by a test or by a replay of recorded traffic alike.
//
// Threads: a session is used by one thread at a time (its runtimes may not be entered by two
// threads at once); the owner serialises every call, its destruction included.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "driver/client_context.h"
#include "driver/instance_config.h"
#include "driver/receive_buffer.h"
#include "log/log.h"
#include "script/builtin/splitters.h"
#include "script/engine/engine_lock.h"
#include "script/program.h"
#include "script/script_vm.h"
#include "sdk/entity.h"

namespace tsd::driver {

class TcpClient;

// Which runtimes DeviceSession::New builds; the others are built later (DataRuntimes, the first
// command).
struct SessionBuild {
  bool data = true;     // the data-processing and split runtimes
  bool command = true;  // the command runtime
};

class DeviceSession {
 public:
  using Build = SessionBuild;
  // Builds the runtimes in `group` (null: a group of their own), in the order data processing,
  // split, command, connection, leaving out what `build` says. `addr` names the connection in
  // every message. Errors: "解析数据处理脚本失败, %+v", "解析数据包拆分脚本失败, %+v",
  // "解析指令处理脚本失败, %+v", "解析连接处理脚本失败, %+v".
  static Result<std::unique_ptr<DeviceSession>> New(std::shared_ptr<const ClientContext> ctx,
                                                    const script::Scripts& scripts,
                                                    std::shared_ptr<script::Group> group,
                                                    std::string addr, Build build = {});
  // Builds the data-processing and split runtimes if New left them out, and binds them to the
  // client if Bind has run. Errors as New's.
  Status DataRuntimes();
  bool hasDataRuntimes() const { return parseVM_ && splitVM_; }
  ~DeviceSession();

  // Binds the client object of `client` to the runtimes; the first failure is returned.
  Status Bind(const std::shared_ptr<TcpClient>& client);

  // Holds the engine of the split and data-processing runtimes (one group) for a run of split and
  // parse calls, so that each call only counts the engine's lock up and down. Nothing while the
  // split runtime is not built. Hold it only around script work: never while publishing or
  // writing to a socket.
  std::optional<script::EngineLock> HoldEngine() const;
  // Runs fn (split and parse calls) inside one entry into the engine (Runtime::RunEntered); fn
  // stops after a call when mustLeave() says so, and the caller goes on in a new entry.
  void RunEntered(const std::function<void()>& fn);
  bool mustLeave() const;

  // The split script's verdict on the pending bytes: a result, nothing (more data needed), or the
  // script's error.
  Result<std::optional<script::builtin::Result>> split(std::span<const uint8_t> pending);
  // The split step of the receive loop (see CutPackets).
  Result<SplitStep> splitFunc(std::span<const uint8_t> pending, bool atEOF);
  // The data-processing script's points for one packet. The bound client becomes the latest
  // connection of every device that got a point.
  Result<std::vector<sdk::Point>> parse(std::span<const uint8_t> packet);

  // What the command script made of a command: bytes to send, or nothing to send.
  struct CommandBytes {
    std::optional<std::vector<uint8_t>> bytes;
  };
  // Runs the command script for the device with `customId`; logs as the command path does and
  // returns its failure texts ("解析指令参数失败, %+v", "执行指令脚本失败, %+v", "指令脚本返回值不是
  // 有效的 buffer 对象, %+v", or the returned value's text).
  Result<CommandBytes> command(const log::Logger& logger, const std::string& head,
                               const std::string& serialNo, const std::string& table,
                               const std::string& customId, const Command& cmd);

  // Runs the connection script with the state; a failure is logged and returned, nothing else
  // happens.
  Status connectionState(bool state);

  // Sees what the data-processing script returned for each packet (exported to JSON), before it
  // is read as records. A replay prints it; the connection engine sets none.
  using ResultObserver = std::function<void(const Json& result)>;
  void observeParseResults(ResultObserver fn) { parseObserver_ = std::move(fn); }

  const std::string& addr() const { return addr_; }
  // The runtimes, for tests and tools that look inside.
  script::ScriptVM& splitRuntime() { return *splitVM_; }
  script::ScriptVM& parseRuntime() { return *parseVM_; }

 private:
  DeviceSession() = default;
  // Under the split runtime's engine hold.
  Result<std::optional<script::builtin::Result>> createSplitResult(JSContextRef ctx, JSObjectRef obj);
  Result<script::ScriptVM*> commandVM();
  // The Buffer a split or parse call gets for `bytes` (the pending run, or a packet in it). One copy
  // of the pending run is made per read; the calls on it get Buffers over that copy, each with
  // storage of exactly its bytes, so a script sees what a fresh copy would show. A script that
  // writes into its Buffer is noticed afterwards (untouched) and the next call gets a new copy.
  // Under the runtime's engine hold; the Buffer lives on the caller's stack.
  Result<JSValueRef> pendingBuffer(script::ScriptVM& vm, std::span<const uint8_t> bytes);
  // A copy of `bytes` for pending_, in a block that an earlier copy (of any session) left behind
  // once the collector let go of its Buffers, when there is one.
  static std::shared_ptr<std::vector<uint8_t>> freshCopy(std::span<const uint8_t> bytes);
  void untouched(std::span<const uint8_t> bytes);
  const log::Logger& parseLogger();

  std::shared_ptr<const ClientContext> ctx_;
  std::shared_ptr<script::ScriptHost> host_;
  script::Scripts scripts_;
  std::shared_ptr<script::Group> group_;
  std::string addr_;
  std::weak_ptr<TcpClient> client_;
  std::shared_ptr<script::ScriptVM> parseVM_;
  std::shared_ptr<script::ScriptVM> splitVM_;
  std::shared_ptr<script::ScriptVM> commandVM_;
  std::shared_ptr<script::ScriptVM> connectionVM_;
  // The copy of the pending run, and where that run lay in the caller's buffer.
  std::shared_ptr<std::vector<uint8_t>> pending_;
  const uint8_t* pendingBase_ = nullptr;
  ResultObserver parseObserver_;
  std::optional<log::Logger> parseLogger_;
  std::shared_ptr<const log::Logger> parseLoggerBase_;  // the default logger it was made from
};

// The runtimes' view of a client context.
std::shared_ptr<script::ScriptHost> NewScriptHost(std::shared_ptr<const ClientContext> ctx);

}  // namespace tsd::driver
