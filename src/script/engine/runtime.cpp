/*
 * Runs scripts and functions in one global context and turns each outcome into a Result. Evaluate,
 * EvaluateShared and Call pack their arguments into a Body on the stack and pass it to RunTop,
 * which takes the group's run mutex and counts the depth; Run then enters the engine, and Finish
 * chooses between value, exception and interruption. Script calls native code through
 * NativeTrampoline, which shares the interruption state with that path. Values held by other
 * owners go through OwnerState, whose releases are queued until the runtime unprotects them,
 * before an outermost run or on destruction.
 */
#include "script/engine/runtime.h"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "script/engine/engine_lock.h"
#include "script/snapshot.h"

namespace tsd::script {

// Owned by the function object it is attached to and deleted in NativeTrampoline::Finalize. The
// runtime pointer is not owning, so the runtime has to outlive every call of the function.
struct NativeData {
  Runtime* rt;
  NativeFn fn;
};

struct NativeTrampoline {
  static JSValueRef Call(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception) {
    auto* data = static_cast<NativeData*>(JSObjectGetPrivate(function));
    if (!data) return JSValueMakeUndefined(ctx);
    Runtime& rt = *data->rt;
    // A script that calls built-ins notices a cancellation here without waiting for the watchdog's
    // next check. Interrupt keeps the first error, so a run already interrupted for another reason
    // still reports that one.
    if (rt.group_->cancelled() && rt.depth_ > 0) rt.Interrupt(Error(std::string(kCancelledText)));
    // After an interruption no native function acts for the rest of the run.
    if (rt.interrupted_) {
      *exception = MakeError(ctx, rt.interrupt_error_->Text());
      return nullptr;
    }
    // A C++ exception must not unwind through the engine's C frames, so each kind becomes a script
    // exception that the calling script can catch.
    try {
      // The engine lets go of its lock around a native callback, and every engine call made in
      // here would take it afresh - the expensive way. One hold for the callback makes those
      // inner takes cheap.
      const VmHold hold(rt.group()->get());
      const CallArgs args{rt, ctx, self, argc, argv};
      JSValueRef result = data->fn(args);
      if (rt.interrupted_) {
        *exception = MakeError(ctx, rt.interrupt_error_->Text());
        // Called from outside any run (a conversion running script code): there is no run to end,
        // so the rejection is an ordinary exception for that caller.
        if (rt.depth_ == 0) {
          // No Finish follows a call made at depth 0, so the state is cleared here; left set, it
          // would fail the next, unrelated run.
          rt.interrupted_ = false;
          rt.interrupt_error_.reset();
        }
        return nullptr;
      }
      return result ? result : JSValueMakeUndefined(ctx);
    } catch (const ScriptThrow& t) {
      *exception = t.value ? t.value : JSValueMakeUndefined(ctx);
    } catch (const std::exception& e) {
      *exception = MakeError(ctx, e.what());
    } catch (...) {
      *exception = MakeError(ctx, "native function failed");
    }
    return nullptr;
  }

  // Runs when the collector frees the function object. Destroying the NativeData also destroys
  // whatever its callable captured, so those destructors must not call back into the engine.
  static void Finalize(JSObjectRef obj) { delete static_cast<NativeData*>(JSObjectGetPrivate(obj)); }
};

// The native frame in which the outermost Evaluate/Call of a runtime runs its script: the engine
// counts the run as entered (and its watchdog running) until this frame returns.
struct RunFrame {
  static JSValueRef Call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t, const JSValueRef[],
                         JSValueRef* exception) {
    auto* rt = static_cast<Runtime*>(JSObjectGetPrivate(function));
    // The runtime pointer is null once the destructor has detached it, and body_ is set just for
    // the duration of an entry made by Run or RunEntered.
    if (!rt || !rt->body_) return JSValueMakeUndefined(ctx);
    JSValueRef exc = nullptr;
    JSValueRef result = rt->body_->run(rt->body_->data, ctx, &exc);
    if (exc || !result) {
      *exception = exc ? exc : JSValueMakeUndefined(ctx);
      return nullptr;
    }
    return result;
  }
};

// The line the run frame adds at the bottom of a script's stack.
constexpr std::string_view kRunFrameLine = "@[native code]";

namespace {

// Made once per process and kept. It has no finalizer because the private data is the Runtime
// itself, which the frame object does not own.
JSClassRef RunFrameClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.callAsFunction = &RunFrame::Call;
    return JSClassCreate(&def);
  }();
  return cls;
}

