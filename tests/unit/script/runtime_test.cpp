// Building runtimes, calling handlers, the globals every script relies on, and interruption.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "script/builtin/buffer.h"
#include "script/engine/runtime.h"
#include "script/globals.h"
#include "script/program.h"
#include "script_test_util.h"

namespace tsd::script {
namespace {

using testing::B;
using testing::Eval;
using testing::Host;
using testing::MustVM;

Result<std::shared_ptr<ScriptVM>> Build(std::string_view source, std::string_view module = kModuleParse,
                                        Options options = ParseOptions()) {
  auto program = CompileProgram("test", source);
  if (!program) return std::unexpected(program.error());
  return NewScriptVM(Host(), module, *program, options);
}

TEST(CompileScripts, ReportsTheFailingScriptWithNameAndLine) {
  ScriptSources ok{"function handler(){}", "function handler(){}", "function handler(){}", "function handler(){}"};
  ASSERT_TRUE(CompileScripts(ok).has_value());

  struct Case {
    std::string ScriptSources::*field;
    std::string prefix;
    std::string name;
  };
  const Case cases[] = {
      {&ScriptSources::ParseScript, "解析数据处理脚本失败, ", "parseHandler"},
      {&ScriptSources::SplitScript, "解析拆包处理脚本失败, ", "splitHandler"},
      {&ScriptSources::CommandScript, "解析指令发送脚本失败, ", "commandHandler"},
      {&ScriptSources::ConnectionScript, "解析连接处理脚本失败, ", "connectionHandler"},
  };
  for (const Case& c : cases) {
    ScriptSources bad = ok;
    bad.*(c.field) = "function handler() {\n  var x = ;\n}";
    auto r = CompileScripts(bad);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.prefix + c.name + ": Line 2: SyntaxError", 0), 0u) << r.error().Text();
  }
}

TEST(NewScriptVM, AcceptsEveryKindOfTopLevelHandlerDeclaration) {
  for (const char* src : {"function handler(c, b) { return 1; }", "var handler = function () { return 1; };",
                          "let handler = () => 1;", "const handler = (c, d) => 1;"}) {
    auto vm = MustVM(src);
    ASSERT_TRUE(vm) << src;
    auto r = vm->Call({});
    ASSERT_TRUE(r.has_value()) << src;
    EXPECT_EQ(r->ToInteger(), 1) << src;
  }
}

TEST(NewScriptVM, BuildFailuresCarryTheirTexts) {
  struct Case {
    const char* source;
    std::string_view module;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"function handle() {}", kModuleParse, "未在数据处理脚本中找到 handler 函数"},
      {"var handler = 5;", kModuleCommand, "未在执行指令中找到 handler 函数"},
      {"throw new Error('top level failed');\nfunction handler(){}", kModuleSplit,
       "解析拆包处理脚本脚本失败, Error: top level failed"},
      {"Buffer = undefined; function handler(){}", kModuleParse, "未加载 Buffer 模块"},
      {"Buffer.from = 3; function handler(){}", kModuleParse, "未找到 Buffer.from 方法"},
  };
  for (const Case& c : cases) {
    Options opts = c.module == kModuleSplit ? SplitOptions() : ParseOptions();
    auto vm = Build(c.source, c.module, opts);
    ASSERT_FALSE(vm.has_value()) << c.source;
    EXPECT_EQ(vm.error().Text().rfind(c.expected_prefix, 0), 0u) << vm.error().Text();
  }
}

TEST(NewScriptVM, ScriptMayRedefineBufferFromAndTheRuntimeUsesIt) {
  auto vm = MustVM(
      "var realFrom = Buffer.from; Buffer.from = function (b) { var x = realFrom.call(Buffer, b); x.tagged = true; "
      "return x; }; function handler(b) { return b.tagged === true && b.length; }");
  auto r = vm->Call({Arg(B({1, 2, 3}))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ToInteger(), 3);
}

// The buffer library runs only when a Buffer is first needed; the Buffers the driver hands over
// are still the library's own, even when the script has since replaced the global.
TEST(NewScriptVM, BufferLibraryRunsWhenFirstNeeded) {
  const char* untouched = "typeof Object.getOwnPropertyDescriptor(globalThis, 'Buffer').get";
  auto idle = MustVM("function handler() { return 1; }");
  EXPECT_EQ(Eval(*idle, untouched), "function");
  auto r = idle->Call({Arg(B({0x12, 0x34}))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Eval(*idle, untouched), "undefined");
  EXPECT_EQ(Eval(*idle, "Buffer.from([1]) instanceof Buffer"), "true");

  auto replaced = MustVM(
      "function handler(b) {"
      "  if (b === undefined) { Buffer = function Fake() {}; Buffer.from = function () { return 'fake'; }; return 0; }"
      "  return [typeof b, b.length, b.readUInt16BE(0), Buffer.name];"
      "}");
  ASSERT_TRUE(replaced->Call({}).has_value());
  r = replaced->Call({Arg(B({0x12, 0x34}))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Export(), Json::parse(R"(["object", 2, 4660, "Fake"])"));
}

TEST(Call, HandsBytesAsACopiedBufferAndReturnsTheResult) {
  auto vm = MustVM("function handler(b) { var first = b[0]; b[0] = 99; return [Buffer.isBuffer(b), first, b.length]; }");
  Bytes data = B({7, 8, 9});
  auto r = vm->Call({Arg(data)});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Export(), Json::parse("[true, 7, 3]"));
  EXPECT_EQ(data, B({7, 8, 9}));  // the handler changed only its copy
}

// Bytes become a Buffer of their own, whole and at offset 0, like the library's Buffer.from makes.
TEST(Call, BytesBecomeAFullBufferOfTheirOwn) {
  auto vm = MustVM("function handler(b) { return [b instanceof Buffer, b.byteOffset, b.buffer.byteLength, "
                   "b.toString('hex'), b.length ? b.readUInt16BE(0) : -1]; }");
  struct Case {
    Bytes in;
    const char* want;
  };
  const Case cases[] = {
      {B({0x12, 0x34, 0x56}), R"([true, 0, 3, "123456", 4660])"},
      {B({}), R"([true, 0, 0, "", -1])"},
  };
  for (const auto& c : cases) {
    auto r = vm->Call({Arg(c.in)});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Export(), Json::parse(c.want));
  }
}

TEST(Call, ConvertsNativeValues) {
  auto vm = MustVM("function handler(s, i, f, t, n, m, l) { return [typeof s, s, i, f, t, n, m.k, l.length]; }");
  auto r = vm->Call({Arg("text"), Arg(int64_t{42}), Arg(1.5), Arg(true), Arg(), Arg(Json{{"k", "v"}}),
                     Arg(Json::array({1, 2}))});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Export(), Json::parse(R"(["string", "text", 42, 1.5, true, null, "v", 2])"));
}

