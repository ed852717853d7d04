// Holds a runtime for a sequence of engine calls: the group's run lock, then the engine's own lock
// on the group's virtual machine.
//
// Every C API call takes the engine's lock for itself. Taking it for the first time on a thread and
// letting go of it for the last time are the expensive parts (stack limits, pending microtasks,
// caches), and a call plus the reading of its result makes a dozen such calls. Held around the
// whole sequence, the inner acquisitions only count up and down.
//
// The engine exports no C entry point for this, so the lock holder's constructor and destructor
// are looked up at run time; without them only the run lock is taken and everything still works,
// just slower.
#pragma once

#include <mutex>

#include "script/engine/runtime.h"

namespace tsd::script {

// The engine's own lock on one virtual machine (context group), nothing else.
class VmHold {
 public:
  explicit VmHold(JSContextGroupRef group);
  ~VmHold();
  VmHold(const VmHold&) = delete;
  VmHold& operator=(const VmHold&) = delete;

 private:
  // Storage for the engine's lock holder (one reference to the virtual machine); generously sized.
  alignas(16) unsigned char holder_[64];
  bool held_ = false;
};

class EngineLock {
 public:
  explicit EngineLock(const Runtime& rt) : run_(rt.Lock()), vm_(rt.group()->get()) {}

 private:
  std::unique_lock<std::recursive_mutex> run_;
  VmHold vm_;
};

}  // namespace tsd::script