JSClassRef NativeFunctionClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Function";
    def.callAsFunction = &NativeTrampoline::Call;
    def.finalize = &NativeTrampoline::Finalize;
    return JSClassCreate(&def);
  }();
  return cls;
}

}  // namespace

// Each value recorded here carries one protection, which DrainReleased or the runtime's destructor
// pays back later. The engine call comes before the lock, so mu_ is not held while waiting for the
// VM's lock.
void OwnerState::Hold(JSContextRef ctx, JSValueRef v) {
  JSValueProtect(ctx, v);
  std::lock_guard lock(mu_);
  held_.insert(v);
}

// Makes no engine call: the value just moves from held_ to pending_, and the runtime unprotects it
// later. A value that is not held is ignored.
void OwnerState::Release(JSValueRef v) {
  std::lock_guard lock(mu_);
  if (!alive_) return;  // released with the runtime already
  if (auto it = held_.find(v); it != held_.end()) {
    held_.erase(it);
    pending_.push_back(v);
  }
}

namespace {
// A runtime is counted in exactly one of these two at a time; SetSpare moves it across.
std::atomic<size_t> g_live_runtimes{0};
std::atomic<size_t> g_spare_runtimes{0};
}

size_t Runtime::LiveCount() { return g_live_runtimes.load(); }
size_t Runtime::SpareCount() { return g_spare_runtimes.load(); }

void Runtime::SetSpare(bool spare) {
  // Without this check a repeated call would shift the counters a second time.
  if (spare == spare_) return;
  spare_ = spare;
  (spare ? g_spare_runtimes : g_live_runtimes)++;
  (spare ? g_live_runtimes : g_spare_runtimes)--;
  if (spare) {
    group_->runtimes_.fetch_sub(1, std::memory_order_relaxed);
  } else {
    group_->runtimes_.fetch_add(1, std::memory_order_relaxed);
  }
}

Runtime::Runtime(std::shared_ptr<Group> group)
    : group_(group ? std::move(group) : std::make_shared<Group>()),
      ctx_(JSGlobalContextCreateInGroup(group_->get(), nullptr)),
      state_(std::make_unique<std::map<std::string, Snapshot>>()) {
  // Fetched before any script has run in the context, so a script that later replaces Object.keys
  // or the Function global does not change what the runtime uses.
  JSObjectRef object_ctor = AsObject(GetProperty(ctx_, global(), "Object"));
  object_keys_ = Protected(ctx_, GetProperty(ctx_, object_ctor, "keys"));
  JSObjectRef function_ctor = AsObject(GetProperty(ctx_, global(), "Function"));
  function_prototype_ = Protected(ctx_, GetProperty(ctx_, function_ctor, "prototype"));
  // The frame object stores this runtime's address, so the runtime must stay where it was built.
  // Without a termination entry point there is no frame, and Run calls the body directly.
  if (Group::CanTerminate()) frame_ = Protected(ctx_, JSObjectMake(ctx_, RunFrameClass(), this));
  ++g_live_runtimes;
  group_->runtimes_.fetch_add(1, std::memory_order_relaxed);
}

Runtime::~Runtime() {
  std::vector<JSValueRef> pending;
  {
    std::lock_guard lock(owner_->mu_);
    // Cleared in the same locked step that takes both lists, so a later Release returns early
    // instead of queueing a value that nobody would unprotect.
    owner_->alive_ = false;
    pending.swap(owner_->pending_);
    pending.insert(pending.end(), owner_->held_.begin(), owner_->held_.end());
    owner_->held_.clear();
  }
  for (JSValueRef v : pending) JSValueUnprotect(ctx_, v);
  // Everything that holds values of the context has to let go before the context is released
  // below.
  state_.reset();
  last_exception_.Reset();
  object_keys_.Reset();
  function_prototype_.Reset();
  buffer_library_.Reset();
  buffer_realm_.reset();
  // The object may outlive this runtime in the group's heap until it is collected, so its pointer
  // back is cut.
  if (frame_) JSObjectSetPrivate(frame_.object(), nullptr);
  frame_.Reset();
  JSGlobalContextRelease(ctx_);
  --(spare_ ? g_spare_runtimes : g_live_runtimes);
  // A spare's group may be going already (it drops its spares first); only runtimes in use count.
  if (!spare_) group_->runtimes_.fetch_sub(1, std::memory_order_relaxed);
}

