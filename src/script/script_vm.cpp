/*
 * Builds a runtime around one handler script and runs that handler with arguments from C++.
 * NewScriptVM prepares the runtime, runs the program once and captures its handler and Buffer;
 * later calls pass their arguments through Convert, or take raw values, and meet in InvokeRaw,
 * which enters the script and counts the run. Bytes become Buffers along a route chosen by
 * bufferLazy_, bufferProto_ and bufferFromFn_: resolve the class first if needed, then build the
 * object directly or call the captured function. The Held methods leave the EngineLock to their
 * caller. SetClientObject has to come before the client calls, or the handler gets undefined as
 * its client.
 */
#include "script/script_vm.h"

#include <chrono>

#include "log/log.h"
#include "script/builtin/buffer.h"
#include "script/builtin/crc.h"
#include "script/builtin/encoding.h"
#include "script/builtin/splitters.h"
#include "script/engine/engine_lock.h"
#include "script/engine/jsc.h"
#include "script/globals.h"

namespace tsd::script {

namespace {

// Top-level let and const bindings are not properties of the global object, so globals are
// looked up by evaluating their name.
Result<JSValueRef> LookupGlobal(Runtime& rt, std::string_view name) {
  // The two names every runtime is built with are made once.
  static const JsString url("lookup");
  // typeof on an undeclared name gives 'undefined' instead of throwing, so a script without a
  // handler yields undefined here and NewScriptVM can report it in its own words.
  static const JsString handler("(typeof handler === 'undefined' ? undefined : handler)");
  static const JsString buffer("(typeof Buffer === 'undefined' ? undefined : Buffer)");
  if (name == "handler") return rt.Evaluate(handler.get(), url.get());
  if (name == "Buffer") return rt.Evaluate(buffer.get(), url.get());
  // The name is pasted into source text, so it must be a plain identifier: "client" becomes
  // (typeof client === 'undefined' ? undefined : client).
  const std::string expr = fmt::format("(typeof {0} === 'undefined' ? undefined : {0})", name);
  return rt.Evaluate(expr, "lookup");
}

// The handle of the lazily installed Buffer class (see the bootstrap's `lazy`).
struct BufferLibrary {
  // The runtime's own Buffer class with its `from` and `prototype` as they were right after it was
  // installed; all empty when peeking at a class not installed yet.
  struct Own {
    Value cls, from, proto;
  };

  // Whether the global Buffer is still the untouched accessor. False without a handle.
  static Result<bool> Pending(Runtime& rt) {
    JSObjectRef h = rt.buffer_library();
    if (!h) return false;
    auto r = rt.Call(AsObject(GetProperty(rt.ctx(), h, "pending")), h, {});
    if (!r) return std::unexpected(r.error());
    return JSValueToBoolean(rt.ctx(), *r);
  }

