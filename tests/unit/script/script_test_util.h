// Helpers shared by the script runtime tests: a host for runtimes and one-line runtime builders.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/context.h"
#include "script/context/managed_context.h"
#include "script/script_vm.h"

namespace tsd::script::testing {

class TestHost : public ScriptHost {
 public:
  const Context& RunContext() const override { return ctx_; }
  std::string GroupId() const override { return "group-1"; }
  std::shared_ptr<ManagedContext> ModelContext() const override { return contexts_; }

  std::shared_ptr<ManagedContext> contexts_ = std::make_shared<ManagedContext>();

 private:
  Context ctx_;
};

inline std::shared_ptr<TestHost> Host() {
  static auto host = std::make_shared<TestHost>();
  return host;
}

// A runtime of the given kind running `source`; fails the test when it cannot be built.
inline std::shared_ptr<ScriptVM> MustVM(std::string_view source, std::string_view module = kModuleParse,
                                        Options options = ParseOptions(),
                                        std::shared_ptr<Group> group = nullptr) {
  auto program = CompileProgram("test", source);
  EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().Text());
  if (!program) return nullptr;
  auto vm = NewScriptVM(Host(), module, *program, options, std::move(group));
  EXPECT_TRUE(vm.has_value()) << (vm ? "" : vm.error().Text());
  return vm ? *vm : nullptr;
}

// Runs `expr` in vm and returns String(result), or "ERR: <text>".
inline std::string Eval(ScriptVM& vm, std::string_view expr) {
  auto r = vm.RunString(expr);
  if (!r) return "ERR: " + r.error().Text();
  return r->ToString();
}

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

}  // namespace tsd::script::testing
