#include "script/globals.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "common/gofmt.h"
#include "script/builtin/buffer.h"
#include "script/builtin/crc.h"
#include "script/engine/blocking.h"
#include "script/errors.h"
#include "script/library_sources.h"
#include "script/program.h"
#include "script/snapshot.h"
#include "script/value.h"

namespace tsd::script {

namespace fs = std::filesystem;

namespace {

std::shared_mutex g_module_dir_mu;
std::string g_module_dir;

// Library index and the globals it is installed under; the first name is its own.
// `member`: the library defines a module object whose property of that name is the global.
// Buffer is the native class (builtin/buffer.h), installed on first touch like the libraries;
// the bundled buffer library is kept only to check the class against.
struct LazyLibrary {
  size_t index;
  const char* names[2];
  const char* member = nullptr;
};
constexpr size_t kBuffer = 1;
constexpr LazyLibrary kLazyLibraries[] = {
    {0, {"bcd", nullptr}},
    {kBuffer, {"Buffer", nullptr}},
    {2, {"lodash", "_"}},
    {3, {"cryptoJs", "CryptoJS"}},
    {4, {"moment", nullptr}},
    {5, {"xmlJs", nullptr}},
    {6, {"formulajsformulajs", "formulajs"}},
    {7, {"iconvLite", "iconv"}},
};

[[noreturn]] void ThrowError(JSContextRef ctx, std::string_view message) {
  throw ScriptThrow{MakeError(ctx, message)};
}

// ---- console output ------------------------------------------------------------------------

std::mutex g_stdout_mu;

void PrintLine(std::string_view line) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(g_stdout_mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// ---- file modules --------------------------------------------------------------------------

bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of the root
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// The canonical path of the first existing file among the Node-style candidates for `base`.
std::optional<fs::path> FindFile(const fs::path& base) {
  std::error_code ec;
  std::vector<fs::path> candidates = {base, fs::path(base.string() + ".js"), fs::path(base.string() + ".json")};
  if (fs::is_directory(base, ec)) {
    std::ifstream pkg(base / "package.json");
    if (pkg) {
      std::stringstream ss;
      ss << pkg.rdbuf();
      Json j = Json::parse(ss.str(), nullptr, false);
      if (j.is_object() && j.contains("main") && j["main"].is_string()) {
        const fs::path main = base / j["main"].get<std::string>();
        candidates.push_back(main);
        candidates.push_back(fs::path(main.string() + ".js"));
        candidates.push_back(main / "index.js");
      }
    }
    candidates.push_back(base / "index.js");
    candidates.push_back(base / "index.json");
  }
  for (const fs::path& c : candidates) {
    if (fs::is_regular_file(c, ec)) {
      fs::path canon = fs::canonical(c, ec);
      if (!ec) return canon;
    }
  }
  return std::nullopt;
}

std::string Resolve(const std::string& root_text, const std::string& dir, const std::string& name) {
  if (root_text.empty()) {
    throw std::runtime_error("Cannot find module '" + name +
                             "': file modules are disabled (no module directory is configured)");
  }
  std::error_code ec;
  const fs::path root = fs::canonical(root_text, ec);
  if (ec) throw std::runtime_error("Cannot find module '" + name + "': module directory " + root_text + " is not usable");
  const fs::path request(name);
  std::vector<fs::path> bases;
  const bool relative = name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 || name == "." || name == "..";
  if (request.is_absolute()) {
    bases.push_back(request);
  } else if (relative) {
    bases.push_back((dir.empty() ? root : fs::path(dir)) / request);
  } else {
    bases.push_back(root / "node_modules" / request);
    bases.push_back(root / request);
  }
  for (const fs::path& base : bases) {
    const fs::path normal = base.lexically_normal();
    if (!Within(root, normal)) {
      throw std::runtime_error("Cannot load module '" + name + "': outside the module directory");
    }
    if (auto found = FindFile(normal)) {
      // Symbolic links are followed; where they lead must still be inside the directory.
      if (!Within(root, *found)) {
        throw std::runtime_error("Cannot load module '" + name + "': outside the module directory");
      }
      return found->string();
    }
  }
  throw std::runtime_error("Cannot find module '" + name + "'");
}

JSValueRef CompileModule(Runtime& rt, const std::string& root_text, const std::string& filename) {
  JSContextRef ctx = rt.ctx();
  std::error_code ec;
  const fs::path root = fs::canonical(root_text, ec);
  const fs::path file = fs::canonical(filename, ec);
  if (root_text.empty() || ec || !Within(root, file)) {
    ThrowError(ctx, "Cannot load module '" + filename + "': outside the module directory");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) ThrowError(ctx, "Cannot read module '" + filename + "'");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
  SetProperty(ctx, out, "dirname", MakeString(ctx, file.parent_path().string()));
  if (file.extension() == ".json") {
    JsString json(text);
    JSValueRef v = JSValueMakeFromJSONString(ctx, json.get());
    if (!v) ThrowError(ctx, "Cannot parse module '" + filename + "': invalid JSON");
    SetProperty(ctx, out, "json", v);
    return out;
  }
  const std::string wrapped =
      "(function (exports, require, module, __filename, __dirname) {" + text + "\n})";
  auto fn = rt.Evaluate(wrapped, filename);
  if (!fn) ThrowError(ctx, fn.error().Text());
  SetProperty(ctx, out, "fn", *fn);
  return out;
}

// ---- _state --------------------------------------------------------------------------------

Runtime* StateOwner(JSObjectRef obj) { return static_cast<Runtime*>(JSObjectGetPrivate(obj)); }

bool StateHas(JSContextRef, JSObjectRef obj, JSStringRef name) {
  Runtime* rt = StateOwner(obj);
  return rt && rt->state().contains(ToUtf8(name));
}

JSValueRef StateGet(JSContextRef, JSObjectRef obj, JSStringRef name, JSValueRef*) {
  Runtime* rt = StateOwner(obj);
  if (!rt) return nullptr;
  auto it = rt->state().find(ToUtf8(name));
  if (it == rt->state().end()) return nullptr;
  return it->second.Make(*rt, {});
}

bool StateSet(JSContextRef ctx, JSObjectRef obj, JSStringRef name, JSValueRef value, JSValueRef* exception) {
  Runtime* rt = StateOwner(obj);
  if (!rt) return false;
  auto snap = Snapshot::Take(*rt, value, {.allow_live = true});
  if (!snap) {
    *exception = MakeError(ctx, "_state: " + snap.error().Text());
    return true;
  }
  rt->state()[ToUtf8(name)] = std::move(*snap);
  return true;
}

bool StateDelete(JSContextRef, JSObjectRef obj, JSStringRef name, JSValueRef*) {
  Runtime* rt = StateOwner(obj);
  if (rt) rt->state().erase(ToUtf8(name));
  return true;
}

void StateNames(JSContextRef, JSObjectRef obj, JSPropertyNameAccumulatorRef names) {
  Runtime* rt = StateOwner(obj);
  if (!rt) return;
  for (const auto& [key, value] : rt->state()) {
    JsString n(key);
    JSPropertyNameAccumulatorAddName(names, n.get());
  }
}

JSClassRef StateClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Object";
    def.hasProperty = &StateHas;
    def.getProperty = &StateGet;
    def.setProperty = &StateSet;
    def.deleteProperty = &StateDelete;
    def.getPropertyNames = &StateNames;
    return JSClassCreate(&def);
  }();
  return cls;
}

// ---- logger --------------------------------------------------------------------------------

NativeFn LogAt(log::Level level, std::shared_ptr<const Context> ctx) {
  return [level, ctx](const CallArgs& a) -> JSValueRef {
    log::Logger logger = log::Default();
    if (!logger.Enabled(level)) return nullptr;
    std::string msg;
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) msg.push_back(' ');
      msg += ExportText(a.ctx, a[i]);
    }
    logger.Write(level, ctx.get(), msg);
    return nullptr;
  };
}