// Swaps the list out under the lock and unprotects after it, so another thread can call Release
// while the engine works.
void Runtime::DrainReleased() {
  std::vector<JSValueRef> pending;
  {
    std::lock_guard lock(owner_->mu_);
    if (owner_->pending_.empty()) return;
    pending.swap(owner_->pending_);
  }
  for (JSValueRef v : pending) JSValueUnprotect(ctx_, v);
}

std::map<std::string, Snapshot>& Runtime::state() { return *state_; }

// Keeps the exception of the last outermost run that failed with one; later successes and
// interruptions leave it in place.
JSValueRef Runtime::last_exception() const {
  return last_exception_ ? last_exception_.get() : JSValueMakeUndefined(ctx_);
}

// The mutex is recursive, so a native function may call back into script. An outermost run takes
// depth_ from 0 to 1 and a callback from 1 to 2. Depth is lowered before Finish, so the callback's
// Finish sees 1 and leaves an interruption standing, while the outermost one sees 0 and clears it.
Result<JSValueRef> Runtime::RunTop(const Body& body) {
  std::lock_guard run(group_->run_mutex());
  if (depth_ == 0) {
    if (group_->cancelled()) return Fail(std::string(kCancelledText));
    DrainReleased();
  }
  ++depth_;
  JSValueRef exc = nullptr;
  JSValueRef result = Run(body, &exc);
  --depth_;
  return Finish(result, exc);
}

Result<JSValueRef> Runtime::Evaluate(JSStringRef source, JSStringRef url) {
  // Can live on the stack because RunTop returns only after the body has run; the captureless
  // lambda reaches it through the data pointer.
  struct Args {
    JSStringRef source, url;
  } a{source, url};
  const Body body{[](const void* d, JSContextRef ctx, JSValueRef* exc) {
                    const auto& a = *static_cast<const Args*>(d);
                    return JSEvaluateScript(ctx, a.source, nullptr, a.url, 1, exc);
                  },
                  &a};
  return RunTop(body);
}

Result<JSValueRef> Runtime::EvaluateShared(JSStringRef source, JSStringRef url) {
  // SharedScript requires this lock, and RunTop takes it again, which the recursive mutex allows.
  std::lock_guard run(group_->run_mutex());
  OpaqueJSScript* script = group_->SharedScript(source, url);
  if (!script) return Evaluate(source, url);
  struct Args {
    OpaqueJSScript* script;
    JSObjectRef self;
  } a{script, global()};
  const Body body{[](const void* d, JSContextRef ctx, JSValueRef* exc) {
                    const auto& a = *static_cast<const Args*>(d);
                    return SharedScriptEvaluate()(ctx, a.script, a.self, exc);
                  },
                  &a};
  return RunTop(body);
}

Result<JSValueRef> Runtime::Evaluate(std::string_view source, std::string_view url) {
  JsString src(source);
  JsString name(url);
  return Evaluate(src.get(), name.get());
}

Result<JSValueRef> Runtime::Call(JSObjectRef fn, JSObjectRef self,
                                 std::span<const JSValueRef> args, const Then& then) {
  struct Args {
    JSObjectRef fn, self;
    std::span<const JSValueRef> args;
    const Then* then;
  } a{fn, self, args, &then};
  const Body body{[](const void* d, JSContextRef ctx, JSValueRef* exc) {
                    const auto& a = *static_cast<const Args*>(d);
                    JSValueRef r = JSObjectCallAsFunction(ctx, a.fn, a.self, a.args.size(), a.args.data(), exc);
                    // Runs inside the run and only on success, so its time counts towards the
                    // run's limit and script it calls through this runtime is nested.
                    if (r && !*exc && *a.then) (*a.then)(r);
                    return r;
                  },
                  &a};
  return RunTop(body);
}

// Runs fn inside one engine entry, so that several outermost runs share it. depth_ stays 0
// meanwhile, and each run inside still has its own BeginRun, EndRun and Finish. With no frame
// object, or when already in a frame or a run, fn is simply called.
void Runtime::RunEntered(const std::function<void()>& fn) {
  std::lock_guard run(group_->run_mutex());
  if (!frame_ || group_->inFrame() || depth_ > 0) {
    fn();
    return;
  }
  struct Args {
    const std::function<void()>* fn;
    std::exception_ptr err;
  } a{&fn, nullptr};
  const Body body{[](const void* d, JSContextRef ctx, JSValueRef*) -> JSValueRef {
                    auto& a = *static_cast<Args*>(const_cast<void*>(d));
                    try {
                      (*a.fn)();
                    } catch (...) {  // nothing may leave the engine's frame
                      a.err = std::current_exception();
                    }
                    return JSValueMakeUndefined(ctx);
                  },
                  &a};
  group_->BeginFrame();
  const Body* outer = std::exchange(body_, &body);
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx_, frame_.object(), nullptr, 0, nullptr, &exc);
  body_ = outer;
  // Has to come before the rethrow: a termination the engine still holds would otherwise hit the
  // next run, also when fn threw.
  if (group_->EndFrame()) Group::Settle(ctx_);
  if (a.err) std::rethrow_exception(a.err);
}

