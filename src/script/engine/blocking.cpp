/*
 * Keeps one hooks pointer per thread, so installing it needs no lock.
 */
#include "script/engine/blocking.h"

namespace tsd::script {

namespace {
thread_local WaitHooks* t_hooks = nullptr;
}

void SetThreadWaitHooks(WaitHooks* hooks) { t_hooks = hooks; }
WaitHooks* ThreadWaitHooks() { return t_hooks; }

}  // namespace tsd::script