  // Installs the class first unless `peek`.
  static Result<Own> Get(const std::shared_ptr<Runtime>& rt, bool peek) {
    JSContextRef ctx = rt->ctx();
    JSObjectRef h = rt->buffer_library();
    if (!h) return Own{};
    const JSValueRef arg = JSValueMakeBoolean(ctx, peek);
    auto r = rt->Call(AsObject(GetProperty(ctx, h, "library")), h, {&arg, 1});
    if (!r) return std::unexpected(r.error());
    // A result that is no object means there is no class to report. ResolveBuffer turns the empty
    // Own into its "未找到 Buffer.from 方法" failure.
    if (!JSValueIsObject(ctx, *r)) return Own{};
    JSObjectRef arr = AsObject(*r);
    auto at = [&](unsigned i) { return Value(rt, JSObjectGetPropertyAtIndex(ctx, arr, i, nullptr)); };
    return Own{at(0), at(1), at(2)};
  }
};

// The result is a raw, unprotected reference. Callers hold the EngineLock and wrap it in a Value
// at once if it must outlive their own stack frame.
Result<JSValueRef> Convert(ScriptVM& vm, const Arg& arg) {
  JSContextRef ctx = vm.ctx();
  return std::visit(
      [&](const auto& v) -> Result<JSValueRef> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return JSValueMakeNull(ctx);
        } else if constexpr (std::is_same_v<T, bool>) {
          return JSValueMakeBoolean(ctx, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Script numbers are doubles, so integers are exact only up to 2^53: 9007199254740993
          // arrives as 9007199254740992.
          return JSValueMakeNumber(ctx, static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return JSValueMakeNumber(ctx, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return MakeString(ctx, v);
        } else if constexpr (std::is_same_v<T, BytesRef>) {
          // This may install the lazy Buffer class, and it takes the EngineLock again under the
          // one Call already holds, so the lock has to allow nesting.
          auto buf = vm.BytesToBuffer(v.bytes);
          if (!buf) return std::unexpected(buf.error());
          return buf->ref();
        } else if constexpr (std::is_same_v<T, Json>) {
          return FromJson(ctx, v);
        } else if constexpr (std::is_same_v<T, Value>) {
          if (v.empty()) return JSValueMakeUndefined(ctx);
          // Within one runtime the script gets the very same object, and its changes are seen by
          // the other holders. The test compares runtimes, not groups, so a value from a sibling
          // runtime in the same group is still copied through Json.
          if (v.runtime().get() == &vm.runtime()) return v.ref();
          // A value of another runtime never crosses as it is.
          return FromJson(ctx, v.Export());
        } else {
          return static_cast<JSValueRef>(vm.runtime().MakeFunction("native", v));
        }
      },
      arg.get());
}

}  // namespace

// The suffix test keeps a name that already ends in "脚本" from getting it twice; "定时器" gains it.
// NewScriptVM sets the result as the runtime's label, which InvokeRaw uses to recognise time-limit
// errors.
std::string ScriptLabel(std::string_view module) {
  if (module == kModuleCommand) return "指令处理脚本";
  if (module.ends_with("脚本")) return std::string(module);
  return std::string(module) + "脚本";
}

ScriptVM::ScriptVM(std::shared_ptr<Runtime> rt, Context logger_ctx, std::shared_ptr<ScriptHost> client_ctx,
                   Value handler, Value buffer_from, Value buffer_class, std::string module)
    : Runtime_(std::move(rt)),
      loggerCtx_(std::move(logger_ctx)),
      clientCtx_(std::move(client_ctx)),
      handler_(std::move(handler)),
      bufferFromFn_(std::move(buffer_from)),
      bufferClass_(std::move(buffer_class)),
      module_(std::move(module)) {
  using metrics::HandlerKind;
  const std::pair<std::string_view, HandlerKind> kinds[] = {
      {kModuleSplit, HandlerKind::kSplit},     {kModuleParse, HandlerKind::kParse},
      {kModuleCommand, HandlerKind::kCommand}, {kModuleConnection, HandlerKind::kConnection},
      {kModuleTimer, HandlerKind::kTimer}};
  // The match is on the exact module name. A runtime built under another name keeps metrics_ null,
  // and InvokeRaw then counts nothing for it.
  for (const auto& [name, kind] : kinds) {
    if (module_ == name) metrics_ = &metrics::Families().Script(kind);
  }
}

// Wrapping the raw result in a Value protects it beyond the call. The caller must still hold the
// EngineLock here, so that nothing is collected between the return and the wrapping.
Result<Value> ScriptVM::Invoke(std::vector<JSValueRef>& args, const Runtime::Then& then) {
  auto r = InvokeRaw(args, then);
  if (!r) return std::unexpected(r.error());
  return Value(Runtime_, *r);
}

Result<JSValueRef> ScriptVM::InvokeRaw(std::span<const JSValueRef> args, const Runtime::Then& then) {
  // The measured time includes `then`, which reads the result inside the run, and failed runs are
  // observed too.
  const auto started = std::chrono::steady_clock::now();
  auto r = Runtime_->Call(AsObject(handler_.ref()), nullptr, args, then);
  // This comes before the result is looked at, so a failing first run also drops the prepared
  // class, and later runs skip the step.
  if (firstRun_) {
    // A Buffer class made ahead that the first run did not need (a connection script that sends
    // no greeting) is let go: most such runtimes never make a Buffer, and the class would stay in
    // the shared heap for the connection's life.
    firstRun_ = false;
    builtin::DropPreparedBuffer(*Runtime_);
  }
  if (metrics_) {
    metrics_->seconds.ObserveDuration(std::chrono::steady_clock::now() - started);
    metrics_->runs.Inc();
    if (!r) {
      metrics_->failures.Inc();
      // Only failed runs get here, so comparing the text costs the hot path nothing.
      if (const auto& g = Runtime_->group();
          g && g->timeLimit().count() > 0 && r.error().Text() == TimeLimitError(Runtime_->label(), g->timeLimit()).Text()) {
        // A timed-out run has already been counted in runs and failures, so one timeout raises all
        // three counters by one. It is recognised by building the expected error text again, which
        // matches only while the label and the group's limit are those the engine reported with. A
        // group with a limit of 0 is never compared.
        metrics_->timeouts.Inc();
      }
    }
  }
  return r;
}

Result<Value> ScriptVM::Call(const std::vector<Arg>& args) {
  EngineLock lock(*Runtime_);
  std::vector<JSValueRef> refs;
  std::vector<Value> keep;  // keeps converted values alive until the call
  refs.reserve(args.size());
  for (const Arg& a : args) {
    auto v = Convert(*this, a);
    // A failed conversion ends the call before the handler is entered, so it shows in no metric.
    if (!v) return std::unexpected(v.error());
    keep.emplace_back(Runtime_, *v);
    refs.push_back(*v);
  }
  return Invoke(refs);
}

Result<Value> ScriptVM::CallWithClient(const std::vector<Arg>& args) { return CallWithClient(args, nullptr); }

Result<Value> ScriptVM::CallWithClient(const std::vector<Arg>& args, const Runtime::Then& then) {
  EngineLock lock(*Runtime_);
  std::vector<JSValueRef> refs;
  // The references in `refs` sit in heap memory, which the collector does not scan as it does the
  // stack. Without these Values, converting a later argument could free an earlier one.
  std::vector<Value> keep;
  refs.reserve(args.size() + 1);
  // The client always takes the first place, even when unset, so the positions of the other
  // arguments do not shift: args {a, b} reach the script as handler(client, a, b).
  refs.push_back(jsClient_.empty() ? JSValueMakeUndefined(ctx()) : jsClient_.ref());
  for (const Arg& a : args) {
    auto v = Convert(*this, a);
    if (!v) return std::unexpected(v.error());
    keep.emplace_back(Runtime_, *v);
    refs.push_back(*v);
  }
  return Invoke(refs, then);
}

Result<JSValueRef> ScriptVM::CallWithClientHeld(JSValueRef arg, const Runtime::Then& then) {
  // A fixed array on the stack is visible to the collector, which is why no protecting Values are
  // needed here as they are in CallWithClient.
  const JSValueRef refs[2] = {jsClient_.empty() ? JSValueMakeUndefined(ctx()) : jsClient_.ref(), arg};
  return InvokeRaw(refs, then);
}

// A conversion error is dropped and becomes undefined, so the caller cannot tell it from a real
// undefined.
Value ScriptVM::ToValue(const Arg& arg) {
  EngineLock lock(*Runtime_);
  auto v = Convert(*this, arg);
  return Value(Runtime_, v ? *v : JSValueMakeUndefined(ctx()));
}

// Follows the language's rules: the number 5 becomes a Number object, while undefined and null
// throw a TypeError that is returned as the error. An empty Value counts as undefined and so fails
// as well.
Result<Value> ScriptVM::ToObject(const Value& v) {
  EngineLock lock(*Runtime_);
  JSValueRef exc = nullptr;
  JSObjectRef obj = JSValueToObject(ctx(), v.empty() ? JSValueMakeUndefined(ctx()) : v.ref(), &exc);
  if (!obj || exc) return std::unexpected(Runtime::ExceptionError(ctx(), exc ? exc : JSValueMakeUndefined(ctx())));
  return Value(Runtime_, obj);
}

Result<Bytes> ScriptVM::BufferToBytes(const Value& v) {
  if (v.empty() || !script::IsValid(ctx(), v.ref())) return Bytes{};
  EngineLock lock(*Runtime_);
  auto view = script::BufferToBytes(ctx(), v.ref());
  if (!view) return std::unexpected(view.error());
  // Copied while the lock is still held, so the result does not depend on the script's Buffer
  // staying alive or unchanged.
  return Bytes(view->begin(), view->end());
}

Result<Value> ScriptVM::SharedBytesToBuffer(const std::shared_ptr<const std::vector<uint8_t>>& owner,
                                            std::span<const uint8_t> bytes) {
  EngineLock lock(*Runtime_);
  auto r = SharedBytesToBufferHeld(owner, bytes);
  if (!r) return std::unexpected(r.error());
  return Value(Runtime_, *r);
}

Result<JSValueRef> ScriptVM::SharedBytesToBufferHeld(const std::shared_ptr<const std::vector<uint8_t>>& owner,
                                                     std::span<const uint8_t> bytes) {
  // bufferProto_ is empty until the lazy class is resolved. Testing it first would send the first
  // packet down the copying route.
  if (bufferLazy_) {
    if (auto st = ResolveBuffer(); !st) return std::unexpected(st.error());
  }
  // Still empty after resolving means the direct route is not available, so the bytes go through
  // the captured Buffer.from.
  if (bufferProto_.empty()) {
    auto v = BytesToBuffer(bytes);
    if (!v) return std::unexpected(v.error());
    // Protected by v until here; from now on the caller's stack holds it.
    return v->ref();
  }
  JSObjectRef arr = MakeSharedUint8Array(ctx(), owner, bytes);
  // The prototype is what turns the plain Uint8Array into a Buffer for the script; the bytes stay
  // where they are in `owner`.
  JSObjectSetPrototype(ctx(), arr, bufferProto_.ref());
  return arr;
}

// Does its work once. The fields are set only after both checks pass and bufferLazy_ is cleared
// last, so a failure leaves the state as it was and the next Buffer tries again.
Status ScriptVM::ResolveBuffer() {
  if (!bufferLazy_) return Ok();
  // The script left Buffer alone when it was built: its Buffer.from is the library's own.
  auto own = BufferLibrary::Get(Runtime_, /*peek=*/false);
  if (!own) return std::unexpected(own.error());
  if (!own->from.IsFunction()) return Fail("未找到 Buffer.from 方法");
  bufferClass_ = own->cls;
  bufferFromFn_ = own->from;
  if (own->proto.IsObject()) bufferProto_ = own->proto;
  bufferLazy_ = false;
  return Ok();
}

Result<Value> ScriptVM::BytesToBuffer(std::span<const uint8_t> bytes) {
  EngineLock lock(*Runtime_);
  if (auto st = ResolveBuffer(); !st) return std::unexpected(st.error());
  if (!bufferProto_.empty()) {
    // What the library's Buffer.from does with bytes: a fresh Uint8Array of their own, with the
    // Buffer prototype.
    JSObjectRef arr = MakeUint8Array(ctx(), bytes);
    JSObjectSetPrototype(ctx(), arr, bufferProto_.ref());
    return Value(Runtime_, arr);
  }
  // The captured function runs with its class as `this`, as in a script's own Buffer.from(bytes),
  // because an implementation may rely on it.
  JSValueRef arg = MakeUint8Array(ctx(), bytes);
  auto r = Runtime_->Call(AsObject(bufferFromFn_.ref()), AsObject(bufferClass_.ref()), {&arg, 1});
  if (!r) return std::unexpected(r.error());
  return Value(Runtime_, *r);
}

Status ScriptVM::SetClientObject(const Value& client) {
  EngineLock lock(*Runtime_);
  std::string error;
  if (!SetProperty(ctx(), Runtime_->global(), "client", client.ref(), kJSPropertyAttributeNone, &error)) {
    return FailWrap("初始化脚本内置客户端对象失败", Error(error));
  }
  // Set only after the global was accepted. The handler's first argument comes from this field, so
  // a script that reassigns the global `client` still receives the original object.
  jsClient_ = client;
  return Ok();
}

Result<Value> ScriptVM::RunString(std::string_view source, std::string_view name) {
  auto r = Runtime_->Evaluate(source, name);
  if (!r) return std::unexpected(r.error());
  return Value(Runtime_, *r);
}

// Finds top-level let and const bindings too. A missing name and a failed lookup both give
// undefined.
Value ScriptVM::Get(std::string_view global) const {
  auto r = LookupGlobal(*Runtime_, global);
  return Value(Runtime_, r ? *r : JSValueMakeUndefined(ctx()));
}

// Writes a property of the global object, which a top-level let or const of the same name hides:
// after a script's `let x = 1`, Set("x", 2) leaves Get("x") at 1.
Status ScriptVM::Set(std::string_view global, const Arg& v) {
  EngineLock lock(*Runtime_);
  auto conv = Convert(*this, v);
  if (!conv) return std::unexpected(conv.error());
  std::string error;
  if (!SetProperty(ctx(), Runtime_->global(), global, *conv, kJSPropertyAttributeNone, &error)) return Fail(error);
  return Ok();
}

Result<std::shared_ptr<ScriptVM>> NewScriptVM(std::shared_ptr<ScriptHost> client_ctx, std::string_view module,
                                              const ProgramPtr& program, const Options& options,
                                              std::shared_ptr<Group> group) {
  // Split and data-processing runtimes ask for a spare built for a connection's first bytes; other
  // modules take the general kind.
  const SpareKind kind = module == kModuleSplit || module == kModuleParse ? SpareKind::kData : SpareKind::kAny;
  auto base = BaseRuntime(std::move(group), /*forScriptVM=*/true, kind);
  if (!base) return std::unexpected(base.error());
  std::shared_ptr<Runtime> rt = *base;
  JSContextRef ctx = rt->ctx();
  rt->set_label(ScriptLabel(module));

  // The logger has to be in place before the options and the script run, so that top-level logging
  // already carries the module and group. Without a client context the group id is empty.
  if (auto s = SetLogger(*rt, std::string(module), client_ctx ? client_ctx->GroupId() : std::string()); !s) {
    return std::unexpected(s.error());
  }
  // Applied in list order and before the script, whose top-level code may already use what they
  // install. The first failure ends the build.
  for (const OptionPtr& opt : options) {
    if (auto s = opt->Apply(*rt); !s) return std::unexpected(s.error());
  }
  // The top level runs only this once; variables it creates keep their values from one handler
  // call to the next.
  if (auto r = rt->Evaluate(program->source(), program->url()); !r) {
    return Fail(fmt::format("解析{}脚本失败, {}", module, r.error().Text()));
  }
  auto handler = LookupGlobal(*rt, "handler");
  if (!handler || !JSValueIsObject(ctx, *handler) || !JSObjectIsFunction(ctx, AsObject(*handler))) {
    return Fail(fmt::format("未在{}中找到 handler 函数", module));
  }
  // Protected from here on, because the Buffer lookups below enter the engine again.
  Value handler_value(rt, *handler);

  // A script that left the global Buffer alone gets the runtime's own class, installed only when
  // the first Buffer is made (most command and connection scripts never make one).
  if (auto lazy = BufferLibrary::Pending(*rt); lazy && *lazy) {
    // The two empty Values stand for Buffer.from and its class, which ResolveBuffer fills in when
    // the first Buffer is needed.
    auto vm = std::make_shared<ScriptVM>(rt, log::NewModuleContext(Context::Background(), std::string(module)),
                                         std::move(client_ctx), std::move(handler_value), Value(), Value(),
                                         std::string(module));
    vm->bufferLazy_ = true;
    return vm;
  }
  // Reached when Buffer was touched or the runtime has no handle for it. What the script left
  // under that name is captured now, so later reassignments do not affect the Buffers made from
  // C++.
  auto buffer = LookupGlobal(*rt, "Buffer");
  if (!buffer || !JSValueIsObject(ctx, *buffer)) return Fail("未加载 Buffer 模块");
  JSValueRef from = GetProperty(ctx, AsObject(*buffer), "from");
  if (!JSValueIsObject(ctx, from) || !JSObjectIsFunction(ctx, AsObject(from))) return Fail("未找到 Buffer.from 方法");

  auto vm = std::make_shared<ScriptVM>(rt, log::NewModuleContext(Context::Background(), std::string(module)),
                                       std::move(client_ctx), std::move(handler_value), Value(rt, from),
                                       Value(rt, *buffer), std::string(module));
  // The runtime's own Buffer as it was before the script could change any part of it.
  if (auto own = BufferLibrary::Get(rt, /*peek=*/true);
      own && JSValueIsStrictEqual(ctx, own->from.ref(), from) &&
      JSValueIsStrictEqual(ctx, own->cls.ref(), *buffer) && own->proto.IsObject()) {
    // The direct route is open only when both the class and its `from` are still the runtime's
    // own. After a script's `Buffer.from = f` the comparison fails, bufferProto_ stays empty and
    // each Buffer is made by calling f.
    vm->bufferProto_ = own->proto;
  }
  return vm;
}

Options ParseOptions() { return {builtin::WithBuiltinCrcOption(), builtin::WithBuiltinEncodingOption()}; }
Options SplitOptions() {
  return {builtin::WithBuiltinSplitsOption(), builtin::WithBuiltinCrcOption(), builtin::WithBuiltinEncodingOption()};
}
// Command, connection and timer runtimes share the parse list, so an option added there reaches
// all of them; SplitOptions keeps its own list and must be changed separately.
Options CommandOptions() { return ParseOptions(); }
Options ConnectionOptions() { return ParseOptions(); }
Options TimerOptions() { return ParseOptions(); }

}  // namespace tsd::script