TEST(Call, ThrownErrorsComeBackWithStackAndTheRuntimeStaysUsable) {
  auto vm = MustVM("var calls = 0;\nfunction inner() { throw new Error('boom'); }\n"
                   "function handler(fail) { calls++; if (fail) inner(); return calls; }");
  auto r = vm->Call({Arg(true)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("Error: boom\ninner@test:2:", 0), 0u) << r.error().Text();
  // The stack ends with the handler: nothing of the driver's own calling shows.
  const std::string text = r.error().Text();
  EXPECT_EQ(text.substr(text.rfind('\n') + 1).rfind("handler@test:3:", 0), 0u) << text;
  auto ok = vm->Call({Arg(false)});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->ToInteger(), 2);  // globals as the failed call left them
}

TEST(CallWithClient, PassesTheClientObjectFirst) {
  auto vm = MustVM("function handler(c, x) { return c.name + ':' + x + ':' + (client === c); }");
  auto obj = vm->RunString("({name: 'conn-1'})");
  ASSERT_TRUE(obj.has_value());
  ASSERT_TRUE(vm->SetClientObject(*obj).has_value());
  auto r = vm->CallWithClient({Arg("x")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ToString(), "conn-1:x:true");
}

// A built-in that rejects an argument ends the run with its error, even inside try/catch, and
// no native function acts for the rest of that run; the next call runs normally.
TEST(Interruption, EndsTheRunDespiteTryCatchAndClearsForTheNextCall) {
  auto vm = MustVM(
      "var afterCatch = 0, nativeAfter = 'unset';\n"
      "function handler(bad) {\n"
      "  if (!bad) return 'ok';\n"
      "  try { crc.checksum16([1, 2], 0x8005); } catch (e) {\n"
      "    afterCatch++;\n"
      "    try { nativeAfter = crc.checksumModbus(Buffer.from([1])); } catch (e2) { nativeAfter = 'refused'; }\n"
      "    for (var i = 0; i < 1e9; i++) { afterCatch++; }\n"
      "  }\n"
      "  return 'finished';\n"
      "}");
  auto r = vm->Call({Arg(true)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "data 参数不是有效的 Buffer 对象, [1 2]");
  // The engine may stop the script before it reaches the native call; it never runs it.
  const std::string native_after = Eval(*vm, "nativeAfter");
  EXPECT_TRUE(native_after == "unset" || native_after == "refused") << native_after;
  // The engine stopped the loop long before it could finish (where it offers termination).
  if (Group::CanTerminate()) {
    EXPECT_LT(vm->Get("afterCatch").ToNumber(), 1e9);
  }

  auto next = vm->Call({Arg(false)});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(next->ToString(), "ok");
  // A long-running call after an interruption is not cut short by a stale request.
  EXPECT_EQ(Eval(*vm, "var n = 0; for (var i = 0; i < 3e6; i++) n++; n"), "3000000");
}

TEST(Interruption, AnInterruptionThatReturnsAtOnceDoesNotLeakIntoTheNextCall) {
  auto vm = MustVM("function handler(bad) { if (bad) { try { bigEndian.decodeUint32(Buffer.from([1])); } catch (e) {} "
                   "return 1; } var s = 0; for (var i = 0; i < 2e6; i++) s += i % 3; return s; }");
  for (int round = 0; round < 5; ++round) {
    auto r = vm->Call({Arg(true)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "data 参数长度不足, 需要 4 字节, 实际 1 字节");
    auto ok = vm->Call({Arg(false)});
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->ToInteger(), 1999999);
  }
}

// The runtimes of one connection share a context group and may be entered from different threads
// (receive thread, command threads): an interruption in one must never end a run of another, and
// the engine must survive interruptions that follow each other quickly while another thread keeps
// calling (it used to abort when the stop request of one run reached the engine after that run).
TEST(Interruption, StaysWithTheRuntimeThatRaisedIt) {
  auto group = std::make_shared<Group>();
  auto noisy = MustVM("function handler() { try { crc.checksum16(Buffer.from([1])); } catch (e) {} return 1; }",
                      kModuleCommand, CommandOptions(), group);
  auto quiet = MustVM("function handler() { var s = 0; for (var i = 0; i < 20000; i++) s += i & 1; return s; }",
                      kModuleParse, ParseOptions(), group);
  // The error of one interruption on its own, for comparison.
  auto alone = noisy->Call({});
  ASSERT_FALSE(alone.has_value());
  const std::string interruption = alone.error().Text();
  ASSERT_FALSE(interruption.empty());

  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 300; ++i) {
      auto r = noisy->Call({});
      // Reported as the built-in's error every time, never as the engine's termination.
      if (r.has_value()) {
        ADD_FAILURE() << "interrupted call " << i << " succeeded";
      } else if (r.error().Text() != interruption) {
        ADD_FAILURE() << "call " << i << ": " << r.error().Text();
      }
    }
    done = true;
  });
  int runs = 0;
  while (!done) {
    auto r = quiet->Call({});
    if (!r.has_value()) {
      ADD_FAILURE() << "quiet run " << runs << ": " << r.error().Text();
      break;
    }
    EXPECT_EQ(r->ToInteger(), 10000);
    ++runs;
  }
  interrupter.join();
  EXPECT_GT(runs, 0);
  // Both runtimes are fine afterwards.
  EXPECT_EQ(quiet->Call({})->ToInteger(), 10000);
  auto again = noisy->Call({});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), interruption);
}