Status DefineGlobal(Runtime& rt, std::string_view name, JSValueRef v) {
  std::string error;
  if (!SetProperty(rt.ctx(), rt.global(), name, v, kJSPropertyAttributeNone, &error)) {
    return Fail(fmt::format("define {}: {}", name, error));
  }
  return Ok();
}

}  // namespace

std::chrono::nanoseconds MaxSleep(std::chrono::milliseconds timeLimit) {
  const auto cap = timeLimit.count() > 0 ? timeLimit : std::chrono::milliseconds(kMaxSleepWithoutLimit);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(cap);
}

void SetModuleDirectory(std::string dir) {
  std::unique_lock lock(g_module_dir_mu);
  g_module_dir = std::move(dir);
}

std::string ModuleDirectory() {
  std::shared_lock lock(g_module_dir_mu);
  return g_module_dir;
}

Status SetLogger(Runtime& rt, const std::string& module, const std::string& group) {
  Context c = Context::Background();
  if (!module.empty()) c = log::NewModuleContext(c, module);
  if (!group.empty()) c = log::NewGroupContext(c, group);
  auto ctx = std::make_shared<const Context>(std::move(c));
  JSObjectRef logger = JSObjectMake(rt.ctx(), nullptr, nullptr);
  const std::pair<const char*, log::Level> levels[] = {
      {"Debug", log::Level::Debug}, {"Info", log::Level::Info}, {"Warn", log::Level::Warn}, {"Error", log::Level::Error}};
  for (const auto& [name, level] : levels) {
    std::string error;
    if (!rt.DefineFunction(logger, name, LogAt(level, ctx), &error)) return Fail(fmt::format("logger.{}: {}", name, error));
  }
  return DefineGlobal(rt, "logger", logger);
}

