// Request round trips through the driver-manager link: the fake driver manager sends a request on
// a stream, the link hands it to the real driver object in a task of its own, and the reply comes
// back on the stream. A run request without a running server also makes the run-log call back to
// the driver manager before it is answered.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "driver/tcp_server_driver.h"
#include "fake_driver_manager.h"
#include "log/log.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/link.h"

namespace {

using namespace std::chrono_literals;
using tsd::Context;
using tsd::Json;
using tsd::Status;

// Only what the driver needs of the application on these paths.
class BenchApp final : public tsd::sdk::App {
 public:
  explicit BenchApp(tsd::sdk::Client& link) : link_(link) {}
  Status FindDevice(const Context&, const std::string&, const std::string&, Json&) override {
    return tsd::Ok();
  }
  std::string GetProjectId() const override { return "bench"; }
  void LogDebug(const std::string&, const std::string&, const tsd::sdk::Value&) override {}
  void LogError(const std::string&, const std::string&, const tsd::sdk::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const tsd::sdk::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const tsd::sdk::Value&) override {}
  Status RunLog(const Context& ctx, const tsd::sdk::Log& l) override { return link_.RunLog(ctx, l); }
  [[noreturn]] void Start(tsd::sdk::Driver&) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, tsd::sdk::Value>&) override {
    return tsd::Ok();
  }
  Status WriteEvent(const Context&, const tsd::sdk::Event&) override { return tsd::Ok(); }
  Status WritePoints(const Context&, const tsd::sdk::Point&) override { return tsd::Ok(); }
  Status WriteWarning(const Context&, const tsd::sdk::Warn&) override { return tsd::Ok(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const tsd::sdk::WarnRecovery&) override {
    return tsd::Ok();
  }

 private:
  tsd::sdk::Client& link_;
};

struct Rig {
  tsd::testing::FakeDriverManager dm;
  tsd::driver::TcpServerDriver driver{nullptr, 17001};
  std::unique_ptr<tsd::sdk::Client> link;
  std::unique_ptr<BenchApp> app;

  Rig() {
    tsd::log::Config lc;
    lc.Level = 1;  // errors only: the run path logs every command at info
    tsd::log::InitLogger(lc);
    auto port = dm.Start("127.0.0.1", 0);
    auto& cfg = tsd::sdk::ProcessConfig();
    cfg.ServiceID = "bench";
    cfg.Driver = {"bench", "bench"};
    cfg.DriverGrpc.Host = "127.0.0.1";
    cfg.DriverGrpc.Port = port.value_or(0);
    cfg.DriverGrpc.WaitTime = 200ms;
    link = std::make_unique<tsd::sdk::Client>(cfg);
    app = std::make_unique<BenchApp>(*link);
    link->Start(*app, driver);
    dm.WaitAllStreams(10s);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_SchemaRoundTrip(benchmark::State& state) {
  auto& rig = TheRig();
  for (auto _ : state) {
    auto id = rig.dm.SendSchema();
    if (!id || !rig.dm.WaitReply(*id, 10s)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SchemaRoundTrip)->UseRealTime();

// One run request at a time; each includes the run-log call.
void BM_RunRoundTrip(benchmark::State& state) {
  auto& rig = TheRig();
  for (auto _ : state) {
    auto id = rig.dm.SendRun("t1", "d1", "sn", R"({"id": "c1", "ops": [{"value": "01"}]})");
    if (!id || !rig.dm.WaitReply(*id, 10s)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunRoundTrip)->UseRealTime();

// `range(0)` run requests in flight at once, the way a platform fans commands out.
void BM_RunBurst(benchmark::State& state) {
  auto& rig = TheRig();
  const int n = int(state.range(0));
  std::vector<std::string> ids;
  for (auto _ : state) {
    ids.clear();
    for (int i = 0; i < n; ++i) {
      auto id = rig.dm.SendRun("t1", "d1", "sn", R"({"id": "c1"})");
      if (id) ids.push_back(*id);
    }
    for (const auto& id : ids) {
      if (!rig.dm.WaitReply(id, 30s)) state.SkipWithError("no reply");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RunBurst)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
