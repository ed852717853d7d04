// Compiled scripts: the instance's handler scripts and the embedded libraries.
//
// A Program is checked for syntax once and then run in every runtime built from it; it is
// immutable and shared by all runtimes and threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "script/engine/jsc.h"

namespace tsd::script {

class Program {
 public:
  Program(std::string name, std::string_view source);
  const std::string& name() const { return name_; }
  JSStringRef source() const { return source_.get(); }
  JSStringRef url() const { return url_.get(); }

 private:
  std::string name_;
  JsString source_;
  JsString url_;
};
using ProgramPtr = std::shared_ptr<const Program>;

// Checks `source` as non-strict global code named `name`. The error text names the program, the
// line and the engine's message: "parseHandler: Line 3: SyntaxError: Unexpected token '}'".
Result<ProgramPtr> CompileProgram(std::string name, std::string_view source);

// The four handler scripts of an instance.
struct ScriptSources {
  std::string ParseScript;
  std::string SplitScript;
  std::string CommandScript;
  std::string ConnectionScript;
};

struct Scripts {
  ProgramPtr parserProgram;
  ProgramPtr splitProgram;
  ProgramPtr connectionProgram;
  ProgramPtr commandProgram;
};

// Compiles the data-processing, split, command and connection scripts, in that order; the first
// failure ends it with "解析数据处理脚本失败, %w" and its siblings.
Result<Scripts> CompileScripts(const ScriptSources& sources);

// The embedded library programs in the order runtimes run them, compiled on first use. A library
// that does not compile stops the process ("compile %s err,%s").
const std::vector<ProgramPtr>& LibraryPrograms();

}  // namespace tsd::script
