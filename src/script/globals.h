// The base runtime every script runs in: require (built-in "console" and "util", file modules from
// the operator's module directory), console, _state, the libraries (Buffer and bcd at once, the
// others on first touch, with their aliases), apilib, logger and crc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "script/engine/runtime.h"

namespace tsd::script {

// The directory from which `require` loads file modules; empty (the default) refuses every file
// module. A module can only ever load files inside this directory.
void SetModuleDirectory(std::string dir);
std::string ModuleDirectory();

// The longest one apilib.SleepMill call waits: the group's time limit, or 60 s without one.
// Longer requests wait that long (with a warning).
inline constexpr int64_t kMaxSleepWithoutLimit = 60000;
std::chrono::nanoseconds MaxSleep(std::chrono::milliseconds timeLimit);

// A new base runtime in `group` (a new group when null). Failures carry the platform codes
// 100040001 (_state) and 100040002 (a library).
Result<std::shared_ptr<Runtime>> GetVm(std::shared_ptr<Group> group = nullptr);
// What a runtime built ahead (PrepareRuntime) is for: any runtime (a new connection's), or a split
// or data-processing one (a connection's first bytes). The engine counts them apart; both have
// their Buffer class made ahead (builtin::PrepareBuffer; nothing a script can see until its first
// use).
enum class SpareKind { kAny = 0, kData = 1 };
// GetVm for NewScriptVM: without the default logger, which it replaces at once. A runtime built
// ahead is taken when the group has one, one made for `kind` first.
Result<std::shared_ptr<Runtime>> BaseRuntime(std::shared_ptr<Group> group, bool forScriptVM,
                                             SpareKind kind = SpareKind::kAny);
// Builds the base runtime that the next BaseRuntime(group, true, kind) would build and leaves it
// with the group as a spare (Group::AddSpare): that call then only takes it. For idle time before
// a burst of connections or of first frames; the caller serialises it with the group's other
// work, as any build.
Status PrepareRuntime(const std::shared_ptr<Group>& group, SpareKind kind = SpareKind::kAny);
// GetVm, then cb on the runtime.
Result<std::shared_ptr<Runtime>> GetVmCallback(std::shared_ptr<Group> group,
                                               const std::function<Status(Runtime&)>& cb);

// Replaces the global `logger` by one whose records carry `module` and `group`.
Status SetLogger(Runtime& rt, const std::string& module, const std::string& group);

}  // namespace tsd::script
