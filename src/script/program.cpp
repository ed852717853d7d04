#include "script/program.h"

#include <mutex>

#include "log/log.h"
#include "script/library_sources.h"

namespace tsd::script {

namespace {

// A context of its own for one syntax check, released after it: a context kept for the life of
// the process is never released at exit, and its engine allocations then show up as leaks. Checks
// are rare (the four scripts of a start, the libraries once), so the cost of a context each time
// (a few milliseconds) does not matter.
class CheckerContext {
 public:
  CheckerContext() : ctx_(JSGlobalContextCreate(nullptr)) {}
  ~CheckerContext() { JSGlobalContextRelease(ctx_); }
  CheckerContext(const CheckerContext&) = delete;
  CheckerContext& operator=(const CheckerContext&) = delete;
  JSContextRef get() const { return ctx_; }

 private:
  JSGlobalContextRef ctx_;
};

}  // namespace

Program::Program(std::string name, std::string_view source)
    : name_(std::move(name)), source_(source), url_(name_) {}

Result<ProgramPtr> CompileProgram(std::string name, std::string_view source) {
  auto program = std::make_shared<Program>(std::move(name), source);
  const CheckerContext checker;
  JSContextRef ctx = checker.get();
  JSValueRef exc = nullptr;
  if (!JSCheckScriptSyntax(ctx, program->source(), program->url(), 1, &exc)) {
    std::string text = ValueToString(ctx, exc);
    std::string line;
    if (exc && JSValueIsObject(ctx, exc)) {
      JSValueRef l = GetProperty(ctx, AsObject(exc), "line");
      if (JSValueIsNumber(ctx, l)) line = ValueToString(ctx, l);
    }
    return std::unexpected(
        Error(line.empty() ? fmt::format("{}: {}", program->name(), text)
                           : fmt::format("{}: Line {}: {}", program->name(), line, text)));
  }
  return ProgramPtr(std::move(program));
}

Result<Scripts> CompileScripts(const ScriptSources& sources) {
  Scripts s;
  auto parser = CompileProgram("parseHandler", sources.ParseScript);
  if (!parser) return FailWrap("解析数据处理脚本失败", parser.error());
  auto split = CompileProgram("splitHandler", sources.SplitScript);
  if (!split) return FailWrap("解析拆包处理脚本失败", split.error());
  auto command = CompileProgram("commandHandler", sources.CommandScript);
  if (!command) return FailWrap("解析指令发送脚本失败", command.error());
  auto connection = CompileProgram("connectionHandler", sources.ConnectionScript);
  if (!connection) return FailWrap("解析连接处理脚本失败", connection.error());
  s.parserProgram = *parser;
  s.splitProgram = *split;
  s.commandProgram = *command;
  s.connectionProgram = *connection;
  return s;
}

const std::vector<ProgramPtr>& LibraryPrograms() {
  static const std::vector<ProgramPtr> programs = [] {
    std::vector<ProgramPtr> out;
    for (const LibrarySource& lib : kLibrarySources) {
      auto p = CompileProgram(std::string(lib.name), lib.text);
      if (!p) log::Fatalf("compile {} err,{}", lib.name, p.error().Text());
      out.push_back(*p);
    }
    return out;
  }();
  return programs;
}

}  // namespace tsd::script
