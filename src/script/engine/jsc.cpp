#include "script/engine/jsc.h"

#include <algorithm>

#include <stdlib.h>
#include <time.h>

#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/gofmt.h"
#include "script/engine/leak_marks.h"
#include "script/engine/runtime.h"

namespace tsd::script {

namespace {

// UTF-8 to UTF-16; invalid or truncated sequences become U+FFFD, one per bad byte.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xF4) {
      const size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      if (i + need <= n) {
        uint32_t v = b0 & (0xFF >> (need + 1));
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          const auto b = static_cast<unsigned char>(s[i + k]);
          if ((b & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (b & 0x3F);
        }
        const uint32_t min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The engine's execution-time-limit entry point is exported but not declared in its headers.
// An engine function that the library exports but its public headers do not declare; null when
// this build of the engine lacks it.
template <class Fn>
Fn Exported(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

using ShouldTerminateCallback = bool (*)(JSContextRef, void*);
using SetExecutionTimeLimitFn = void (*)(JSContextGroupRef, double, ShouldTerminateCallback, void*);

SetExecutionTimeLimitFn SetLimitEntry() {
  static const auto fn = Exported<SetExecutionTimeLimitFn>("JSContextGroupSetExecutionTimeLimit");
  return fn;
}

// A source text compiled once per context group, the same declarations as the engine's own
// (exported, not installed with its public headers).
using CreateScriptFn = OpaqueJSScript* (*)(JSContextGroupRef, JSStringRef url, int line, JSStringRef source,
                                           JSStringRef* error, int* errorLine);
using ReleaseScriptFn = void (*)(OpaqueJSScript*);

struct ScriptEntries {
  CreateScriptFn create = nullptr;
  ScriptEvaluateFn evaluate = nullptr;
  ReleaseScriptFn release = nullptr;
};

const ScriptEntries& ScriptEntry() {
  static const ScriptEntries e = [] {
    ScriptEntries s;
    s.create = Exported<CreateScriptFn>("JSScriptCreateFromString");
    s.evaluate = Exported<ScriptEvaluateFn>("JSScriptEvaluate");
    s.release = Exported<ReleaseScriptFn>("JSScriptRelease");
    if (!s.create || !s.evaluate || !s.release) s = {};
    return s;
  }();
  return e;
}

// The engine's synchronous young-generation collection, exported next to the public API but not
// declared in its headers.
using CollectFn = void (*)(JSContextRef);

struct CollectEntries {
  CollectFn young = nullptr;
  CollectFn full = nullptr;
};

const CollectEntries& CollectEntry() {
  static const CollectEntries e = [] {
    CollectEntries c;
    c.young = Exported<CollectFn>("JSSynchronousEdenCollectForDebugging");
    c.full = Exported<CollectFn>("JSSynchronousGarbageCollectForDebugging");
    if (!c.young || !c.full) c = {};
    return c;
  }();
  return e;
}

// Outermost runs between two young collections of a group. A handler run of a small script
// allocates about 3 KB (its Buffer, its result, the conversion of the result), so this collects
// every 3 MB or so. A young collection has a fixed cost (the roots of every context of the group)
// plus a part that grows with what it looks at: at half load, 512 runs gave pauses of 3.4 ms
// (median) and 2048 runs 6 ms, but four times as many collections cost twice the processor time.
constexpr uint64_t kRunsPerYoungCollection = 1024;

// Runs a young collection waits beyond kRunsPerYoungCollection for a moment when no other thread
// is at work (see CollectIfDue). At half load the other script thread is busy about a third of
// the time, so most collections find such a moment soon; the bound keeps a group whose lane never
// finds one from going without.
constexpr uint64_t kRunsWaitingForRest = 1024;

// Every so many young collections the group's whole heap is collected instead. A young collection
// keeps what it finds alive, and the engine decides on a whole-heap collection only when an
// allocation crosses its limit, which the collections at rest keep from ever happening: without
// this, what dies after it has grown old would stay for good. At half load about a sixth of what
// the young collections look at outlives them and dies later (every 32 young collections of 512
// runs, a whole-heap collection found 11-13 MB and kept 2.5-5.7 MB).
constexpr uint64_t kYoungCollectionsPerFull = 16;

// Handles a group keeps at most: the bootstrap and the libraries are a handful; the bound keeps a
// group that lives through many different texts from holding them all.
constexpr size_t kMaxSharedScripts = 32;

}  // namespace

ScriptEvaluateFn SharedScriptEvaluate() { return ScriptEntry().evaluate; }

JsString::JsString(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::vector<JSChar> chars(utf8.begin(), utf8.end());
    ref_ = JSStringCreateWithCharacters(chars.data(), chars.size());
  } else {
    const std::u16string u = Utf8ToUtf16(utf8);
    ref_ = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(u.data()), u.size());
  }
}

std::string JsString::Utf8() const { return ref_ ? ToUtf8(ref_) : std::string(); }

std::string ToUtf8(JSStringRef s) {
  const size_t n = JSStringGetLength(s);
  const JSChar* p = JSStringGetCharactersPtr(s);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string ValueToString(JSContextRef ctx, JSValueRef v) {
  if (!v) return "undefined";
  JSValueRef exc = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
  if (!s) {
    // A symbol, or an object whose toString throws: describe it without running more script.
    if (JSValueIsSymbol(ctx, v)) return "Symbol()";
    return "[object]";
  }
  JsString owned = JsString::Adopt(s);
  return owned.Utf8();
}

namespace {

// Engine options, set before the engine reads them (once, at its first use); an operator's own
// setting in the environment wins.
//  - The engine reaches a looping script in optimized code either by polling a flag at every loop
//    back edge or by stopping the thread with a signal and patching the code. The signal handshake
//    has been seen to miss (a loop then ran on for good, past its time limit and its cancellation),
//    so the engine polls.
//  - Concurrent garbage collection gives every context group a collector thread of its own: with
//    groups shared by a few connections each, that is still a thread per dozen connections. The
//    heaps here are small and a collection runs on the thread that uses the group instead.
//  - For the same reason a collection marks on that thread alone. Parallel marking hands work to
//    helper threads and waits for them to finish; on a busy machine with few cores a helper that
//    is not scheduled at once stretches the pause, and every connection of the group waits for it
//    (per-read timings at half load: collections made half of the slowest reads). Scripts see
//    no difference.
//  - A context group lets its heap grow by at least the engine's small-heap size (1 MB by default,
//    sized for one browser page) before it collects. With a group for every few dozen connections
//    that allowance is paid once per group, and most of it is garbage waiting for the collection:
//    a quarter of it held 1,000 reporting connections in about 40 MB less (5-6 % of the driver's
//    memory) at the same processor time.
[[maybe_unused]] const bool kEngineOptions = [] {
  ::setenv("JSC_usePollingTraps", "1", /*overwrite=*/0);
  ::setenv("JSC_useConcurrentGC", "0", /*overwrite=*/0);
  ::setenv("JSC_numberOfGCMarkers", "1", /*overwrite=*/0);
  ::setenv("JSC_smallHeapSize", "262144", /*overwrite=*/0);
  // Before the engine allocates anything (a no-op without AddressSanitizer).
  ExemptEngineAllocationsFromLeakCheck();
  return true;
}();

std::atomic<int64_t> g_default_limit_ms{0};

// How much processor time a running script gets between two checks of the resting watchdog.
constexpr Group::Millis kCheckPeriod{200};

}  // namespace

void Group::SetDefaultTimeLimit(Millis limit) { g_default_limit_ms.store(limit.count()); }
Group::Millis Group::DefaultTimeLimit() { return Millis(g_default_limit_ms.load()); }

Group::Group(Millis limit) : ref_(JSContextGroupCreate()), limit_(limit.count() > 0 ? limit : Millis(0)) {
  // Armed at once: the engine only honours a later termination request for a run that began while
  // its watchdog existed.
  Arm();
}

Group::~Group() {
  // Spares first: they are contexts of this group that point back at it without owning it.
  std::vector<Spare> spares;
  {
    std::lock_guard lock(spares_mu_);
    spares.swap(spares_);
  }
  spares.clear();
  if (collect_ctx_) JSGlobalContextRelease(collect_ctx_);
  for (auto& [source, script] : scripts_) {
    ScriptEntry().release(script);
    JSStringRelease(source);
  }
  JSContextGroupRelease(ref_);
}

OpaqueJSScript* Group::SharedScript(JSStringRef source, JSStringRef url) {
  const ScriptEntries& e = ScriptEntry();
  if (!e.create) return nullptr;
  for (const auto& [text, script] : scripts_) {
    if (text == source) return script;
  }
  JSStringRef error = nullptr;
  int line = 0;
  OpaqueJSScript* script = e.create(ref_, url, 1, source, &error, &line);
  if (error) JSStringRelease(error);
  if (!script) return nullptr;
  if (scripts_.size() >= kMaxSharedScripts) {
    // Contexts that ran it keep what they need of it; only later runtimes make their own copy.
    e.release(scripts_.front().second);
    JSStringRelease(scripts_.front().first);
    scripts_.erase(scripts_.begin());
  }
  scripts_.emplace_back(JSStringRetain(source), script);
  return script;
}

void Group::AddSpare(std::shared_ptr<Runtime> rt, std::string key, int kind) {
  if (!rt) return;
  rt->SetSpare(true);
  std::lock_guard lock(spares_mu_);
  spares_.push_back(Spare{std::move(rt), std::move(key), kind});
}

std::shared_ptr<Runtime> Group::TakeSpare(const std::shared_ptr<Group>& self, std::string_view key, int kind) {
  std::vector<Spare> stale;  // released outside the lock
  std::shared_ptr<Runtime> found;
  {
    std::lock_guard lock(spares_mu_);
    std::erase_if(spares_, [&](Spare& s) {
      if (s.key == key) return false;
      stale.push_back(std::move(s));
      return true;
    });
    auto it = std::find_if(spares_.begin(), spares_.end(), [kind](const Spare& s) { return s.kind == kind; });
    if (it == spares_.end()) it = spares_.begin();  // one of another kind serves as well
    if (it != spares_.end()) {
      found = std::move(it->rt);
      spares_.erase(it);
    }
  }
  if (found) {
    found->group_ = self;
    found->SetSpare(false);
  }
  return found;
}

size_t Group::spareCount() const {
  std::lock_guard lock(spares_mu_);
  return spares_.size();
}

size_t Group::spareCount(int kind) const {
  std::lock_guard lock(spares_mu_);
  return size_t(std::count_if(spares_.begin(), spares_.end(), [kind](const Spare& s) { return s.kind == kind; }));
}

Group::Millis Group::CheckPeriod() const {
  return limit_.count() > 0 ? std::min(limit_, kCheckPeriod) : kCheckPeriod;
}

bool Group::CanTerminate() { return SetLimitEntry() != nullptr; }

void Group::Arm() {
  auto set = SetLimitEntry();
  if (!set) return;
  set(ref_, std::chrono::duration<double>(CheckPeriod()).count(), &Group::ShouldTerminate, this);
}

bool Group::ShouldTerminate(JSContextRef, void* data) {
  auto* g = static_cast<Group*>(data);
  // A check has arrived: the next one comes a resting period later. The engine starts no timer of
  // its own after a check its callback answered, and a timer started while another one is still
  // pending is what brings the engine down (see RequestTermination).
  g->Arm();
  if (g->run_stopped_) return false;
  bool stop = g->terminate_.load(std::memory_order_acquire);
  if (!stop && g->current_) {
    if (g->cancelled()) {
      g->current_->StopRun(Error(std::string(kCancelledText)));
      stop = true;
    } else if (g->limit_.count() > 0 && g->RunOverLimit()) {
      g->current_->StopRun(TimeLimitError(g->current_->label(), g->limit_));
      stop = true;
    }
    if (stop) {
      // Ended like an interruption: the run's end clears the state for the next one.
      g->requested_ = true;
      g->terminate_.store(true, std::memory_order_release);
    }
  }
  if (stop) {
    g->run_stopped_ = true;
    if (g->frame_) g->leave_ = true;
  }
  return stop;
}

bool Group::RunOverLimit() {
  // A run that began at an entry of the engine gets its first check one period after it began, so
  // limit/period checks measure exactly the limit. Inside a frame the checks keep the frame's
  // rhythm: the first one of a run may come at once (the period was spent by earlier runs or by
  // native code between them), but each later one follows a whole period of this run's own
  // processor time. One check more therefore never ends a run that stayed within the limit, and
  // ends a runaway one after at most the limit rounded up to whole periods, plus one period.
  const int64_t period = CheckPeriod().count();
  return ++run_checks_ * period >= limit_.count() + (run_nested_ ? period : 0);
}

void Group::BeginRun(Runtime* rt) {
  if (current_) return;  // a run of another runtime of the group is the outermost one
  current_ = rt;
  ++runs_;
  run_stopped_ = false;
  run_checks_ = 0;
  run_nested_ = frame_;
}

void Group::EndRun(Runtime* rt) {
  if (current_ == rt) current_ = nullptr;
}

bool Group::CanCollect() { return CollectEntry().young != nullptr; }

void Group::CollectIfDue(bool othersAtWork) {
  const CollectEntries& entry = CollectEntry();
  if (!entry.young) return;
  std::unique_lock lock(run_mu_, std::try_to_lock);
  // Held elsewhere: that thread is using the group, so it is not at rest after all.
  if (!lock.owns_lock() || current_ || frame_) return;
  if (runs_ - runs_at_collect_ < kRunsPerYoungCollection + (othersAtWork ? kRunsWaitingForRest : 0)) return;
  runs_at_collect_ = runs_;
  if (!collect_ctx_) collect_ctx_ = JSGlobalContextCreateInGroup(ref_, nullptr);
  if (!collect_ctx_) return;
  if (++collections_ % kYoungCollectionsPerFull == 0) {
    entry.full(collect_ctx_);
  } else {
    entry.young(collect_ctx_);
  }
}

void Group::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(sleep_mu_);
  sleep_cv_.notify_all();
}

bool Group::SleepUnlessCancelled(std::chrono::nanoseconds d) {
  std::unique_lock lock(sleep_mu_);
  return !sleep_cv_.wait_for(lock, d, [this] { return cancelled(); });
}

void Group::RequestTermination() {
  // The run is stopped by the next periodic check (at most one resting period of the script's
  // processor time away), not by a check of its own: a zero limit would start a second timer of
  // the engine while the resting one is still pending, and two timers of one group that fire
  // close together abort the process inside the engine (the second finds the first one's trap
  // already taken while its stop request is still open). With one unchanging period the engine
  // never has more than one timer of a group pending.
  terminate_.store(true, std::memory_order_release);
  requested_ = true;
}

void Group::ResetTermination(JSContextRef ctx) {
  if (!requested_) return;
  requested_ = false;
  terminate_.store(false, std::memory_order_release);
  auto set = SetLimitEntry();
  if (!set) return;
  // Normally the check has re-armed the resting period already; a request made outside a run is
  // dropped here.
  Arm();
  // Inside a frame the engine is still entered and holds on to its termination until the frame
  // returns: the frame's owner leaves it and settles it there.
  if (frame_) {
    leave_ = true;
    return;
  }
  Settle(ctx);
}

void Group::Settle(JSContextRef ctx) {
  if (!SetLimitEntry()) return;
  // A termination the engine has begun stays pending past the end of the run and would end the
  // next run at its first step; let it land on a throwaway script now.
  static const JsString probe("void 0");
  for (int i = 0; i < 4; ++i) {
    JSValueRef exc = nullptr;
    if (JSEvaluateScript(ctx, probe.get(), nullptr, nullptr, 1, &exc) && !exc) break;
  }
}

Error TimeLimitError(std::string_view label, Group::Millis limit) {
  return Error(fmt::format("{}运行超过时间限制 {}, 已中止", label.empty() ? "脚本" : label,
                           FormatDuration(std::chrono::duration_cast<Duration>(limit))));
}

JSValueRef MakeString(JSContextRef ctx, std::string_view utf8) {
  JsString s(utf8);
  return JSValueMakeString(ctx, s.get());
}

JSObjectRef MakeError(JSContextRef ctx, std::string_view message) {
  JSValueRef arg = MakeString(ctx, message);
  JSValueRef exc = nullptr;
  JSObjectRef err = JSObjectMakeError(ctx, 1, &arg, &exc);
  if (!err) err = JSObjectMake(ctx, nullptr, nullptr);
  return err;
}

namespace {

// Engine strings for the property names native code reads over and over ("package", "length",
// "keys", ...): made once per thread instead of once per read. Engine strings may be shared, but
// a per-thread table needs no lock. Bounded, so that names from data cannot grow it for ever.
JSStringRef PropertyName(std::string_view name, JsString& scratch) {
  constexpr size_t kMaxNames = 256, kMaxLength = 32;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  thread_local std::unordered_map<std::string, JsString, Hash, std::equal_to<>> names;
  if (name.size() <= kMaxLength) {
    if (auto it = names.find(name); it != names.end()) return it->second.get();
    if (names.size() < kMaxNames) return names.emplace(std::string(name), JsString(name)).first->second.get();
  }
  scratch = JsString(name);
  return scratch.get();
}

}  // namespace

JSValueRef GetProperty(JSContextRef ctx, JSObjectRef obj, std::string_view name) {
  JsString scratch;
  JSStringRef n = PropertyName(name, scratch);
  JSValueRef exc = nullptr;
  JSValueRef v = JSObjectGetProperty(ctx, obj, n, &exc);
  if (!v || exc) return JSValueMakeUndefined(ctx);
  return v;
}

bool HasProperty(JSContextRef ctx, JSObjectRef obj, std::string_view name) {
  JsString scratch;
  return JSObjectHasProperty(ctx, obj, PropertyName(name, scratch));
}

bool SetProperty(JSContextRef ctx, JSObjectRef obj, std::string_view name, JSValueRef v,
                 JSPropertyAttributes attrs, std::string* error) {
  JsString scratch;
  JSValueRef exc = nullptr;
  JSObjectSetProperty(ctx, obj, PropertyName(name, scratch), v, attrs, &exc);
  if (exc) {
    if (error) *error = ValueToString(ctx, exc);
    return false;
  }
  return true;
}

}  // namespace tsd::script
