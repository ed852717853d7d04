// A thin RAII layer over the JavaScriptCore C API.
//
// JavaScriptCore hands out reference-counted strings, context groups (one VM each) and global
// contexts, and garbage-collected values that survive only while the collector can see them. The
// types here make each of those an owning C++ object so that nothing leaks and nothing is used
// after its owner is gone:
//   JsString     - an owned JSStringRef; converts to and from UTF-8.
//   Group        - an owned context group; also the unit of interruption (the engine's watchdog is
//                  per VM).
//   Protected    - a value kept beyond the native call that produced it. It does not own its
//                  context: the owner (Runtime) releases every Protected before the context.
// All calls into the engine take the VM's own lock, so a group may be used from any thread, one
// thread at a time being the caller's business.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

struct OpaqueJSScript;  // the engine's compiled source text (see Group::SharedScript)

namespace tsd::script {

class JsString {
 public:
  JsString() = default;
  // UTF-8 in; invalid sequences become U+FFFD.
  explicit JsString(std::string_view utf8);
  // Takes over a reference the caller owns (a "Copy"/"Create" result).
  static JsString Adopt(JSStringRef ref) {
    JsString s;
    s.ref_ = ref;
    return s;
  }
  JsString(const JsString& o) : ref_(o.ref_) {
    if (ref_) JSStringRetain(ref_);
  }
  JsString(JsString&& o) noexcept : ref_(o.ref_) { o.ref_ = nullptr; }
  JsString& operator=(JsString o) noexcept {
    std::swap(ref_, o.ref_);
    return *this;
  }
  ~JsString() {
    if (ref_) JSStringRelease(ref_);
  }

  JSStringRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  std::string Utf8() const;

 private:
  JSStringRef ref_ = nullptr;
};

// UTF-8 text of a JSStringRef; lone surrogates become U+FFFD.
std::string ToUtf8(JSStringRef s);

// The script language's String(v). Never fails: a throwing toString gives its exception's text.
std::string ValueToString(JSContextRef ctx, JSValueRef v);

class Runtime;

// The engine's entry point that evaluates a Group::SharedScript handle in a context (this value
// null for the global object); null when the engine has none.
using ScriptEvaluateFn = JSValueRef (*)(JSContextRef, OpaqueJSScript*, JSValueRef self, JSValueRef* exception);
ScriptEvaluateFn SharedScriptEvaluate();

// A context group with its interruption state.
//
// The engine stops a running script only through its watchdog: a time limit makes a timer thread
// flag the VM, and the script's next check consults ShouldTerminate. Every limit set while a
// script runs that ends earlier than the pending timer starts another timer (the pending one is
// not withdrawn), and the engine's trap handling aborts the process when two flags of one VM
// arrive close together. So the limit never changes: the group keeps one period, and a request
// only marks the run; the next periodic check ends it. A run is told to stop at most once: once a
// check has ended it, later checks of the same run let it finish unwinding.
//
// Between requests the watchdog keeps a short period armed: a running script is checked after
// every `kCheckPeriod` of processor time, which is how the per-call time limit and a cancellation
// from another thread (Cancel) reach a script that never calls a built-in.
class Group {
 public:
  using Millis = std::chrono::milliseconds;
  // `limit`: the processor time one outermost run (a handler call, a script's top level) may take
  // before it is ended with a time-limit error; zero for no limit.
  explicit Group(Millis limit = DefaultTimeLimit());
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  JSContextGroupRef get() const { return ref_; }
  Millis timeLimit() const { return limit_; }

  // The group's one engine handle of a source text that every runtime of the group evaluates (the
  // bootstrap, a library), made on first use; null when the engine has no such handle or the text
  // does not parse (callers then evaluate the text itself, which reports the error). Evaluating a
  // text by itself makes the engine copy it and keep the copy for as long as the context lives,
  // so each context would hold a copy of its own; the handle's one copy serves them all. The text
  // is kept alive with the handle, so a caller may pass any string it holds. Only under
  // run_mutex().
  OpaqueJSScript* SharedScript(JSStringRef source, JSStringRef url);