TEST(Interruption, SplitterRejectedAtTopLevelFailsTheBuild) {
  auto vm = Build("var split = createFixedLengthSplitFn(0, 'big'); function handler(c, d) { return split(c, d); }",
                  kModuleSplit, SplitOptions());
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().Text(), "解析拆包处理脚本脚本失败, 长度头占用字节数必须大于 0");
}

TEST(Isolation, GlobalsBelongToOneRuntime) {
  const char* src = "var counter = 0; function handler() { return ++counter; }";
  auto group = std::make_shared<Group>();
  auto parse = MustVM(src, kModuleParse, ParseOptions(), group);
  auto split = MustVM(src, kModuleSplit, SplitOptions(), group);
  auto other = MustVM(src);
  EXPECT_EQ(parse->Call({})->ToInteger(), 1);
  EXPECT_EQ(parse->Call({})->ToInteger(), 2);
  EXPECT_EQ(split->Call({})->ToInteger(), 1);
  EXPECT_EQ(other->Call({})->ToInteger(), 1);
  // Library globals are per runtime too.
  EXPECT_EQ(Eval(*parse, "lodash.mine = 1; _.mine"), "1");
  EXPECT_EQ(Eval(*split, "typeof _.mine"), "undefined");
  // Splitter constructors exist only in the split runtime.
  EXPECT_EQ(Eval(*parse, "typeof createDelimiterSplitFn"), "undefined");
  EXPECT_EQ(Eval(*split, "typeof createDelimiterSplitFn + typeof createFixedLengthSplitFn + "
                         "typeof createStartEndDelimiterSplitFn"),
            "functionfunctionfunction");
}

// A text that every runtime of a group evaluates (the bootstrap, a library) is compiled once for
// the group: each runtime still gets values of its own, function texts and stack locations stay as
// they were, a bad text fails as it would by itself, and a group that has seen more texts than it
// keeps handles for still runs each of them.
TEST(Isolation, TextsSharedByAGroupStillRunPerRuntime) {
  auto group = std::make_shared<Group>();
  auto a = std::make_shared<Runtime>(group);
  auto b = std::make_shared<Runtime>(group);
  auto run = [](Runtime& rt, const JsString& text, const JsString& url) -> std::string {
    auto r = rt.EvaluateShared(text.get(), url.get());
    return r ? ValueToString(rt.ctx(), *r) : "error: " + r.error().Text();
  };
  const JsString url("lib.js");
  const JsString lib("if (typeof shared === 'undefined') var shared = {n: 0}; ++shared.n");
  EXPECT_EQ(run(*a, lib, url), "1");
  EXPECT_EQ(run(*a, lib, url), "2");
  EXPECT_EQ(run(*b, lib, url), "1");

  const JsString texts("function twice(x) { return x * 2; }\n"
                       "twice.toString() + '|' + /lib\\.js:2/.test(new Error('e').stack)");
  EXPECT_EQ(run(*b, texts, url), "function twice(x) { return x * 2; }|true");

  const JsString bad("this is not a script");
  auto alone = a->Evaluate(bad.get(), url.get());
  ASSERT_FALSE(alone);
  EXPECT_EQ(run(*a, bad, url), "error: " + alone.error().Text());

  std::vector<std::unique_ptr<JsString>> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::make_unique<JsString>(std::to_string(i) + " * 2"));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(run(*a, *many[size_t(i)], url), std::to_string(i * 2));
  EXPECT_EQ(run(*b, *many[0], url), "0");
  EXPECT_EQ(run(*b, lib, url), "2");
}

