// One JavaScript runtime: a global context inside a context group, with the plumbing every native
// function of the driver needs (argument access, script exceptions, interruption).
//
// Interruption. A built-in that rejects an argument ends the whole handler run with its error:
// Interrupt records the error, raises a flag that makes every native function refuse to act for
// the rest of the run, and asks the engine to stop the script at its next check. The outermost
// Evaluate/Call then returns the recorded error whatever the script did in between (a try/catch
// around the built-in cannot keep the run going) and clears the state, so the next call runs
// normally. The outermost Evaluate/Call runs its script inside a native frame of its own, so that
// the engine still counts the run as entered when the script has returned and the stop request
// can be settled there (see Group).
//
// Time limit and cancellation. The group's watchdog checks a running script periodically; a run
// that used up the group's time limit, or any run of a cancelled group, is ended the same way and
// its outermost Evaluate/Call returns the time-limit or cancellation error. A cancelled group
// runs nothing more: Evaluate/Call fail at once and native functions refuse to act.
//
// Threads: a runtime is entered by one thread at a time; callers serialise. Several runtimes may
// share one group (the runtimes of several connections); the engine's VM lock keeps them apart.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "script/engine/jsc.h"

namespace tsd::script {

class Runtime;
class Snapshot;

// Arguments of a native function as the script passed them; a missing argument reads as undefined.
struct CallArgs {
  Runtime& rt;
  JSContextRef ctx;
  JSObjectRef self;
  size_t argc;
  const JSValueRef* argv;

  JSValueRef operator[](size_t i) const { return i < argc ? argv[i] : JSValueMakeUndefined(ctx); }
  size_t size() const { return argc; }
  JSValueRef Undefined() const { return JSValueMakeUndefined(ctx); }
};

// Thrown inside a native function to make it throw `value` as a script exception.
struct ScriptThrow {
  JSValueRef value;
};

// A native function body. It returns the script result; it may throw ScriptThrow, or call
// Runtime::Interrupt and return anything (the result is then discarded). Other C++ exceptions are
// turned into script errors and never reach the engine.
using NativeFn = std::function<JSValueRef(const CallArgs&)>;

// Values a runtime put into shared stores stay protected in its context until the store drops them
// or the runtime goes, whichever comes first. Stores on other threads hand dropped values back
// through here, to be released on the owner's thread; the runtime releases every value it still
// holds when it ends. (Runtimes share context groups with other connections: a value left
// protected would keep its objects in the group's heap for as long as the group lives.)
class OwnerState {
 public:
  // Protects v in the owner's context (the owner's thread) and counts it as held.
  void Hold(JSContextRef ctx, JSValueRef v);
  // Queues a held value for release on the owner's thread (any thread).
  void Release(JSValueRef v);

 private:
  friend class Runtime;
  std::mutex mu_;
  bool alive_ = true;
  std::unordered_multiset<JSValueRef> held_;
  std::vector<JSValueRef> pending_;
};

class Runtime {
 public:
  // A new global context in `group`.
  explicit Runtime(std::shared_ptr<Group> group);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JSGlobalContextRef ctx() const { return ctx_; }
  JSObjectRef global() const { return JSContextGetGlobalObject(ctx_); }
  const std::shared_ptr<Group>& group() const { return group_; }
  const std::shared_ptr<OwnerState>& owner() const { return owner_; }

  // Serialises with runs of every runtime of the group. Taken by Evaluate/Call and by every
  // conversion that may run script code (getters, toString); always before the engine's own lock.
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(group_->run_mutex()); }

  // Runs `source` as global code named `url`. Script exceptions and interruptions become errors.
  Result<JSValueRef> Evaluate(JSStringRef source, JSStringRef url);
  Result<JSValueRef> Evaluate(std::string_view source, std::string_view url);
  // The same for a text that many runtimes of the group evaluate (the bootstrap, a library): the
  // group's one compiled handle of it (Group::SharedScript) serves them all, and this context keeps
  // no copy of the text of its own.
  Result<JSValueRef> EvaluateShared(JSStringRef source, JSStringRef url);
  // Calls fn with `self` (undefined when null) and args. `then`, if given, gets the result of a
  // call that returned normally while the run is still entered: reading the result there (an
  // export walks it with engine calls) costs no further entry into the engine.
  using Then = std::function<void(JSValueRef result)>;
  Result<JSValueRef> Call(JSObjectRef fn, JSObjectRef self, std::span<const JSValueRef> args,
                          const Then& then = nullptr);