  // Runtimes made ahead of need (a global context with the base set-up and no script of anyone's
  // yet), for the next connection of the group: building a context is most of the processor time
  // a new connection costs, and spending it while the processors are idle lets a burst of
  // connections be greeted sooner. `key` names what the set-up depended on; a spare made under
  // another key is dropped instead of handed out. Any thread. A spare does not keep the group
  // alive: the group drops its spares when it goes.
  // `kind` tells spares made for different uses apart (what the set-up went on to prepare).
  void AddSpare(std::shared_ptr<Runtime> rt, std::string key, int kind = 0);
  // A spare made under `key`, one of `kind` when there is one, now owned by `self` (this group)
  // like any runtime of it; null when there is none. Spares made under another key are dropped.
  std::shared_ptr<Runtime> TakeSpare(const std::shared_ptr<Group>& self, std::string_view key, int kind = 0);
  size_t spareCount() const;
  size_t spareCount(int kind) const;
  // Runtimes of the group in use (spares not counted): with the group's connection count, how
  // many runtimes its connections are still to build (see driver::Engine::PrepareAhead).
  size_t runtimeCount() const { return runtimes_.load(std::memory_order_relaxed); }

  // The limit of groups made without one (zero at first). Set once at process start.
  static void SetDefaultTimeLimit(Millis limit);
  static Millis DefaultTimeLimit();

  // Asks the engine to stop the script running in this group at its next periodic check. Without the
  // engine's time-limit entry point this does nothing and callers rely on their own flag.
  // Only from inside a run (the engine's watchdog then counts from the run's entry).
  void RequestTermination();
  // Ends a termination request so that the next call runs normally; ctx is a context of this
  // group, not running any script.
  void ResetTermination(JSContextRef ctx);
  static bool CanTerminate();

  // From any thread: every run of this group, the current one included, ends at its next check (or
  // its next built-in call) with the cancellation error; SleepUnlessCancelled returns at once.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sleeps up to d unless the group is cancelled first; false when cancelled.
  bool SleepUnlessCancelled(std::chrono::nanoseconds d);

  // The outermost run of a runtime of this group begins and ends (the runtime's own thread).
  void BeginRun(Runtime* rt);
  void EndRun(Runtime* rt);

  // A frame: one entry into the engine around several outermost runs (Runtime::RunEntered). The
  // engine reads the thread's processor clock for its watchdog at every entry, a system call that
  // costs as much as a small handler's run; inside a frame the runs are nested calls that do not.
  // The watchdog's checks then keep the frame's rhythm instead of starting afresh with every run,
  // so a run counts one check more before it is ended (see RunOverLimit).
  bool inFrame() const { return frame_; }
  void BeginFrame() { frame_ = true; leave_ = false; }
  // Ends the frame; true when a run in it was stopped by the engine, which keeps its termination
  // state until the frame returns: the caller settles it (Settle) before anything runs again.
  bool EndFrame() { frame_ = false; return std::exchange(leave_, false); }
  // A run in the current frame was stopped by the engine: leave the frame before the next run.
  bool mustLeave() const { return leave_; }
  // Lets a termination the engine still holds land on a throwaway script in ctx (a context of this
  // group, outside any run).
  static void Settle(JSContextRef ctx);

  // Collects the group's garbage when enough runs have allocated since the last collection, and
  // does nothing otherwise: mostly the young objects only, now and then the whole heap. Meant for
  // the moments the group has no work waiting. Left to itself the engine collects when an
  // allocation crosses its limit, in the middle of whichever run that is; its heaps grow to twice
  // what they keep before it does, and groups under the same load reach their limits together, so
  // long pauses come in bunches and every connection of a group waits behind its pause. Collected
  // often and at rest, a young collection finds little to keep and is short. Not from inside a run
  // of this group; does nothing while another thread holds the group.
  // A collection stops every other thread that has ever entered the group until it ends, to scan
  // its stack; `othersAtWork` says that such threads are running other work now, which would then
  // wait too: the collection is put off then, for a while, until they rest.
  void CollectIfDue(bool othersAtWork = false);
  // Whether the engine lets us ask for collections (CollectIfDue does nothing otherwise).
  static bool CanCollect();

