// Marks the places where a script's thread waits on something outside the process: a platform
// call, a sleep, a broker that is slower than the devices.
//
// Scripts run on a small pool of threads shared by many connections. A thread that waits is lost
// to everyone else for that time, so the pool wants to know: it may start a stand-in while the
// wait lasts (Blocking), or count the wait as the back-pressure it is and leave things be
// (BackPressure). Threads that belong to no pool ignore the marks.
#pragma once

namespace tsd::script {

// What a pool installs on each of its threads.
class WaitHooks {
 public:
  virtual ~WaitHooks() = default;
  enum class Kind { Blocking, BackPressure };
  virtual void BeginWait(Kind kind) = 0;
  virtual void EndWait(Kind kind) = 0;
};

// The hooks of the calling thread (null: none).
void SetThreadWaitHooks(WaitHooks* hooks);
WaitHooks* ThreadWaitHooks();

// RAII marks; cheap when the thread has no hooks.
class WaitScope {
 public:
  explicit WaitScope(WaitHooks::Kind kind) : kind_(kind), hooks_(ThreadWaitHooks()) {
    if (hooks_) hooks_->BeginWait(kind_);
  }
  ~WaitScope() {
    if (hooks_) hooks_->EndWait(kind_);
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  WaitHooks::Kind kind_;
  WaitHooks* hooks_;
};

// A wait on a platform service, a sleep: other connections should not wait with it.
class BlockingScope : public WaitScope {
 public:
  BlockingScope() : WaitScope(WaitHooks::Kind::Blocking) {}
};

// A wait for the broker to take more data: everyone is meant to slow down.
class BackPressureScope : public WaitScope {
 public:
  BackPressureScope() : WaitScope(WaitHooks::Kind::BackPressure) {}
};

}  // namespace tsd::script