// A runtime built ahead in a group serves the next runtime of that group, which then behaves
// like one built on the spot and shares nothing with the runtimes before it; a spare made under
// another module directory is dropped, not handed out; a group that goes drops what it still
// holds, and a spare never keeps its group alive.
TEST(Isolation, RuntimesBuiltAheadServeOnceAndShareNothing) {
  const size_t live0 = Runtime::LiveCount(), spare0 = Runtime::SpareCount();
  auto group = std::make_shared<Group>();
  const char* src = "var counter = 0; function handler() { globalThis.mine = 1; return ++counter; }";
  auto first = MustVM(src, kModuleConnection, ConnectionOptions(), group);
  EXPECT_EQ(first->Call({})->ToInteger(), 1);
  ASSERT_TRUE(PrepareRuntime(group));
  ASSERT_TRUE(PrepareRuntime(group));
  EXPECT_EQ(group->spareCount(), 2u);
  EXPECT_EQ(Runtime::SpareCount(), spare0 + 2);
  EXPECT_EQ(Runtime::LiveCount(), live0 + 1);

  auto second = MustVM(src, kModuleConnection, ConnectionOptions(), group);
  EXPECT_EQ(group->spareCount(), 1u);
  EXPECT_EQ(Runtime::LiveCount(), live0 + 2);
  EXPECT_EQ(second->runtime().group(), group);
  EXPECT_EQ(second->Call({})->ToInteger(), 1);
  EXPECT_EQ(first->Call({})->ToInteger(), 2);
  EXPECT_EQ(Eval(*second, "typeof mine + ' ' + typeof createDelimiterSplitFn"), "number undefined");
  EXPECT_EQ(Eval(*second, "Buffer.from([1, 2]).toString('hex') + ' ' + crc.checksumModbus(Buffer.from([1]))"),
            Eval(*first, "Buffer.from([1, 2]).toString('hex') + ' ' + crc.checksumModbus(Buffer.from([1]))"));
  EXPECT_EQ(Eval(*second, "Object.keys(globalThis).sort().join()"), Eval(*first, "Object.keys(globalThis).sort().join()"));
  EXPECT_EQ(Eval(*second, "typeof require('util').format + typeof logger.Info + typeof _state + typeof apilib.SleepMill"),
            "functionfunctionobjectfunction");

  // Made under another module directory: dropped, and the runtime is built afresh.
  SetModuleDirectory(std::filesystem::temp_directory_path().string());
  auto third = MustVM(src, kModuleSplit, SplitOptions(), group);
  SetModuleDirectory("");
  EXPECT_EQ(group->spareCount(), 0u);
  EXPECT_EQ(Runtime::SpareCount(), spare0);
  EXPECT_EQ(Eval(*third, "typeof createDelimiterSplitFn"), "function");

  // Left in a group whose runtimes have all gone: the group goes, and its spares with it.
  ASSERT_TRUE(PrepareRuntime(group));
  std::weak_ptr<Group> weak = group;
  first.reset();
  second.reset();
  third.reset();
  group.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(Runtime::SpareCount(), spare0);
  EXPECT_EQ(Runtime::LiveCount(), live0);
}

// A runtime built ahead has its Buffer class made ahead too: out of sight until the first use,
// then the very class a runtime built on the spot makes. A script that replaced one of the globals
// the class is made from before its first use gets the class made from its replacement, as it
// would without the runtime built ahead.
TEST(Isolation, ABufferClassMadeAheadIsTheOneMadeOnTheSpot) {
  const char* probe =
      "[Object.getOwnPropertyNames(Buffer).join(), Object.getOwnPropertyNames(Buffer.prototype).join(),"
      " Object.getPrototypeOf(Buffer.prototype) === Uint8Array.prototype, Object.getPrototypeOf(Buffer) === Uint8Array,"
      " Buffer.from('hi').toString('hex'), Buffer.alloc(2) instanceof Buffer, typeof globalThis.asked,"
      " Buffer.prototype.inspect === Buffer.prototype[Symbol.for('nodejs.util.inspect.custom')]].join('|')";
  const char* scripts[] = {
      "function handler() {}",
      "class U8 extends Uint8Array {} Uint8Array = U8; function handler() {}",
      "const f = Symbol.for; Symbol.for = (k) => { globalThis.asked = k; return f(k); }; function handler() {}",
      "Object.defineProperty = ((d) => function (o, k, v) { globalThis.asked = k; return d(o, k, v); })("
      "Object.defineProperty); function handler() {}",
  };
  const std::pair<SpareKind, std::string_view> kinds[] = {{SpareKind::kData, kModuleParse},
                                                          {SpareKind::kAny, kModuleConnection}};
  for (const auto& [kind, module] : kinds)
  for (const char* src : scripts) {
    SCOPED_TRACE(std::string(module) + ": " + src);
    auto group = std::make_shared<Group>();
    auto onTheSpot = MustVM(src, module, ParseOptions(), group);
    ASSERT_TRUE(PrepareRuntime(group, kind));
    auto ahead = MustVM(src, module, ParseOptions(), group);
    EXPECT_TRUE(builtin::BufferPrepared(ahead->runtime()));
    EXPECT_EQ(group->spareCount(), 0u);
    const char* untouched = "typeof Object.getOwnPropertyDescriptor(globalThis, 'Buffer').get";
    EXPECT_EQ(Eval(*ahead, untouched), "function");
    EXPECT_EQ(Eval(*ahead, probe), Eval(*onTheSpot, probe));
    // The driver's own Buffers get the class's prototype either way.
    const uint8_t byte = 7;
    auto made = ahead->BytesToBuffer({&byte, 1});
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(ahead->Set("made", *made));
    EXPECT_EQ(Eval(*ahead, "(made instanceof Buffer) + ' ' + made.readUInt8(0)"), "true 7");
  }
}