  // Runs fn inside one entry into the engine made in this context, for a sequence of handler calls
  // of this group (a read's split and parse calls): the engine's own entry work, a processor-clock
  // system call among it, is paid once for all of them. A call stopped by its time limit or an
  // interruption ends as it would on its own, but the engine keeps its termination state until the
  // entry returns: fn checks mustLeave() after each call and returns when it is set, and the caller
  // runs the rest in a new entry. Runs fn directly when the group is already entered. Exceptions
  // from fn are passed on once the engine is left.
  void RunEntered(const std::function<void()>& fn);
  bool mustLeave() const { return group_->mustLeave(); }

  // Ends the current handler run with err (see the file comment). The first error wins.
  void Interrupt(Error err);
  // The watchdog ended the current run (time limit, cancellation): the run's end reports err, as
  // for an interruption. The first error wins.
  void StopRun(Error err);
  // Runtimes alive in the process (for churn tests and figures), not counting spares built ahead
  // (Group::AddSpare), which SpareCount counts.
  static size_t LiveCount();
  static size_t SpareCount();
  // Names the script in the time-limit text ("数据处理脚本").
  void set_label(std::string label) { label_ = std::move(label); }
  const std::string& label() const { return label_; }
  bool interrupted() const { return interrupted_; }
  const std::optional<Error>& interrupt_error() const { return interrupt_error_; }
  // The last uncaught exception of a failed Evaluate/Call (undefined when none).
  JSValueRef last_exception() const;

  // A callable function object whose body is fn.
  JSObjectRef MakeFunction(std::string_view name, NativeFn fn);
  // Convenience: a function property `name` on obj. False with the engine's text on refusal.
  bool DefineFunction(JSObjectRef obj, std::string_view name, NativeFn fn, std::string* error = nullptr);

  // Cached standard functions, looked up once when the runtime is made.
  JSObjectRef ObjectKeys() const { return object_keys_.object(); }

  // The handle of the lazily run Buffer library (`pending`, `library`), set by the base runtime
  // builder; null in a bare runtime.
  JSObjectRef buffer_library() const { return buffer_library_.object(); }
  void set_buffer_library(Protected handle) { buffer_library_ = std::move(handle); }
  // The native Buffer class's per-context state (builtin/buffer.cpp), dropped before the context.
  void set_buffer_realm(std::shared_ptr<void> realm) { buffer_realm_ = std::move(realm); }

  // Per-runtime scratch map behind the _state global.
  std::map<std::string, Snapshot>& state();

  // Releases values that shared stores have dropped (owner thread only).
  void DrainReleased();

  // An Error for an uncaught script exception: its text, then the script's stack.
  static Error ExceptionError(JSContextRef ctx, JSValueRef exc);

 private:
  friend struct NativeTrampoline;
  friend struct RunFrame;
  friend class Group;  // hands a spare runtime to its new owner (Group::TakeSpare)
  // One engine call (evaluate or call) made by Evaluate/Call.
  struct Body {
    JSValueRef (*run)(const void* data, JSContextRef ctx, JSValueRef* exc);
    const void* data;
  };
  // A call from outside or nested: under the group's run lock, refused once the group is
  // cancelled, releasing what waits to be released when it is the outermost one.
  Result<JSValueRef> RunTop(const Body& body);
  // Runs body; the outermost one of this runtime inside the run frame.
  JSValueRef Run(const Body& body, JSValueRef* exc);
  Result<JSValueRef> Finish(JSValueRef result, JSValueRef exc);

  std::shared_ptr<Group> group_;  // released after the context
  JSGlobalContextRef ctx_ = nullptr;
  std::shared_ptr<OwnerState> owner_ = std::make_shared<OwnerState>();
  int depth_ = 0;
  bool interrupted_ = false;
  std::optional<Error> interrupt_error_;
  Protected last_exception_;
  Protected object_keys_;
  Protected function_prototype_;
  Protected buffer_library_;
  std::shared_ptr<void> buffer_realm_;
  Protected frame_;             // the run frame (see the file comment)
  const Body* body_ = nullptr;  // what the run frame runs
  std::unique_ptr<std::map<std::string, Snapshot>> state_;
  std::string label_;
  bool spare_ = false;  // waiting in its group for an owner (Group::AddSpare)
  void SetSpare(bool spare);
};

}  // namespace tsd::script