namespace {

Result<std::shared_ptr<Runtime>> BuildBase(std::shared_ptr<Group> group, bool forScriptVM, const std::string& module_dir) {
  const std::vector<ProgramPtr>& libs = LibraryPrograms();
  auto rt = std::make_shared<Runtime>(std::move(group));
  JSContextRef ctx = rt->ctx();
  Runtime* raw = rt.get();

  // require and console (the bootstrap), with its private native helpers.
  JSObjectRef natives = JSObjectMake(ctx, nullptr, nullptr);
  rt->DefineFunction(natives, "print", [](const CallArgs& a) -> JSValueRef {
    PrintLine(ValueToString(a.ctx, a[0]));
    return nullptr;
  });
  rt->DefineFunction(natives, "log", [](const CallArgs& a) -> JSValueRef {
    log::Default().Write(log::Level::Info, nullptr, ValueToString(a.ctx, a[0]));
    return nullptr;
  });
  rt->DefineFunction(natives, "resolve", [module_dir](const CallArgs& a) -> JSValueRef {
    try {
      return MakeString(a.ctx, Resolve(module_dir, ValueToString(a.ctx, a[0]), ValueToString(a.ctx, a[1])));
    } catch (const std::runtime_error& e) {
      ThrowError(a.ctx, e.what());
    }
  });
  rt->DefineFunction(natives, "compile", [module_dir](const CallArgs& a) -> JSValueRef {
    return CompileModule(a.rt, module_dir, ValueToString(a.ctx, a[0]));
  });
  rt->DefineFunction(natives, "install", [&libs](const CallArgs& a) -> JSValueRef {
    const auto index = static_cast<size_t>(JSValueToNumber(a.ctx, a[0], nullptr));
    if (index >= libs.size()) return nullptr;
    if (index == kBuffer) {
      if (auto st = builtin::InstallBuffer(a.rt); !st) ThrowError(a.ctx, st.error().Text());
      return nullptr;
    }
    auto r = a.rt.EvaluateShared(libs[index]->source(), libs[index]->url());
    if (!r) {
      log::Default().Errorf("load {} err,{}", libs[index]->name(), r.error().Text());
      ThrowError(a.ctx, r.error().Text());
    }
    return nullptr;
  });
  // _state: a scratch object backed by a native map.
  JSObjectRef state = JSObjectMake(ctx, StateClass(), raw);

  // Libraries, each when first touched, set up by the bootstrap from one flat array made from values
  // that live on this frame's stack until it holds them (the collector scans the stack; a heap
  // container would be no root). The names are made into engine strings once per process. The
  // driver keeps the Buffer library's handle to make Buffers without touching the global.
  static const auto names = [] {
    std::vector<JsString> out;
    for (const LazyLibrary& lib : kLazyLibraries) {
      for (const char* n : lib.names) out.emplace_back(n ? n : "");
      out.emplace_back(lib.member ? lib.member : "");
    }
    return out;
  }();
  constexpr size_t kColumns = 4;
  JSValueRef cells[std::size(kLazyLibraries) * kColumns];
  size_t at = 0;
  for (size_t row = 0; row < std::size(kLazyLibraries); ++row) {
    const LazyLibrary& lib = kLazyLibraries[row];
    cells[at++] = JSValueMakeNumber(ctx, static_cast<double>(lib.index));
    for (size_t k = 0; k < 2; ++k) {
      cells[at++] = lib.names[k] ? JSValueMakeString(ctx, names[row * 3 + k].get()) : JSValueMakeUndefined(ctx);
    }
    cells[at++] = lib.member ? JSValueMakeString(ctx, names[row * 3 + 2].get()) : JSValueMakeUndefined(ctx);
  }
  const JSObjectRef table = JSObjectMakeArray(ctx, at, cells, nullptr);

  // Made once: every runtime runs the same text, and the engine reuses its compiled form.
  static const JsString boot_source(kBootstrapSource);
  static const JsString boot_url("bootstrap.js");
  auto boot = rt->EvaluateShared(boot_source.get(), boot_url.get());
  if (!boot) return std::unexpected(boot.error());
  const JSValueRef boot_args[] = {rt->global(), natives, state, table};
  auto handles = rt->Call(AsObject(*boot), nullptr, boot_args);
  if (!handles) {
    // The platform tells a failed `_state` from a failed library set-up by its code; the bootstrap
    // does both, `_state` first, so what it got to says which one failed.
    if (!HasProperty(ctx, rt->global(), "require")) return std::unexpected(handles.error());
    const bool stateDone = HasProperty(ctx, rt->global(), "_state");
    return std::unexpected(CodedWrap(stateDone ? kCodeLibrary : kCodeStateObject, handles.error()));
  }
  rt->set_buffer_library(
      Protected(ctx, JSObjectGetPropertyAtIndex(ctx, AsObject(*handles), static_cast<unsigned>(kBuffer), nullptr)));

  // apilib and a logger without module or group.
  JSObjectRef apilib = JSObjectMake(ctx, nullptr, nullptr);
  rt->DefineFunction(apilib, "SleepMill", [](const CallArgs& a) -> JSValueRef {
    const double ms = JSValueToNumber(a.ctx, a[0], nullptr);
    if (!(ms > 0)) return nullptr;
    // A sleep holds up every connection of the runtime's group, so it is bounded (see MaxSleep);
    // other connections' work moves on meanwhile, and a stop does not wait it out.
    const auto cap = MaxSleep(a.rt.group()->timeLimit());
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(ms));
    if (d > cap) {
      log::Default().Warnf("apilib.SleepMill({}) 超过上限, 只等待 {}", ms,
                           FormatDuration(std::chrono::duration_cast<Duration>(cap)));
      d = cap;
    }
    const BlockingScope waiting;
    if (!a.rt.group()->SleepUnlessCancelled(d)) a.rt.Interrupt(Error(std::string(kCancelledText)));
    return nullptr;
  });
  if (auto s = DefineGlobal(*rt, "apilib", apilib); !s) return std::unexpected(s.error());
  // A runtime that is given its own logger right away (NewScriptVM) skips the default one.
  if (!forScriptVM) {
    if (auto s = SetLogger(*rt, "", ""); !s) return std::unexpected(s.error());
  }
  // The library's own checksums; the driver's runtimes replace them through their options.
  if (auto s = builtin::AttachCrc(*rt); !s) return std::unexpected(s.error());
  return rt;
}

}  // namespace

