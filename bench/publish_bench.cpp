// The data-point publishing path, step by step: tag value conversion, building the message
// (conversion, previous-value cache, JSON), the MQTT publish to a local mosquitto, and the whole
// WritePoints call. Items are points; each point carries the same eight fields.
//
//   build-mq/bench/publish_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "sdk/convert.h"
#include "sdk/points.h"

namespace tsd::sdk {
namespace {

// A typical report of a meter: scaled analogue values with rounding, counters, a state flag,
// and a rate-of-change rule on the flow.
std::vector<Field> MeterFields(int i) {
  std::vector<Field> f(8);
  const double x = 1000 + (i % 97);
  f[0].Tag.ID = "voltage";
  f[0].Tag.TagValue = TagValue{0, 500, 0, 65535};
  f[0].Tag.Fixed = 2;
  f[0].Value = Value(static_cast<uint16_t>(30000 + i % 1000));
  f[1].Tag.ID = "current";
  f[1].Tag.Fixed = 3;
  f[1].Tag.Mod = 0.1;
  f[1].Value = Value(x / 7);
  f[2].Tag.ID = "power";
  f[2].Tag.Fixed = 1;
  f[2].Value = Value(x * 0.23);
  f[3].Tag.ID = "energy";
  f[3].Value = Value(int64_t{123456789} + i);
  f[4].Tag.ID = "temperature";
  f[4].Tag.Fixed = 1;
  f[4].Value = Value(21.5f + static_cast<float>(i % 10) / 10);
  f[5].Tag.ID = "flow";
  Range rate;
  rate.Method = "valid";
  rate.Active = "boundary";
  RangeCondition c;
  c.Mode = "rate";
  c.Condition = "range";
  c.MinValue = -20;
  c.MaxValue = 20;
  c.DefaultCondition = true;
  rate.Conditions = {c};
  f[5].Tag.Range = rate;
  f[5].Value = Value(x / 3);
  f[6].Tag.ID = "running";
  f[6].Value = Value(i % 2 == 0);
  f[7].Tag.ID = "status";
  f[7].Value = Value(static_cast<int32_t>(i % 4));
  return f;
}

Point MeterPoint(int i) {
  Point p;
  p.Table = "meter";
  p.ID = "dev-" + std::to_string(i % 100);
  p.Fields = MeterFields(i);
  p.UnixTime = 1700000000000 + i;
  p.FieldTypes = std::map<std::string, std::string>{};
  return p;
}

// Shared broker and transport for the publishing benchmarks.
struct Broker {
  std::unique_ptr<testsupport::MosquittoBroker> broker;
  mq::Connection conn;
  Broker() {
    std::string why;
    broker = testsupport::MosquittoBroker::Start(&why);
    if (!broker) return;
    mq::MQTTConfig cfg;
    cfg.Host = broker->host();
    cfg.Port = broker->port();
    auto c = mq::NewMQTTClient(cfg);
    if (c) conn = *c;
  }
  ~Broker() {
    if (conn.clean) conn.clean();
  }
};

Broker& SharedBroker() {
  static Broker b;
  return b;
}

void BM_Convert(benchmark::State& state) {
  const Point p = MeterPoint(1);
  std::optional<numberx::Decimal> previous = numberx::Decimal::FromFloat64(350);
  double sink = 0;
  for (auto _ : state) {
    for (const Field& f : p.Fields) {
      numberx::Decimal raw;
      if (const double* d = std::get_if<double>(&f.Value.v)) {
        raw = numberx::Decimal::FromFloat64(*d);
      } else if (const float* fl = std::get_if<float>(&f.Value.v)) {
        raw = numberx::Decimal::FromFloat32(*fl);
      } else if (const uint16_t* u = std::get_if<uint16_t>(&f.Value.v)) {
        raw = numberx::Decimal::FromInt(*u);
      } else if (const int64_t* l = std::get_if<int64_t>(&f.Value.v)) {
        raw = numberx::Decimal::FromInt(*l);
      } else {
        continue;
      }
      const numberx::Decimal v = convert::Value(f.Tag, raw);
      const convert::RangeResult r = convert::Range(f.Tag.Range, previous, v);
      sink += r.value.value_or(0);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Convert);

void BM_Encode(benchmark::State& state) {
  WritePoint wp;
  wp.ID = "dev-1";
  wp.Fields = {{"voltage", 228.88},     {"current", 14.5},     {"power", 230.2},
               {"energy", 123456790.0}, {"temperature", 21.6}, {"flow", 333.6666666666667},
               {"running", 1.0},        {"status", 1.0}};
  wp.Time = 1700000000001;
  wp.FieldTypes = std::map<std::string, std::string>{};
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = EncodeWritePoint(wp);
    bytes += s->size();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Encode);

void BM_BuildPoints(benchmark::State& state) {
  ValueCache values;
  Publisher::Options o;
  o.project = "P";
  o.values = &values;
  Publisher pub(std::move(o));
  std::vector<Point> points;
  for (int i = 0; i < 256; ++i) points.push_back(MeterPoint(i));
  size_t i = 0;
  for (auto _ : state) {
    auto m = pub.BuildPoints(Context::Background(), points[i++ & 255]);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPoints);

void BM_MqttPublish(benchmark::State& state) {
  Broker& b = SharedBroker();
  if (!b.conn.mq) {
    state.SkipWithError("mosquitto not available");
    return;
  }
  ValueCache values;
  Publisher::Options o;
  o.project = "P";
  o.values = &values;
  Publisher pub(std::move(o));
  const auto m = pub.BuildPoints(Context::Background(), MeterPoint(1));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (!b.conn.mq->Publish(ctx, m->topic, m->payload)) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MqttPublish)->UseRealTime();

void BM_WritePoints(benchmark::State& state) {
  Broker& b = SharedBroker();
  if (!b.conn.mq) {
    state.SkipWithError("mosquitto not available");
    return;
  }
  ValueCache values;
  Publisher::Options o;
  o.project = "P";
  o.mq = b.conn.mq;
  o.values = &values;
  Publisher pub(std::move(o));
  std::vector<Point> points;
  for (int i = 0; i < 256; ++i) points.push_back(MeterPoint(i));
  size_t i = 0;
  for (auto _ : state) {
    if (!pub.WritePoints(Context::Background(), points[i++ & 255]))
      state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePoints)->UseRealTime();
BENCHMARK(BM_WritePoints)->UseRealTime()->Threads(4);

}  // namespace
}  // namespace tsd::sdk

BENCHMARK_MAIN();