// A class made ahead that the runtime's first run did not use (a connection script that sends no
// greeting) is let go after that run; a Buffer made later gets a class made then, the same one.
// One the first run used stays the runtime's class.
TEST(Isolation, ABufferClassMadeAheadAndUnusedGoesAfterTheFirstRun) {
  const char* src = "function handler(c, greet) { if (greet) return Buffer.from([6]).length; return 0; }";
  const char* probe = "Object.getOwnPropertyNames(Buffer.prototype).join() + Buffer.from('hi').toString('hex') +"
                      " (Buffer.alloc(1) instanceof Uint8Array)";
  auto group = std::make_shared<Group>();
  auto onTheSpot = MustVM(src, kModuleConnection, ConnectionOptions(), group);
  for (const bool greet : {false, true}) {
    SCOPED_TRACE(greet);
    ASSERT_TRUE(PrepareRuntime(group));
    auto vm = MustVM(src, kModuleConnection, ConnectionOptions(), group);
    ASSERT_TRUE(builtin::BufferPrepared(vm->runtime()));
    auto r = vm->Call({Arg(nullptr), Arg(greet)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ToInteger(), greet ? 1 : 0);
    EXPECT_FALSE(builtin::BufferPrepared(vm->runtime()));
    EXPECT_EQ(vm->Call({Arg(nullptr), Arg(true)})->ToInteger(), 1);
    EXPECT_EQ(Eval(*vm, probe), Eval(*onTheSpot, probe));
  }
}

// The group's collections at rest (young ones, and now and then the whole heap) run between calls
// and take only garbage: what each runtime keeps in its globals survives every one of them.
TEST(Isolation, CollectionsAtRestKeepWhatRuntimesHold) {
  ASSERT_TRUE(Group::CanCollect());
  const char* src = "var kept = [], n = 0;\n"
                    "function handler(c, b) {\n"
                    "  var junk = []; for (var i = 0; i < 50; i++) junk.push({i: i, s: 'x' + i});\n"
                    "  if (++n % 100 == 0) kept.push(Buffer.from([n & 255, junk.length]));\n"
                    "  return kept.length + ':' + kept.map(function (k) { return k[0]; }).join(',');\n"
                    "}";
  auto group = std::make_shared<Group>();
  auto parse = MustVM(src, kModuleParse, ParseOptions(), group);
  auto split = MustVM(src, kModuleSplit, SplitOptions(), group);
  std::string want;
  for (int i = 1; i <= 40000; ++i) {
    auto a = parse->Call({});
    auto b = split->Call({});
    ASSERT_TRUE(a && b);
    if (i % 100 == 0) want += (want.empty() || want.back() == ':' ? "" : ",") + std::to_string(i & 255);
    if (i % 997 == 0) {
      const std::string expect = std::to_string(i / 100) + ":" + want;
      ASSERT_EQ(a->ToString(), expect) << i;
      ASSERT_EQ(b->ToString(), expect) << i;
    }
    group->CollectIfDue();
  }
}

TEST(Isolation, RuntimesOfDifferentGroupsRunOnDifferentThreadsAtOnce) {
  const char* src = "function handler(n) { var s = 0; for (var i = 0; i < n; i++) s += crc.checksumModbus(Buffer.from([i & 255])); return s; }";
  std::vector<std::shared_ptr<ScriptVM>> vms;
  for (int i = 0; i < 4; ++i) vms.push_back(MustVM(src));
  std::vector<double> results(vms.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < vms.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto r = vms[i]->Call({Arg(int64_t{500})});
        results[i] = r ? r->ToNumber() : -1;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (double r : results) EXPECT_EQ(r, results[0]);
  EXPECT_GT(results[0], 0);
}

// Every library global of the table is present and works in a fresh runtime, and gives the same
// answers whether it is touched before anything else or after all the others.
TEST(Libraries, EveryGlobalWorksFreshAndIdenticallyInAnyOrder) {
  struct Probe {
    const char* name;
    const char* expr;
    const char* expected;
  };
  const Probe probes[] = {
      {"lodash", "JSON.stringify(lodash.chunk([1, 2, 3], 2))", "[[1,2],[3]]"},
      {"_", "_.sum([1, 2, 3]) + ':' + (_ === lodash)", "6:true"},
      {"cryptoJs", "cryptoJs.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"CryptoJS", "CryptoJS.enc.Base64.stringify(CryptoJS.enc.Utf8.parse('hi')) + ':' + (CryptoJS === cryptoJs)",
       "aGk=:true"},
      {"moment", "moment.utc(0).format('YYYY-MM-DD HH:mm')", "1970-01-01 00:00"},
      {"xmlJs", "xmlJs.js2xml({a: {_text: 'x'}}, {compact: true})", "<a>x</a>"},
      {"formulajsformulajs", "formulajsformulajs.SUM(1, 2, 3)", "6"},
      {"formulajs", "formulajs.ROUND(2.567, 1) + ':' + (formulajs === formulajsformulajs)", "2.6:true"},
      {"iconvLite", "iconvLite.decode(Buffer.from([0xd6, 0xd0, 0xce, 0xc4]), 'gbk')", "中文"},
      {"iconv", "var e = iconv.encode('中', 'gbk'); Buffer.isBuffer(e) + ':' + e.toString('hex') + ':' + (iconv === iconvLite)",
       "true:d6d0:true"},
      {"Buffer", "Buffer.from('hi').toString('hex') + ':' + Buffer.alloc(2).length", "6869:2"},
      // Every byte value through the hex table, which the library makes on first use.
      {"Buffer", "var all = Array.from({length: 256}, (_, i) => i); Buffer.from(all).toString('hex') === "
                 "all.map((i) => (i < 16 ? '0' : '') + i.toString(16)).join('')", "true"},
      {"bcd", "bcd.encode(1234).toString('hex')", "1234"},
  };
  for (const Probe& p : probes) {
    auto fresh = MustVM("function handler() {}");
    EXPECT_EQ(Eval(*fresh, p.expr), p.expected) << p.name << " first";
    auto warmed = MustVM("function handler() {}");
    for (const Probe& other : probes) {
      if (&other != &p) Eval(*warmed, other.expr);
    }
    EXPECT_EQ(Eval(*warmed, p.expr), p.expected) << p.name << " last";
  }
}

TEST(Libraries, AssigningALazyGlobalBeforeTouchingItKeepsTheScriptsValue) {
  auto vm = MustVM("var lodash = 5; function handler() {}");
  EXPECT_EQ(Eval(*vm, "lodash"), "5");
  EXPECT_EQ(Eval(*vm, "_.sum([1, 2])"), "3");
  EXPECT_EQ(Eval(*vm, "lodash"), "5");
  EXPECT_EQ(Eval(*vm, "typeof Object.getOwnPropertyDescriptor(globalThis, 'moment').get"), "function");
  EXPECT_EQ(Eval(*vm, "typeof moment; typeof Object.getOwnPropertyDescriptor(globalThis, 'moment').get"), "undefined");
}

// What a script can find out about the globals every runtime is given: their names and order, and
// whether each is an accessor (a library not yet run) or a value, with its attributes and the
// accessor functions' names and lengths; and what a library's names turn into once it has run.
TEST(Globals, NamesOrderAndDescriptorsAreFixed) {
  auto vm = MustVM("function handler() {}");
  const char* describe =
      "Object.keys(globalThis).map(function (k) {\n"
      "  var d = Object.getOwnPropertyDescriptor(globalThis, k);\n"
      "  var how = d.get ? 'get:' + d.get.name + d.get.length + ',' + d.set.name + d.set.length +\n"
      "                    ',' + typeof d.get.prototype + (d.get === d.set)\n"
      "                  : 'value:' + typeof d.value + (d.writable ? 'W' : '');\n"
      "  return k + '=' + how + (d.configurable ? 'C' : '');\n"
      "}).join(' ')";
  EXPECT_EQ(Eval(*vm, describe),
            "handler=value:functionW require=value:functionWC _state=value:objectWC "
            "bcd=get:get0,set1,undefinedfalseC Buffer=get:get0,set1,undefinedfalseC "
            "lodash=get:get0,set1,undefinedfalseC _=get:get0,set1,undefinedfalseC "
            "cryptoJs=get:get0,set1,undefinedfalseC CryptoJS=get:get0,set1,undefinedfalseC "
            "moment=get:get0,set1,undefinedfalseC xmlJs=get:get0,set1,undefinedfalseC "
            "formulajsformulajs=get:get0,set1,undefinedfalseC formulajs=get:get0,set1,undefinedfalseC "
            "iconvLite=get:get0,set1,undefinedfalseC iconv=get:get0,set1,undefinedfalseC "
            "apilib=value:objectWC crc=value:objectWC logger=value:objectWC bigEndian=value:objectWC "
            "littleEndian=value:objectWC");
  // console is the engine's own global, replaced in place: it keeps its attributes.
  EXPECT_EQ(Eval(*vm, "var c = Object.getOwnPropertyDescriptor(globalThis, 'console'); "
                      "[typeof c.value.log, c.writable, c.enumerable, c.configurable].join()"),
            "function,true,false,true");
  // Each name has accessors of its own.
  EXPECT_EQ(Eval(*vm, "var a = Object.getOwnPropertyDescriptor(globalThis, 'lodash'), "
                      "b = Object.getOwnPropertyDescriptor(globalThis, '_'), "
                      "c = Object.getOwnPropertyDescriptor(globalThis, 'moment'); "
                      "[a.get === b.get, a.set === b.set, a.get === c.get].join()"),
            "false,false,false");
  // Touching one name of a library turns all its names into plain values (the library's own name
  // as the library declares it), and no other library's.
  EXPECT_EQ(Eval(*vm, "typeof _; ['lodash', '_', 'moment'].map(function (k) {\n"
                      "  var d = Object.getOwnPropertyDescriptor(globalThis, k);\n"
                      "  return k + '=' + (d.get ? 'get' : typeof d.value + d.writable + d.enumerable + d.configurable);\n"
                      "}).join(' ')"),
            "lodash=functiontruetruefalse _=functiontruetruetrue moment=get");
  // An assignment before the first touch makes a plain value and runs nothing.
  EXPECT_EQ(Eval(*vm, "moment = 3; var d = Object.getOwnPropertyDescriptor(globalThis, 'moment'); "
                      "[d.value, d.writable, d.enumerable, d.configurable].join()"),
            "3,true,true,true");
}

TEST(Globals, StateLoggerSleepAndConsoleArePresent) {
  auto vm = MustVM("function handler() {}");
  EXPECT_EQ(Eval(*vm, "typeof require + typeof console.log + typeof console.warn + typeof apilib.SleepMill + "
                      "typeof logger.Info + typeof crc.checksum16 + typeof bigEndian.decodeUint16 + "
                      "typeof littleEndian.encodeUint64"),
            "functionfunctionfunctionfunctionfunctionfunctionfunctionfunction");
  // _state keeps copies of what is written into it.
  EXPECT_EQ(Eval(*vm, "var o = {a: 1}; _state.x = o; o.a = 2; _state.x.a + ':' + (_state.x === _state.x) + ':' + "
                      "Object.keys(_state).join(',')"),
            "1:false:x");
  EXPECT_EQ(Eval(*vm, "delete _state.x; 'x' in _state"), "false");
  EXPECT_EQ(Eval(*vm, "_state.f = function () { return 7; }; _state.f()"), "7");
  EXPECT_EQ(Eval(*vm, "var t = Date.now(); apilib.SleepMill(30); Date.now() - t >= 29"), "true");
  EXPECT_EQ(Eval(*vm, "require('util').format('%s=%d %j', 'a', 42, {b: [1]}, 'rest')"), "a=42 {\"b\":[1]} rest");
  EXPECT_EQ(Eval(*vm, "require('util').inspect({a: 'x', b: [1, {c: null}], d: Buffer.from([1, 255])})"),
            "{ a: 'x', b: [ 1, { c: null } ], d: <Buffer 01 ff> }");
  EXPECT_EQ(Eval(*vm, "require('console') === console"), "true");
  // One util module per runtime, whether a console call or require made it first.
  EXPECT_EQ(Eval(*vm, "console.warn('x'); require('util') === require('util')"), "true");
}

TEST(Globals, ConsoleLogWritesADatedLineToStandardOutput) {
  auto vm = MustVM("function handler() { console.log('value %d', 5, {k: 'v'}); }");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(vm->Call({}).has_value());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // "2006/01/02 15:04:05 value 5 { k: 'v' }"
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out.substr(20), "value 5 { k: 'v' }\n");
}

// File modules come only from the operator's module directory; nothing a script names can reach
// outside it.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("tsd-modules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "lib" / "pkg");
    std::filesystem::create_directories(root_ / "node_modules" / "dep");
    Write(root_ / "lib" / "math.js", "var helper = require('./helper'); exports.add = function (a, b) { return helper.twice(a + b) / 2; };");
    Write(root_ / "lib" / "helper.js", "module.exports = { twice: function (x) { return 2 * x; }, loads: ++globalThis.loads };");
    Write(root_ / "lib" / "table.json", "{\"k\": [1, 2]}");
    Write(root_ / "lib" / "pkg" / "package.json", "{\"main\": \"entry.js\"}");
    Write(root_ / "lib" / "pkg" / "entry.js", "module.exports = __filename.endsWith('entry.js');");
    Write(root_ / "node_modules" / "dep" / "index.js", "module.exports = 'dep';");
    Write(root_.parent_path() / ("tsd-outside-" + std::to_string(::getpid()) + ".js"), "module.exports = 'secret';");
    std::filesystem::create_symlink(root_.parent_path() / ("tsd-outside-" + std::to_string(::getpid()) + ".js"),
                                    root_ / "lib" / "link.js");
  }
  void TearDown() override {
    SetModuleDirectory("");
    std::filesystem::remove_all(root_);
    std::filesystem::remove(root_.parent_path() / ("tsd-outside-" + std::to_string(::getpid()) + ".js"));
  }
  static void Write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::filesystem::path root_;
};

