#include "script/script_vm.h"

#include "log/log.h"
#include "script/builtin/crc.h"
#include "script/builtin/encoding.h"
#include "script/builtin/splitters.h"
#include "script/engine/engine_lock.h"
#include "script/globals.h"

namespace tsd::script {

namespace {

// Top-level let and const bindings are not properties of the global object, so globals are
// looked up by evaluating their name.
Result<JSValueRef> LookupGlobal(Runtime& rt, std::string_view name) {
  const std::string expr = fmt::format("(typeof {0} === 'undefined' ? undefined : {0})", name);
  return rt.Evaluate(expr, "lookup");
}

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
          return JSValueMakeNumber(ctx, static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return JSValueMakeNumber(ctx, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return MakeString(ctx, v);
        } else if constexpr (std::is_same_v<T, BytesRef>) {
          auto buf = vm.BytesToBuffer(v.bytes);
          if (!buf) return std::unexpected(buf.error());
          return buf->ref();
        } else if constexpr (std::is_same_v<T, Json>) {
          return FromJson(ctx, v);
        } else if constexpr (std::is_same_v<T, Value>) {
          if (v.empty()) return JSValueMakeUndefined(ctx);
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

ScriptVM::ScriptVM(std::shared_ptr<Runtime> rt, Context logger_ctx, std::shared_ptr<ScriptHost> client_ctx,
                   Value handler, Value buffer_from, Value buffer_class, std::string module)
    : Runtime_(std::move(rt)),
      loggerCtx_(std::move(logger_ctx)),
      clientCtx_(std::move(client_ctx)),
      handler_(std::move(handler)),
      bufferFromFn_(std::move(buffer_from)),
      bufferClass_(std::move(buffer_class)),
      module_(std::move(module)) {}

Result<Value> ScriptVM::Invoke(std::vector<JSValueRef>& args) {
  auto r = Runtime_->Call(AsObject(handler_.ref()), nullptr, args);
  if (!r) return std::unexpected(r.error());
  return Value(Runtime_, *r);
}

Result<Value> ScriptVM::Call(const std::vector<Arg>& args) {
  EngineLock lock(*Runtime_);
  std::vector<JSValueRef> refs;
  std::vector<Value> keep;  // keeps converted values alive until the call
  refs.reserve(args.size());
  for (const Arg& a : args) {
    auto v = Convert(*this, a);
    if (!v) return std::unexpected(v.error());
    keep.emplace_back(Runtime_, *v);
    refs.push_back(*v);
  }
  return Invoke(refs);
}

Result<Value> ScriptVM::CallWithClient(const std::vector<Arg>& args) {
  EngineLock lock(*Runtime_);
  std::vector<JSValueRef> refs;
  std::vector<Value> keep;
  refs.reserve(args.size() + 1);
  refs.push_back(jsClient_.empty() ? JSValueMakeUndefined(ctx()) : jsClient_.ref());
  for (const Arg& a : args) {
    auto v = Convert(*this, a);
    if (!v) return std::unexpected(v.error());
    keep.emplace_back(Runtime_, *v);
    refs.push_back(*v);
  }
  return Invoke(refs);
}

Value ScriptVM::ToValue(const Arg& arg) {
  EngineLock lock(*Runtime_);
  auto v = Convert(*this, arg);
  return Value(Runtime_, v ? *v : JSValueMakeUndefined(ctx()));
}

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
  return Bytes(view->begin(), view->end());
}

Result<Value> ScriptVM::BytesToBuffer(std::span<const uint8_t> bytes) {
  EngineLock lock(*Runtime_);
  if (!bufferProto_.empty()) {
    // What the library's Buffer.from does with bytes: a fresh Uint8Array of their own, with the
    // Buffer prototype.
    JSObjectRef arr = MakeUint8Array(ctx(), bytes);
    JSObjectSetPrototype(ctx(), arr, bufferProto_.ref());
    return Value(Runtime_, arr);
  }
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
  jsClient_ = client;
  return Ok();
}

Result<Value> ScriptVM::RunString(std::string_view source, std::string_view name) {
  auto r = Runtime_->Evaluate(source, name);
  if (!r) return std::unexpected(r.error());
  return Value(Runtime_, *r);
}

Value ScriptVM::Get(std::string_view global) const {
  auto r = LookupGlobal(*Runtime_, global);
  return Value(Runtime_, r ? *r : JSValueMakeUndefined(ctx()));
}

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
  auto base = GetVm(std::move(group));
  if (!base) return std::unexpected(base.error());
  std::shared_ptr<Runtime> rt = *base;
  JSContextRef ctx = rt->ctx();

  if (auto s = SetLogger(*rt, std::string(module), client_ctx ? client_ctx->GroupId() : std::string()); !s) {
    return std::unexpected(s.error());
  }
  // The library's own Buffer, before the handler script can replace any part of it.
  JSValueRef libBuffer = nullptr, libFrom = nullptr, libProto = nullptr;
  if (auto b = LookupGlobal(*rt, "Buffer"); b && JSValueIsObject(ctx, *b)) {
    libBuffer = *b;
    libFrom = GetProperty(ctx, AsObject(libBuffer), "from");
    libProto = GetProperty(ctx, AsObject(libBuffer), "prototype");
  }
  // Kept from collection until the comparison below.
  const Value keepBuffer(rt, libBuffer), keepFrom(rt, libFrom), keepProto(rt, libProto);
  for (const OptionPtr& opt : options) {
    if (auto s = opt->Apply(*rt); !s) return std::unexpected(s.error());
  }
  if (auto r = rt->Evaluate(program->source(), program->url()); !r) {
    return Fail(fmt::format("解析{}脚本失败, {}", module, r.error().Text()));
  }
  auto handler = LookupGlobal(*rt, "handler");
  if (!handler || !JSValueIsObject(ctx, *handler) || !JSObjectIsFunction(ctx, AsObject(*handler))) {
    return Fail(fmt::format("未在{}中找到 handler 函数", module));
  }
  Value handler_value(rt, *handler);
  auto buffer = LookupGlobal(*rt, "Buffer");
  if (!buffer || !JSValueIsObject(ctx, *buffer)) return Fail("未加载 Buffer 模块");
  JSValueRef from = GetProperty(ctx, AsObject(*buffer), "from");
  if (!JSValueIsObject(ctx, from) || !JSObjectIsFunction(ctx, AsObject(from))) return Fail("未找到 Buffer.from 方法");

  auto vm = std::make_shared<ScriptVM>(rt, log::NewModuleContext(Context::Background(), std::string(module)),
                                       std::move(client_ctx), std::move(handler_value), Value(rt, from),
                                       Value(rt, *buffer), std::string(module));
  if (libFrom && JSValueIsStrictEqual(ctx, from, libFrom) && JSValueIsStrictEqual(ctx, *buffer, libBuffer) &&
      libProto && JSValueIsObject(ctx, libProto)) {
    vm->bufferProto_ = keepProto;
  }
  return vm;
}

Options ParseOptions() { return {builtin::WithBuiltinCrcOption(), builtin::WithBuiltinEncodingOption()}; }
Options SplitOptions() {
  return {builtin::WithBuiltinSplitsOption(), builtin::WithBuiltinCrcOption(), builtin::WithBuiltinEncodingOption()};
}
Options CommandOptions() { return ParseOptions(); }
Options ConnectionOptions() { return ParseOptions(); }
Options TimerOptions() { return ParseOptions(); }

}  // namespace tsd::script
