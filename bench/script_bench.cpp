// Script runtime costs: building a connection's four runtimes (time and resident memory), one
// split plus one parse call on a 64-byte packet, and the Buffer conversions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "script/context/managed_context.h"
#include "script/engine/engine_lock.h"
#include "script/program.h"
#include "script/script_vm.h"

namespace {

using namespace tsd::script;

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

Connection BuildConnection() {
  auto group = std::make_shared<Group>();
  Connection c;
  c.parse = *NewScriptVM(P().host, kModuleParse, P().scripts.parserProgram, ParseOptions(), group);
  c.split = *NewScriptVM(P().host, kModuleSplit, P().scripts.splitProgram, SplitOptions(), group);
  c.command = *NewScriptVM(P().host, kModuleCommand, P().scripts.commandProgram, CommandOptions(), group);
  c.connection = *NewScriptVM(P().host, kModuleConnection, P().scripts.connectionProgram, ConnectionOptions(), group);
  return c;
}

long ResidentKb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// 200 connections kept alive at once: time per connection and resident memory per connection.
// Registered first and run once, so that its memory figure starts from a fresh heap.
void BM_Build200Connections(benchmark::State& state) {
  P();
  const int n = static_cast<int>(state.range(0));
  double kb_per_conn = 0;
  double ms_per_conn = 0;
  double cpu_ms_per_conn = 0;
  for (auto _ : state) {
    const long before = ResidentKb();
    std::vector<Connection> conns;
    conns.reserve(n);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuMs();
    for (int i = 0; i < n; ++i) conns.push_back(BuildConnection());
    cpu_ms_per_conn = (CpuMs() - cpu0) / n;
    ms_per_conn = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
    kb_per_conn = static_cast<double>(ResidentKb() - before) / n;
  }
  state.counters["ms_per_conn"] = ms_per_conn;
  state.counters["cpu_ms_per_conn"] = cpu_ms_per_conn;
  state.counters["rss_kb_per_conn"] = kb_per_conn;
}
BENCHMARK(BM_Build200Connections)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