TEST_F(Modules, WithoutADirectoryEveryFileModuleIsRefused) {
  auto vm = MustVM("function handler() {}");
  EXPECT_EQ(Eval(*vm, "try { require('./lib/math') } catch (e) { e.message }"),
            "Cannot find module './lib/math': file modules are disabled (no module directory is configured)");
  EXPECT_EQ(Eval(*vm, "typeof require('util').format"), "function");
}

TEST_F(Modules, LoadsFromTheDirectoryAndNeverOutsideIt) {
  SetModuleDirectory(root_.string());
  auto vm = MustVM("var loads = 0; var m = require('./lib/math'); function handler(a, b) { return m.add(a, b); }");
  EXPECT_EQ(vm->Call({Arg(int64_t{2}), Arg(int64_t{3})})->ToInteger(), 5);
  EXPECT_EQ(Eval(*vm, "require('./lib/helper') === require('./lib/helper.js') && loads"), "1");
  EXPECT_EQ(Eval(*vm, "require('./lib/table.json').k[1]"), "2");
  EXPECT_EQ(Eval(*vm, "require('./lib/pkg')"), "true");
  EXPECT_EQ(Eval(*vm, "require('dep')"), "dep");
  for (const char* escape : {"../tsd-outside", "./lib/../../tsd-outside", "/etc/passwd", "./lib/link"}) {
    const std::string r = Eval(*vm, std::string("try { require('") + escape + "') } catch (e) { e.message }");
    EXPECT_NE(r.find("Cannot"), std::string::npos) << escape << ": " << r;
    EXPECT_EQ(r.find("secret"), std::string::npos) << escape;
  }
  EXPECT_EQ(Eval(*vm, "try { require('./missing') } catch (e) { e.message }"), "Cannot find module './missing'");
}

