// The receive loop's script side per packet, without a socket or a broker: one read of 4096 bytes
// holding 64 frames of 64 bytes, cut by a fixed-length split script and turned into points by a
// data-processing script (the load test's scripts), inside one engine hold and entry as the
// connection engine runs them. Points are made (devices resolved) but not published.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/client_context.h"
#include "driver/device_mgr.h"
#include "driver/device_session.h"
#include "driver/receive_buffer.h"
#include "script/context/managed_context.h"
#include "script/engine/engine_lock.h"
#include "script/program.h"
#include "script/value.h"

#include <JavaScriptCore/JavaScript.h>

namespace {

using namespace tsd;
using namespace tsd::driver;

// As the driver does at start: the engine allocates through the C library.
[[maybe_unused]] const bool kMalloc = [] {
  ::setenv("Malloc", "1", 0);
  return true;
}();

const char* kSplit = R"(function handler(client, buf) {
  return buf.length < 64 ? undefined : { package: { start: 0, length: 64, next: 64 } };
})";
const char* kParse = R"(function handler(client, buf) {
  var t = buf.readUInt32BE(7) * 4294967296 + buf.readUInt32BE(11);
  return [{ table: 'load', id: 'D' + buf.readUInt16BE(1), time: t, values: { a: buf.readUInt16BE(3), b: buf.readUInt16BE(5) / 10 } }];
})";

std::shared_ptr<DeviceMgr> Devices() {
  auto mgr = NewDeviceMgr();
  std::vector<Device> devices;
  for (int i = 1; i <= 64; ++i) {
    Device d;
    d.Id = "dev-" + std::to_string(i);
    d.TableId = "load";
    d.Config.Settings.CustomId = "D" + std::to_string(i);
    for (const char* t : {"a", "b"}) {
      sdk::Tag tag;
      tag.ID = t;
      tag.Name = t;
      d.Config.Tags.push_back(tag);
    }
    devices.push_back(std::move(d));
  }
  mgr->AddTable(Context::Background(), "load", devices);
  return mgr;
}

void BM_ReceiveRead(benchmark::State& state) {
  auto scripts = script::CompileScripts({kParse, kSplit, "function handler() {}", "function handler() {}"});
  if (!scripts) {
    state.SkipWithError(scripts.error().Text().c_str());
    return;
  }
  auto ctx = NewClientContext(Context::Background(), std::make_shared<script::ManagedContext>(), Devices(),
                              nullptr, nullptr);
  auto session = DeviceSession::New(ctx, *scripts, nullptr, "bench", {.command = false});
  if (!session) {
    state.SkipWithError(session.error().Text().c_str());
    return;
  }
  DeviceSession& s = **session;
  std::vector<uint8_t> read(4096);
  for (size_t f = 0; f < 64; ++f) {
    uint8_t* p = read.data() + f * 64;
    p[0] = 0x68;
    p[2] = uint8_t(f + 1);  // device D<f+1>
    p[4] = uint8_t(f);
    p[6] = 0x10;
    p[14] = uint8_t(f);  // time
  }
  ReceiveBuffer buf{4096};
  const SplitFn split = [&](std::span<const uint8_t> p, bool eof) { return s.splitFunc(p, eof); };
  size_t points = 0;
  const PacketFn onPacket = [&](std::span<const uint8_t> packet) {
    auto r = s.parse(packet);
    if (r) points += r->size();
  };
  for (auto _ : state) {
    auto space = buf.ReadSpace();
    std::copy(read.begin(), read.end(), space.begin());
    buf.Commit(read.size());
    const auto hold = s.HoldEngine();
    CutOutcome cut;
    do {
      s.RunEntered([&] { cut = CutPackets(buf, false, split, onPacket, [&] { return s.mustLeave(); }); });
    } while (cut.paused);
  }
  if (points != size_t(state.iterations()) * 64) state.SkipWithError("not every packet gave its point");
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_ReceiveRead)->Unit(benchmark::kMicrosecond);

// The export of one data-processing result (the load test's shape) to JSON, under the engine's lock
// as the driver exports: the walker the driver uses, against the engine's own JSON.stringify (one
// call) read back by a native parser. The second
// is not what the driver does - it differs from the walker on undefined members, non-finite
// numbers, typed arrays, boxed values and toJSON - and is kept here as the figure to compare with.
struct ExportFixture {
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  JSValueRef result = nullptr;
  ExportFixture() {
    JSStringRef src = JSStringCreateWithUTF8CString(
        "[{ table: 'load', id: 'D' + 7, time: 1797443924938, values: { a: 12, b: 5741.3 } }]");
    result = JSEvaluateScript(ctx, src, nullptr, nullptr, 0, nullptr);
    JSStringRelease(src);
    JSValueProtect(ctx, result);
  }
  ~ExportFixture() {
    JSValueUnprotect(ctx, result);
    JSGlobalContextRelease(ctx);
  }
};

void BM_ExportWalker(benchmark::State& state) {
  ExportFixture f;
  const script::VmHold hold(JSContextGetGroup(f.ctx));
  size_t n = 0;
  for (auto _ : state) n += script::Export(f.ctx, f.result).size();
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_ExportWalker);

void BM_ExportJsonText(benchmark::State& state) {
  ExportFixture f;
  const script::VmHold hold(JSContextGetGroup(f.ctx));
  size_t n = 0;
  for (auto _ : state) {
    JSStringRef text = JSValueCreateJSONString(f.ctx, f.result, 0, nullptr);
    std::string utf8(JSStringGetMaximumUTF8CStringSize(text), '\0');
    utf8.resize(JSStringGetUTF8CString(text, utf8.data(), utf8.size()) - 1);
    JSStringRelease(text);
    n += Json::parse(utf8).size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_ExportJsonText);

}  // namespace

BENCHMARK_MAIN();
