/*
 * Looks up the engine's lock holder by its mangled C++ names once per process and builds one
 * inside VmHold's own buffer, destroying it only if it was built.
 */
#include "script/engine/engine_lock.h"

#include <dlfcn.h>

namespace tsd::script {

namespace {

using HolderCtor = void (*)(void* self, void* vm);
using HolderDtor = void (*)(void* self);

struct HolderFns {
  HolderCtor ctor = nullptr;
  HolderDtor dtor = nullptr;
  HolderFns() {
    // JSC::JSLockHolder::JSLockHolder(JSC::VM*) and JSC::JSLockHolder::~JSLockHolder().
    auto c = reinterpret_cast<HolderCtor>(dlsym(RTLD_DEFAULT, "_ZN3JSC12JSLockHolderC1EPNS_2VME"));
    auto d = reinterpret_cast<HolderDtor>(dlsym(RTLD_DEFAULT, "_ZN3JSC12JSLockHolderD1Ev"));
    // Both or neither: a constructor without its destructor would take the lock and never let it
    // go.
    if (c && d) {
      ctor = c;
      dtor = d;
    }
  }
};

const HolderFns& Fns() {
  static const HolderFns fns;
  return fns;
}

}  // namespace

VmHold::VmHold(JSContextGroupRef group) {
  const auto& f = Fns();
  if (!f.ctor || !group) return;
  // A context group is the engine's virtual machine under another name.
  f.ctor(holder_, const_cast<OpaqueJSContextGroup*>(group));
  held_ = true;
}

VmHold::~VmHold() {
  if (held_) Fns().dtor(holder_);
}

}  // namespace tsd::script