TEST(Logger, WritesRecordsWithModuleAndGroup) {
  auto vm = MustVM("function handler() { logger.Info('reading', 42, {k: 'v'}, [1, 2]); logger.Debug('hidden'); "
                   "console.warn('warned %d', 7); }");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(vm->Call({}).has_value());
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("reading 42 map[k:v] [1 2]"), std::string::npos) << out;
  EXPECT_NE(out.find("数据处理脚本"), std::string::npos) << out;
  EXPECT_NE(out.find("group-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_NE(out.find("warned 7"), std::string::npos) << out;
}

// Handler scripts of the shapes the driver's default scripts have: split, parse, command,
// connection and timer.
TEST(DefaultScriptShapes, RunInTheirRuntimes) {
  auto group = std::make_shared<Group>();
  auto parse = MustVM(R"(
    /** one packet in, records out */
    function handler(client, buffer) {
      return [{ id: 'smoke_sensor_001', table: 'smoke_sensor', cid: '', time: new Date().getTime(),
                values: { temp: 23.17, humidity: 45.3, first: buffer[0] } }];
    })", kModuleParse, ParseOptions(), group);
  auto split = MustVM(R"(
    function handler(client, buffer) {
      return { package: { start: 0, length: 128, next: 130 }, drop: 0 };
    })", kModuleSplit, SplitOptions(), group);
  auto command = MustVM(R"(
    function handler(client, serialNo, table, deviceId, command) {
      const buf = Buffer.alloc(12);
      buf[0] = 0xAA;
      buf[1] = 0x01;
      buf.writeUInt16BE(0x0009, 2);
      buf.writeUInt32BE(0x12345678, 4);
      buf.writeUInt16BE(0x1234, 8);
      buf[10] = 0x55;
      return buf;
    })", kModuleCommand, CommandOptions(), group);
  auto connection = MustVM(R"(
    function handler(client, state) {
      if (state) {
        // connected
      } else {
        // disconnected
      }
    })", kModuleConnection, ConnectionOptions(), group);
  auto timer = MustVM(R"(
    function handler(clients) {
      for (let i = 0; i < clients.length; i++) {
        clients[i].send(Buffer.from('ping'));
      }
    })", kModuleTimer, TimerOptions());

  auto records = parse->CallWithClient({Arg(B({7, 8}))});
  ASSERT_TRUE(records.has_value()) << records.error().Text();
  const Json rec = records->Export();
  EXPECT_EQ(rec[0]["id"], "smoke_sensor_001");
  EXPECT_EQ(rec[0]["values"]["temp"], 23.17);
  EXPECT_EQ(rec[0]["values"]["first"], 7);

  auto pkg = split->CallWithClient({Arg(B({1, 2, 3}))});
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Export(), Json::parse(R"({"package": {"start": 0, "length": 128, "next": 130}, "drop": 0})"));

  auto bytes = command->CallWithClient({Arg("sn-1"), Arg("table"), Arg("dev"), Arg(Json{{"id", "c"}, {"name", "n"}})});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  ASSERT_TRUE(bytes->IsBuffer());
  EXPECT_EQ(*command->BufferToBytes(*bytes), B({0xAA, 1, 0, 9, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x55, 0}));

  EXPECT_TRUE(connection->CallWithClient({Arg(true)})->IsUndefined());
  EXPECT_TRUE(connection->CallWithClient({Arg(false)})->IsUndefined());

  // A timer run hands the handler the client objects; here two with a native send.
  auto sent = std::make_shared<std::vector<Bytes>>();
  std::vector<JSValueRef> clients;
  std::vector<Value> keep;
  for (int i = 0; i < 2; ++i) {
    Value obj = *timer->RunString("({})");
    timer->runtime().DefineFunction(AsObject(obj.ref()), "send", [sent](const CallArgs& a) -> JSValueRef {
      auto b = BufferToBytes(a.ctx, a[0]);
      if (b) sent->emplace_back(b->begin(), b->end());
      return nullptr;
    });
    clients.push_back(obj.ref());
    keep.push_back(obj);
  }
  Value list(timer->runtime_ptr(), JSObjectMakeArray(timer->ctx(), clients.size(), clients.data(), nullptr));
  ASSERT_TRUE(timer->Call({Arg(list)}).has_value());
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ((*sent)[1], B({'p', 'i', 'n', 'g'}));
}

}  // namespace
}  // namespace tsd::script