Result<std::shared_ptr<Runtime>> BaseRuntime(std::shared_ptr<Group> group, bool forScriptVM, SpareKind kind) {
  std::string module_dir = ModuleDirectory();
  // A spare made ahead is the same runtime as one built now, as long as the module directory its
  // require resolves in is still the same.
  // A spare of the other kind serves as well: the class made ahead stays out of sight until the
  // runtime's first Buffer, if that ever comes.
  if (forScriptVM && group) {
    if (auto spare = group->TakeSpare(group, module_dir, int(kind))) return spare;
  }
  return BuildBase(std::move(group), forScriptVM, module_dir);
}

Status PrepareRuntime(const std::shared_ptr<Group>& group, SpareKind kind) {
  if (!group) return Ok();
  const std::string module_dir = ModuleDirectory();
  // The spare waits inside the group, so it must not own it (the group would never go).
  auto rt = BuildBase(std::shared_ptr<Group>(std::shared_ptr<Group>(), group.get()), /*forScriptVM=*/true, module_dir);
  if (!rt) return std::unexpected(rt.error());
  // Every kind gets its Buffer class made ahead: split and data-processing runtimes always make
  // Buffers, and a connection's greeting usually does; a runtime whose first run did not use it
  // lets it go (ScriptVM).
  if (auto st = builtin::PrepareBuffer(**rt); !st) return std::unexpected(st.error());
  group->AddSpare(std::move(*rt), module_dir, int(kind));
  return Ok();
}

Result<std::shared_ptr<Runtime>> GetVm(std::shared_ptr<Group> group) { return BaseRuntime(std::move(group), false); }

Result<std::shared_ptr<Runtime>> GetVmCallback(std::shared_ptr<Group> group,
                                               const std::function<Status(Runtime&)>& cb) {
  auto rt = GetVm(std::move(group));
  if (!rt) return rt;
  if (cb) {
    if (auto s = cb(**rt); !s) return std::unexpected(s.error());
  }
  return rt;
}

}  // namespace tsd::script