JSValueRef Runtime::Run(const Body& body, JSValueRef* exc) {
  // Nested calls (a native function calling back into script) are inside the outer frame already.
  if (depth_ > 1) return body.run(body.data, ctx_, exc);
  group_->BeginRun(this);
  JSValueRef result;
  // Inside a frame (RunEntered) the engine is entered already and that frame serves as the run's.
  if (!frame_ || group_->inFrame()) {
    result = body.run(body.data, ctx_, exc);
  } else {
    // RunFrame::Call receives no native argument, so the body reaches it through body_; the
    // previous value is put back afterwards.
    const Body* outer = std::exchange(body_, &body);
    result = JSObjectCallAsFunction(ctx_, frame_.object(), nullptr, 0, nullptr, exc);
    body_ = outer;
  }
  group_->EndRun(this);
  return result;
}

Result<JSValueRef> Runtime::Finish(JSValueRef result, JSValueRef exc) {
  // An interruption wins over both a value and an exception, even if the script caught the error
  // and finished normally. It stays set until depth 0 so that every outer level fails too.
  if (interrupted_) {
    Error err = *interrupt_error_;
    if (depth_ == 0) {
      interrupted_ = false;
      interrupt_error_.reset();
      group_->ResetTermination(ctx_);
    }
    return std::unexpected(std::move(err));
  }
  if (exc || !result) {
    if (!exc) exc = JSValueMakeUndefined(ctx_);
    if (depth_ == 0) last_exception_ = Protected(ctx_, exc);
    return std::unexpected(ExceptionError(ctx_, exc));
  }
  return result;
}

// The first error is kept. Termination is requested only inside a run, as RequestTermination
// demands; at depth 0 the trampoline reports the error instead.
void Runtime::Interrupt(Error err) {
  if (interrupted_) return;
  interrupted_ = true;
  interrupt_error_ = std::move(err);
  if (depth_ > 0) group_->RequestTermination();
}

// Like Interrupt but without asking the engine to terminate: the recorded state makes further
// native calls fail, and Finish returns the error.
void Runtime::StopRun(Error err) {
  if (interrupted_) return;
  interrupted_ = true;
  interrupt_error_ = std::move(err);
}

JSObjectRef Runtime::MakeFunction(std::string_view name, NativeFn fn) {
  (void)name;
  // Ownership passes to the function object. That object is returned unprotected, so the caller
  // must make it reachable before the collector can run.
  auto* data = new NativeData{this, std::move(fn)};
  JSObjectRef obj = JSObjectMake(ctx_, NativeFunctionClass(), data);
  // Give native functions call/apply/bind like any other function.
  JSObjectSetPrototype(ctx_, obj, function_prototype_.get());
  return obj;
}

bool Runtime::DefineFunction(JSObjectRef obj, std::string_view name, NativeFn fn,
                             std::string* error) {
  return SetProperty(ctx_, obj, name, MakeFunction(name, std::move(fn)), kJSPropertyAttributeNone,
                     error);
}

Error Runtime::ExceptionError(JSContextRef ctx, JSValueRef exc) {
  std::string text = ValueToString(ctx, exc);
  if (JSValueIsObject(ctx, exc)) {
    JSValueRef stack = GetProperty(ctx, AsObject(exc), "stack");
    if (JSValueIsString(ctx, stack)) {
      std::string s = ValueToString(ctx, stack);
      // The run frame is an implementation detail of the driver, not part of the script's stack.
      if (s.ends_with(kRunFrameLine) &&
          (s.size() == kRunFrameLine.size() || s[s.size() - kRunFrameLine.size() - 1] == '\n')) {
        s.resize(s.size() > kRunFrameLine.size() ? s.size() - kRunFrameLine.size() - 1 : 0);
      }
      if (!s.empty()) text += "\n" + s;
    }
  }
  return Error(std::move(text));
}

}  // namespace tsd::script