  // Held by a runtime for a whole call, including the clean-up after an interruption, so that a
  // run of another runtime of this group (another thread of the same connection) can never start
  // in between and be caught by a termination meant for the first one.
  std::recursive_mutex& run_mutex() { return run_mu_; }

 private:
  static bool ShouldTerminate(JSContextRef ctx, void* data);
  void Arm();  // the resting period of the watchdog
  bool RunOverLimit();  // counts a check of the current run; true once the run used up the limit
  Millis CheckPeriod() const;  // min(limit, the resting period); the resting period without a limit

  JSContextGroupRef ref_ = nullptr;
  Millis limit_{0};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> cancelled_{false};
  bool requested_ = false;
  // The outermost run now (its thread only) and whether a check has already ended it.
  Runtime* current_ = nullptr;
  // Resting checks this run has had: the engine sends one per period of processor time the run
  // spends in script, so their count measures the run's time without reading the thread's clock
  // (a system call) at every run.
  int64_t run_checks_ = 0;
  bool run_stopped_ = false;
  bool run_nested_ = false;  // the run began inside a frame, not at an entry of the engine
  bool frame_ = false;
  bool leave_ = false;
  std::recursive_mutex run_mu_;
  // Outermost runs so far, and at the last young collection (both under run_mu_).
  uint64_t runs_ = 0;
  uint64_t runs_at_collect_ = 0;
  uint64_t collections_ = 0;
  // A bare context of the group for asking the engine to collect, made at the first collection.
  JSGlobalContextRef collect_ctx_ = nullptr;
  // SharedScript's handles with their texts, oldest first (under run_mu_).
  std::vector<std::pair<JSStringRef, OpaqueJSScript*>> scripts_;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  friend class Runtime;  // counts itself in runtimes_
  std::atomic<size_t> runtimes_{0};
  mutable std::mutex spares_mu_;
  struct Spare {
    std::shared_ptr<Runtime> rt;
    std::string key;
    int kind;
  };
  std::vector<Spare> spares_;  // oldest first
};

// The texts a run ends with when it is cancelled or takes too long; `label` names the script
// ("数据处理脚本").
inline constexpr std::string_view kCancelledText = "服务已停止, 脚本运行被中止";
Error TimeLimitError(std::string_view label, Group::Millis limit);

// A protected value that does not own its context (see the file comment).
class Protected {
 public:
  Protected() = default;
  Protected(JSContextRef ctx, JSValueRef v) : ctx_(ctx), v_(v) {
    if (v_) JSValueProtect(ctx_, v_);
  }
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;
  Protected(Protected&& o) noexcept : ctx_(o.ctx_), v_(o.v_) { o.v_ = nullptr; }
  Protected& operator=(Protected&& o) noexcept {
    if (this != &o) {
      Reset();
      ctx_ = o.ctx_;
      v_ = o.v_;
      o.v_ = nullptr;
    }
    return *this;
  }
  ~Protected() { Reset(); }

  void Reset() {
    if (v_) JSValueUnprotect(ctx_, v_);
    v_ = nullptr;
  }
  JSValueRef get() const { return v_; }
  JSObjectRef object() const { return const_cast<JSObjectRef>(reinterpret_cast<const OpaqueJSValue*>(v_)); }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  JSContextRef ctx_ = nullptr;
  JSValueRef v_ = nullptr;
};

// Small helpers used everywhere a native function touches script values.
JSValueRef MakeString(JSContextRef ctx, std::string_view utf8);
JSObjectRef MakeError(JSContextRef ctx, std::string_view message);
// Property access by UTF-8 name; exceptions are swallowed and give undefined / false.
JSValueRef GetProperty(JSContextRef ctx, JSObjectRef obj, std::string_view name);
bool HasProperty(JSContextRef ctx, JSObjectRef obj, std::string_view name);
// Defines or overwrites a property; returns the engine's exception text on failure.
bool SetProperty(JSContextRef ctx, JSObjectRef obj, std::string_view name, JSValueRef v,
                 JSPropertyAttributes attrs = kJSPropertyAttributeNone, std::string* error = nullptr);
inline JSObjectRef AsObject(JSValueRef v) {
  return const_cast<JSObjectRef>(reinterpret_cast<const OpaqueJSValue*>(v));
}

}  // namespace tsd::script
