// ScriptVM: one runtime, the handler script run once inside it, and its `handler`.
//
// Every connection owns four (data processing, split, command, connection), usually sharing one
// context group; every timer owns one in a group of its own. A ScriptVM is entered by one thread
// at a time and takes no lock: callers serialise.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/metric_families.h"
#include "script/engine/runtime.h"
#include "script/option.h"
#include "script/program.h"
#include "script/value.h"

// Shared services reach runtimes through ScriptHost; the driver's client context implements it
// (it will also carry the SDK application and the API client once those link here).

namespace tsd::script {

class ManagedContext;

// What a runtime needs from the driver that builds it.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  // The driver's run context.
  virtual const Context& RunContext() const = 0;
  // The group id of the SDK configuration, read when a runtime is built.
  virtual std::string GroupId() const = 0;
  // The process-wide shared script contexts.
  virtual std::shared_ptr<ManagedContext> ModelContext() const = 0;
};

// Module names of the runtimes.
inline constexpr std::string_view kModuleParse = "数据处理脚本";
inline constexpr std::string_view kModuleSplit = "拆包处理脚本";
inline constexpr std::string_view kModuleCommand = "执行指令";
inline constexpr std::string_view kModuleConnection = "连接处理脚本";
inline constexpr std::string_view kModuleTimer = "定时器";

// How messages name the script of a runtime of `module` ("数据处理脚本", "指令处理脚本", "定时器脚本").
std::string ScriptLabel(std::string_view module);

class ScriptVM {
 public:
  ScriptVM(std::shared_ptr<Runtime> rt, Context logger_ctx, std::shared_ptr<ScriptHost> client_ctx,
           Value handler, Value buffer_from, Value buffer_class, std::string module);
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  Runtime& runtime() const { return *Runtime_; }
  const std::shared_ptr<Runtime>& runtime_ptr() const { return Runtime_; }
  JSContextRef ctx() const { return Runtime_->ctx(); }
  const Context& loggerCtx() const { return loggerCtx_; }
  const std::shared_ptr<ScriptHost>& clientCtx() const { return clientCtx_; }
  const std::string& module() const { return module_; }

  // Calls handler(args...) with `this` undefined.
  Result<Value> Call(const std::vector<Arg>& args);
  // Calls handler(client, args...); the client object must have been set.
  Result<Value> CallWithClient(const std::vector<Arg>& args);
  // The same; `then` reads the result inside the run (see Runtime::Call).
  Result<Value> CallWithClient(const std::vector<Arg>& args, const Runtime::Then& then);
  // handler(client, arg) for a caller that holds the engine (EngineLock) for the call and the
  // reading of its result: nothing is protected on the way in or out, the raw values live on the
  // caller's stack where the collector finds them. The receive loop's per-packet calls.
  Result<JSValueRef> CallWithClientHeld(JSValueRef arg, const Runtime::Then& then = nullptr);

  Value ToValue(const Arg& arg);
  // The engine's to-object conversion.
  Result<Value> ToObject(const Value& v);

  // No bytes and no error for a missing value, undefined, null or NaN; otherwise a copy of the
  // Buffer's bytes, or the coded conversion error.
  Result<Bytes> BufferToBytes(const Value& v);
  // A new Buffer with a copy of bytes, through the Buffer.from found when the runtime was built.
  Result<Value> BytesToBuffer(std::span<const uint8_t> bytes);
  // The same Buffer as BytesToBuffer would make, but over `bytes` (inside `owner`) without a copy
  // when the runtime uses the library's own Buffer; a script that replaced Buffer.from gets a copy
  // through it. Writes by the script change `owner`'s bytes: the caller checks them afterwards.
  Result<Value> SharedBytesToBuffer(const std::shared_ptr<const std::vector<uint8_t>>& owner,
                                    std::span<const uint8_t> bytes);
  // The same as a raw value, for a caller that holds the engine (see CallWithClientHeld).
  Result<JSValueRef> SharedBytesToBufferHeld(const std::shared_ptr<const std::vector<uint8_t>>& owner,
                                             std::span<const uint8_t> bytes);

  // Stores the connection's client object and makes it the global `client`. The connection layer
  // builds the object: an empty object of this runtime, the work-table functions, then
  // clientCtx()->ModelContext()->Attach(runtime(), obj) (which also sets __owner_id__), then its
  // own functions. On refusal nothing is stored: "初始化脚本内置客户端对象失败, %w".
  Status SetClientObject(const Value& client);
  const Value& jsClient() const { return jsClient_; }

  // Forwards to the runtime.
  Result<Value> RunString(std::string_view source, std::string_view name = "eval");
  Value Get(std::string_view global) const;
  Status Set(std::string_view global, const Arg& v);

 private:
  Result<Value> Invoke(std::vector<JSValueRef>& args, const Runtime::Then& then = nullptr);
  Result<JSValueRef> InvokeRaw(std::span<const JSValueRef> args, const Runtime::Then& then);
  // Looks up the runtime's own Buffer the first time one is needed (see bufferLazy_).
  Status ResolveBuffer();

  std::shared_ptr<Runtime> Runtime_;
  Context loggerCtx_;
  std::shared_ptr<ScriptHost> clientCtx_;
  Value handler_;
  Value jsClient_;
  Value bufferFromFn_;  // the Buffer.from captured at build time
  Value bufferClass_;
  // The runtime's own Buffer.prototype when the captured Buffer.from is still the class's own:
  // a Buffer is then made directly with the same outcome as calling it, without entering script.
  Value bufferProto_;
  // The three above are looked up when the first Buffer is made: the script left the lazily
  // installed Buffer class untouched when it was built.
  bool bufferLazy_ = false;
  bool firstRun_ = true;  // the handler has not run yet (see InvokeRaw)
  std::string module_;
  // What handler runs of this runtime are counted in (by the module's handler kind); null for a
  // runtime of no handler kind.
  const metrics::ScriptMetrics* metrics_ = nullptr;

  friend Result<std::shared_ptr<ScriptVM>> NewScriptVM(std::shared_ptr<ScriptHost>, std::string_view,
                                                       const ProgramPtr&, const Options&,
                                                       std::shared_ptr<Group>);
};

// Builds a runtime for `module` from `program` (see the class comment). `group` is the context
// group to build it in; null makes a new one. Errors: the base runtime's coded errors, the first
// failing option's error, "解析%s脚本失败, %+v", "未在%s中找到 handler 函数", "未加载 Buffer 模块",
// "未找到 Buffer.from 方法".
Result<std::shared_ptr<ScriptVM>> NewScriptVM(std::shared_ptr<ScriptHost> client_ctx, std::string_view module,
                                              const ProgramPtr& program, const Options& options,
                                              std::shared_ptr<Group> group = nullptr);

// The options of each kind of runtime, in order.
Options ParseOptions();       // checksums, byte order
Options SplitOptions();       // splitters, checksums, byte order
Options CommandOptions();     // checksums, byte order
Options ConnectionOptions();  // checksums, byte order
Options TimerOptions();       // checksums, byte order

}  // namespace tsd::script
