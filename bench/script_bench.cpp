// Script runtime costs: building a connection's four runtimes (time and resident memory), one
// split plus one parse call on a 64-byte packet, and the Buffer conversions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "script/context/managed_context.h"
#include "script/engine/engine_lock.h"
#include "script/engine/jsc.h"
#include "script/globals.h"
#include "script/program.h"
#include "script/script_vm.h"

namespace {

using namespace tsd::script;

// As the driver does at start: the engine allocates through the C library (unless
// BENCH_ENGINE_ALLOCATOR is set, to compare with the engine's own allocator).
[[maybe_unused]] const bool kMalloc = [] {
  if (!std::getenv("BENCH_ENGINE_ALLOCATOR")) ::setenv("Malloc", "1", 0);
  return true;
}();

class BenchHost : public ScriptHost {
 public:
  const tsd::Context& RunContext() const override { return ctx_; }
  std::string GroupId() const override { return "bench"; }
  std::shared_ptr<ManagedContext> ModelContext() const override { return contexts_; }

 private:
  tsd::Context ctx_;
  std::shared_ptr<ManagedContext> contexts_ = std::make_shared<ManagedContext>();
};

const char* kSplitScript = R"(
var split = createFixedLengthSplitFn(2, 'big');
function handler(client, buffer) { return split(client, buffer); }
)";

const char* kParseScript = R"(
function handler(client, buffer) {
  var values = {
    temp: bigEndian.decodeUint16(buffer.subarray(0, 2)) / 100,
    humidity: bigEndian.decodeUint16(buffer.subarray(2, 4)) / 10,
    counter: bigEndian.decodeUint32(buffer.subarray(4, 8)),
    crc: crc.checksumModbus(buffer.subarray(0, buffer.length - 2)),
  };
  return [{ id: 'dev-' + buffer[8], table: 'sensor', time: 0, values: values }];
}
)";

const char* kCommandScript = R"(
function handler(client, serialNo, table, deviceId, command) {
  var buf = Buffer.alloc(12);
  buf.writeUInt16BE(9, 2);
  return buf;
}
)";

const char* kConnectionScript = "function handler(client, state) {}";

struct Programs {
  Scripts scripts;
  std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
  Programs() {
    LibraryPrograms();  // compiled once per process, outside the measurements
    scripts = *CompileScripts({kParseScript, kSplitScript, kCommandScript, kConnectionScript});
  }
};

Programs& P() {
  static Programs p;
  return p;
}

struct Connection {
  std::shared_ptr<ScriptVM> parse, split, command, connection;
};

// A connection's runtimes in `group` (a new group when null); with `lazyCommand` the command
// runtime is left out, as the driver leaves it for the first command, and without `data` the
// data-processing and split runtimes, as the driver leaves them for the first bytes.
Connection BuildConnection(std::shared_ptr<Group> group = nullptr, bool lazyCommand = false, bool data = true) {
  if (!group) group = std::make_shared<Group>();
  Connection c;
  if (data) {
    c.parse = *NewScriptVM(P().host, kModuleParse, P().scripts.parserProgram, ParseOptions(), group);
    c.split = *NewScriptVM(P().host, kModuleSplit, P().scripts.splitProgram, SplitOptions(), group);
  }
  if (!lazyCommand) {
    c.command = *NewScriptVM(P().host, kModuleCommand, P().scripts.commandProgram, CommandOptions(), group);
  }
  c.connection = *NewScriptVM(P().host, kModuleConnection, P().scripts.connectionProgram, ConnectionOptions(), group);
  return c;
}

long ResidentKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the C library's allocator has handed out and not had back (the engine allocates through it).
size_t MallocInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// N connections kept alive at once, `perGroup` connections to a context group (as the engine's
// script.connectionsPerGroup), the command runtime built (0) or left for the first command (1),
// with or without a first frame through split and parse (which then run the Buffer library): time
// per connection and resident memory per connection. With `data` 0 only the connection runtime is
// built and it makes one Buffer (a greeting): a device that has been greeted and sent nothing. Each case runs once in a process of
// its own (--benchmark_filter) for a clean memory figure; the first registered one runs first.
// With `ahead`, each connection finds its first runtime built ahead in its group (as idle script
// threads leave them): the time and memory of building those are left out of the figures, which
// then show what a connection costs in a burst that such runtimes meet; with `ahead` 2 its split
// and data-processing runtimes find theirs too (as idle time leaves them for greeted devices).
void BM_BuildConnections(benchmark::State& state) {
  P();
  const int n = static_cast<int>(state.range(0));
  const int perGroup = static_cast<int>(state.range(1));
  const bool lazy = state.range(2) != 0;
  const bool frame = state.range(3) != 0;
  const bool data = state.range(4) != 0;
  const int ahead = static_cast<int>(state.range(5));
  const uint8_t greeting = 6;
  std::vector<uint8_t> bytes(66, 1);
  bytes[1] = 64;
  double kb_per_conn = 0;
  double ms_per_conn = 0;
  double cpu_ms_per_conn = 0;
  for (auto _ : state) {
    const long before = ResidentKb();
    std::vector<Connection> conns;
    conns.reserve(n);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuMs();
    std::shared_ptr<Group> group;
    double ahead_cpu_ms = 0;
    long ahead_kb = 0;
    auto elapsed_ahead = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < n; ++i) {
      if (i % perGroup == 0) group = std::make_shared<Group>();
      if (ahead) {
        const long kb0 = ResidentKb();
        const double c0 = CpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PrepareRuntime(group).has_value());
        // 2: the split and data-processing runtimes find theirs too, Buffer class made ahead.
        for (int k = 0; ahead == 2 && data && k < 2; ++k) {
          benchmark::DoNotOptimize(PrepareRuntime(group, SpareKind::kData).has_value());
        }
        elapsed_ahead += std::chrono::steady_clock::now() - w0;
        ahead_cpu_ms += CpuMs() - c0;
        ahead_kb += ResidentKb() - kb0;
      }
      conns.push_back(BuildConnection(group, lazy, data));
      if (!data) benchmark::DoNotOptimize(conns.back().connection->BytesToBuffer({&greeting, 1})->ref());
      if (frame && data) {
        // The connection's first frame: split and parse each make their first Buffer.
        auto split = conns.back().split->CallWithClient({Arg(bytes)});
        auto parsed = conns.back().parse->CallWithClient({Arg(std::span<const uint8_t>(bytes.data() + 2, 64))});
        benchmark::DoNotOptimize(split->Export());
        benchmark::DoNotOptimize(parsed->Export());
      }
    }
    cpu_ms_per_conn = (CpuMs() - cpu0 - ahead_cpu_ms) / n;
    ms_per_conn =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0 - elapsed_ahead).count() / n;
    kb_per_conn = static_cast<double>(ResidentKb() - before - ahead_kb) / n;
    if (std::getenv("BENCH_COLLECT")) {
      using Collect = void (*)(JSContextRef);
      static auto collect = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
      for (int i = 0; i < n; i += perGroup) collect(conns[size_t(i)].connection->ctx());
      malloc_trim(0);
      state.counters["rss_kb_per_conn_collected"] = static_cast<double>(ResidentKb() - before) / n;
    }
  }
  state.counters["ms_per_conn"] = ms_per_conn;
  state.counters["cpu_ms_per_conn"] = cpu_ms_per_conn;
  state.counters["rss_kb_per_conn"] = kb_per_conn;
}
BENCHMARK(BM_BuildConnections)
    ->ArgNames({"conns", "perGroup", "lazyCommand", "frame", "data", "ahead"})
    ->Args({200, 1, 0, 0, 1, 0})
    ->Args({512, 16, 0, 0, 1, 0})
    ->Args({512, 16, 1, 0, 1, 0})
    ->Args({512, 16, 1, 0, 0, 0})
    ->Args({512, 16, 1, 0, 0, 1})
    ->Args({512, 16, 1, 1, 1, 0})
    ->Args({512, 16, 1, 1, 1, 2})
    ->Args({512, 32, 1, 1, 1, 0})
    ->Args({512, 64, 1, 1, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One kind of runtime, N of them in groups of `perGroup`, step by step: 0 a bare global context, 1 the
// base runtime (bootstrap, library accessors, apilib, crc), 2 a connection runtime
// (NewScriptVM with its options and script), 3 the same with its first Buffer made (the Buffer
// library run), 4 a split runtime with its first Buffer, 5 and 6 see there. Time, resident memory,
// the C library's allocations and the engine's collected heap (size and capacity) per runtime.
void BM_BuildRuntimeSteps(benchmark::State& state) {
  P();
  const int n = 512;
  const int step = static_cast<int>(state.range(0));
  const int perGroup = static_cast<int>(state.range(1));
  const uint8_t byte = 6;
  double kb = 0, cpu = 0, malloc_kb = 0, gc_kb = 0, gc_capacity_kb = 0;
  for (auto _ : state) {
    std::vector<JSContextRef> groupContexts;
    std::vector<std::shared_ptr<void>> keep;
    keep.reserve(n);
    const long before = ResidentKb();
    const size_t heap0 = MallocInUse();
    const double cpu0 = CpuMs();
    std::shared_ptr<Group> group;
    for (int i = 0; i < n; ++i) {
      if (i % perGroup == 0) group = std::make_shared<Group>();
      JSContextRef ctx = nullptr;
      switch (step) {
        case 0: {
          auto rt = std::make_shared<Runtime>(group);
          ctx = rt->ctx();
          keep.push_back(rt);
          break;
        }
        case 1: {
          auto rt = *GetVm(group);
          ctx = rt->ctx();
          keep.push_back(rt);
          break;
        }
        case 2:
        case 3: {
          auto vm = *NewScriptVM(P().host, kModuleConnection, P().scripts.connectionProgram, ConnectionOptions(), group);
          if (step == 3) benchmark::DoNotOptimize(vm->BytesToBuffer({&byte, 1})->ref());
          ctx = vm->ctx();
          keep.push_back(vm);
          break;
        }
        case 5:
        case 6: {
          // A base runtime with only a typed array made (5), or with the Buffer class installed
          // but no Buffer made (6): which part of step 3 is the engine's own typed-array setup.
          auto rt = *GetVm(group);
          benchmark::DoNotOptimize(*rt->Evaluate(step == 5 ? "new Uint8Array(1)" : "Buffer", "bench"));
          ctx = rt->ctx();
          keep.push_back(rt);
          break;
        }
        default: {
          auto vm = *NewScriptVM(P().host, kModuleSplit, P().scripts.splitProgram, SplitOptions(), group);
          benchmark::DoNotOptimize(vm->BytesToBuffer({&byte, 1})->ref());
          ctx = vm->ctx();
          keep.push_back(vm);
        }
      }
      if (i % perGroup == 0) groupContexts.push_back(ctx);
    }
    cpu = (CpuMs() - cpu0) / n;
    // The engine's own view of its collected heap, summed over the groups (one context each).
    using Stats = JSObjectRef (*)(JSContextRef);
    static auto stats = reinterpret_cast<Stats>(dlsym(RTLD_DEFAULT, "JSGetMemoryUsageStatistics"));
    if (stats) {
      double size = 0, capacity = 0;
      for (JSContextRef c : groupContexts) {
        JSObjectRef o = stats(c);
        size += JSValueToNumber(c, JSObjectGetProperty(c, o, JsString("heapSize").get(), nullptr), nullptr);
        capacity += JSValueToNumber(c, JSObjectGetProperty(c, o, JsString("heapCapacity").get(), nullptr), nullptr);
      }
      gc_kb = size / 1024.0 / n;
      gc_capacity_kb = capacity / 1024.0 / n;
    }
    kb = static_cast<double>(ResidentKb() - before) / n;
    malloc_kb = static_cast<double>(MallocInUse() - heap0) / 1024.0 / n;
  }
  state.counters["malloc_kb_per_runtime"] = malloc_kb;
  state.counters["gc_heap_kb_per_runtime"] = gc_kb;
  state.counters["gc_capacity_kb_per_runtime"] = gc_capacity_kb;
  state.counters["cpu_ms_per_runtime"] = cpu;
  state.counters["rss_kb_per_runtime"] = kb;
}
BENCHMARK(BM_BuildRuntimeSteps)
    ->ArgNames({"step", "perGroup"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {16}})
    ->ArgsProduct({{0, 1, 3}, {1, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One connection's four runtimes, built and dropped.
void BM_BuildConnectionRuntimes(benchmark::State& state) {
  P();
  for (auto _ : state) {
    Connection c = BuildConnection();
    benchmark::DoNotOptimize(c.parse.get());
  }
}
BENCHMARK(BM_BuildConnectionRuntimes)->Unit(benchmark::kMillisecond);


// What the receive loop does per packet: one split call and one parse call, results exported.
void BM_SplitAndParse64(benchmark::State& state) {
  Connection c = BuildConnection();
  std::vector<uint8_t> frame(66);
  frame[0] = 0;
  frame[1] = 64;
  for (size_t i = 2; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  const bool hold = state.range(0) != 0;
  for (auto _ : state) {
    std::span<const uint8_t> packet;
    {
      std::optional<EngineLock> lock;
      if (hold) lock.emplace(c.split->runtime());
      auto split = c.split->CallWithClient({Arg(frame)});
      const tsd::Json r = split->Export();
      const int64_t start = r["package"]["start"].get<int64_t>();
      const int64_t length = r["package"]["length"].get<int64_t>();
      packet = std::span<const uint8_t>(frame.data() + start, static_cast<size_t>(length));
    }
    std::optional<EngineLock> lock;
    if (hold) lock.emplace(c.parse->runtime());
    auto parsed = c.parse->CallWithClient({Arg(packet)});
    benchmark::DoNotOptimize(parsed->Export());
  }
}
// Arg 1: each call and the reading of its result under one hold of the engine, as the receive
// loop does; 0: every engine call locks on its own.
BENCHMARK(BM_SplitAndParse64)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One read of 4096 bytes holding 64 frames of 64 bytes, cut by the split script: every call gets
// the pending bytes from the current frame on. Arg 0: a fresh copy of the pending bytes per call;
// 1: one copy per read and a Buffer over it per call (what the driver does).
void BM_SplitOneRead(benchmark::State& state) {
  Connection c = BuildConnection();
  const bool shared = state.range(0) != 0;
  std::vector<uint8_t> read(4096);
  for (size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(i % 64 == 1 ? 64 : i);
  for (auto _ : state) {
    const EngineLock lock(c.split->runtime());
    auto copy = std::make_shared<const std::vector<uint8_t>>(read);
    for (size_t at = 0; at < read.size(); at += 64) {
      const std::span<const uint8_t> pending(read.data() + at, read.size() - at);
      Arg arg = shared ? Arg(*c.split->SharedBytesToBuffer(copy, std::span<const uint8_t>(copy->data() + at, pending.size())))
                       : Arg(pending);
      auto r = c.split->CallWithClient({arg});
      benchmark::DoNotOptimize(r->ref());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_SplitOneRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BytesToBuffer(benchmark::State& state) {
  Connection c = BuildConnection();
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto buf = c.parse->BytesToBuffer(bytes);
    benchmark::DoNotOptimize(buf->ref());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BytesToBuffer)->Arg(64)->Arg(4096);

void BM_BufferToBytes(benchmark::State& state) {
  Connection c = BuildConnection();
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  Value buf = *c.parse->BytesToBuffer(bytes);
  for (auto _ : state) {
    auto out = c.parse->BufferToBytes(buf);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BufferToBytes)->Arg(64)->Arg(4096);

// Turning a typical data-processing result into a document, inside one engine hold (as the parse
// path does while its call is still entered).
void BM_ExportParseResult(benchmark::State& state) {
  Connection c = BuildConnection();
  const EngineLock hold(c.parse->runtime());
  auto r = c.parse->runtime().Evaluate(
      "[{ table: 'load', id: 'dev-1', time: 1797422459081, values: { a: 0, b: 1761.9 } }]", "result");
  for (auto _ : state) benchmark::DoNotOptimize(Export(c.parse->ctx(), *r));
}
BENCHMARK(BM_ExportParseResult);

}  // namespace

BENCHMARK_MAIN();
