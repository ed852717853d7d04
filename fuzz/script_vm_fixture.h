// One runtime per fuzz target that runs a script's `handler` as the split module does, with a
// host that needs nothing from the platform.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "script/context/managed_context.h"
#include "script/program.h"
#include "script/script_vm.h"

namespace tsd::fuzz {

class Host : public script::ScriptHost {
 public:
  const Context& RunContext() const override { return ctx_; }
  std::string GroupId() const override { return "fuzz"; }
  std::shared_ptr<script::ManagedContext> ModelContext() const override { return contexts_; }

 private:
  Context ctx_;
  std::shared_ptr<script::ManagedContext> contexts_ = std::make_shared<script::ManagedContext>();
};

// Builds the runtime for `script`; a script that does not build is a fault of the target itself.
inline std::shared_ptr<script::ScriptVM> BuildVm(const char* script) {
  auto program = script::CompileProgram("fuzz", script);
  if (!program) __builtin_trap();
  auto v = script::NewScriptVM(std::make_shared<Host>(), script::kModuleSplit, *program,
                               script::SplitOptions());
  if (!v) __builtin_trap();
  return *v;
}

}  // namespace tsd::fuzz
