// The data-point publishing path, step by step: tag value conversion, building the message
// (conversion, previous-value cache, JSON) and the whole WritePoints call; items are points, each
// point carries the same eight fields.
//
//   build/bench/publish_bench --benchmark_min_time=2
//
// Two more modes measure the MQTT transport against a local mosquitto, counting what a subscriber
// receives rather than how fast Publish returns (it returns before the socket write):
//
//   build/bench/publish_bench --transport [--messages=100000] [--rounds=2]
//     raw Publish with 1, 8 and 100 publishing threads, beside a native libmosquitto publisher
//     (the broker's ceiling on this machine) measured in the same run, rounds alternating.
//
//   build/bench/publish_bench --outage=60 [--threads=100] [--rate=2000]
//     publishers at a fixed total rate while the broker is stopped for the given seconds and
//     started again: how long until publishing resumes, what arrived in order, what was dropped,
//     the slowest Publish call.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "sdk/convert.h"
#include "sdk/points.h"

namespace tsd::sdk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Shared broker and transport for the WritePoints benchmark.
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

// Call rate of WritePoints (conversion, encoding, handing the message to the transport).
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

// --- Transport modes. ---

long Flag(int argc, char** argv, std::string_view name, long fallback) {
  const std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::atol(argv[i] + prefix.size());
  }
  return fallback;
}

bool HasFlag(int argc, char** argv, std::string_view name) {
  const std::string bare = fmt::format("--{}", name);
  const std::string prefix = bare + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == bare || a.starts_with(prefix)) return true;
  }
  return false;
}

// A native libmosquitto subscriber that counts what arrives and checks that the messages of each
// publishing thread ("<thread>:<n>" payload prefixes) come in order.
class Counter {
 public:
  Counter(const std::string& host, int port, const char* id, bool clean) {
    m_ = mosquitto_new(id, clean, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "bench/#", 1);
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      static_cast<Counter*>(self)->Got(msg);
    });
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    ok_ = mosquitto_connect(m_, host.c_str(), port, 60) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~Counter() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }
  long count() const { return count_.load(); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load())); }
  long out_of_order() const { return out_of_order_.load(); }
  // Waits until `n` messages arrived or nothing arrived for `quiet`.
  void WaitFor(long n, Clock::duration quiet) const {
    long seen = -1;
    auto since = Clock::now();
    while (count() < n) {
      std::this_thread::sleep_for(20ms);
      if (count() != seen) {
        seen = count();
        since = Clock::now();
      } else if (Clock::now() - since > quiet) {
        break;
      }
    }
  }
  Clock::time_point WaitFirstAfter(long n, Clock::duration limit) const {
    const auto end = Clock::now() + limit;
    while (count() <= n && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return Clock::now();
  }

 private:
  void Got(const mosquitto_message* msg) {
    const std::string_view p(static_cast<const char*>(msg->payload),
                             static_cast<size_t>(msg->payloadlen));
    if (const auto colon = p.find(':'); colon != std::string_view::npos && colon < 8) {
      const int thread = std::atoi(std::string(p.substr(0, colon)).c_str());
      const long n = std::atol(std::string(p.substr(colon + 1, 12)).c_str());
      std::lock_guard lock(mu_);
      auto [it, fresh] = last_seq_.emplace(thread, n);
      if (!fresh) {
        if (n <= it->second) ++out_of_order_;
        it->second = n;
      }
    }
    last_.store(Clock::now().time_since_epoch().count());
    ++count_;
  }

  mosquitto* m_ = nullptr;
  bool ok_ = false;
  std::atomic<long> count_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<long> out_of_order_{0};
  std::mutex mu_;
  std::map<int, long> last_seq_;
};

// The payload of one data point, with "<thread>:<n>:" in front so the subscriber can check order.
std::string Payload(int thread, long n, const std::string& body) {
  return fmt::format("{}:{}:{}", thread, n, body);
}

struct Run {
  double publish_seconds = 0;  // until every Publish call returned
  double seconds = 0;          // until the last message arrived
  long received = 0;
};

template <typename PublishFn>
Run Measure(Counter& sub, int threads, long messages, const std::string& topic,
            const std::string& body, PublishFn publish) {
  const long before = sub.count();
  const long each = messages / threads;
  std::vector<std::string> payloads;
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (long i = 0; i < each; ++i) publish(topic, Payload(t, i, body));
      });
    }
  }
  const auto t1 = Clock::now();
  sub.WaitFor(before + each * threads, 3s);
  Run r;
  r.publish_seconds = std::chrono::duration<double>(t1 - t0).count();
  r.seconds = std::chrono::duration<double>(std::max(sub.last(), t1) - t0).count();
  r.received = sub.count() - before;
  return r;
}

int RunTransportComparison(int argc, char** argv) {
  const long messages = Flag(argc, argv, "messages", 100000);
  const int rounds = static_cast<int>(Flag(argc, argv, "rounds", 2));
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  if (!broker) {
    fmt::print(stderr, "mosquitto: {}\n", why);
    return 1;
  }
  mosquitto_lib_init();
  Counter sub(broker->host(), broker->port(), nullptr, true);
  if (!sub.ok()) {
    fmt::print(stderr, "subscriber cannot connect\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // subscribed

  ValueCache values;
  Publisher::Options o;
  o.project = "P";
  o.values = &values;
  Publisher builder(std::move(o));
  const std::string body = builder.BuildPoints(Context::Background(), MeterPoint(1))->payload;
  const std::string topic = "bench/P/meter/dev-1";

  fmt::print("{} messages of {} bytes per run, topic {}\n", messages, body.size() + 8, topic);
  fmt::print("{:<8} {:>7} {:>10} {:>10} {:>12} {:>12}\n", "impl", "threads", "received",
             "lost", "publish/s", "received/s");
  for (int threads : {1, 8, 100}) {
    double best_native = 0, best_ours = 0;
    for (int round = 0; round < rounds; ++round) {
      // Native: the library's own thread, an unbounded queue, no back-pressure.
      mosquitto* m = mosquitto_new(nullptr, true, nullptr);
      mosquitto_connect(m, broker->host().c_str(), broker->port(), 60);
      mosquitto_loop_start(m);
      Run n = Measure(sub, threads, messages, topic, body,
                      [m](const std::string& t, const std::string& p) {
                        mosquitto_publish(m, nullptr, t.c_str(), static_cast<int>(p.size()),
                                          p.data(), 0, false);
                      });
      mosquitto_disconnect(m);
      mosquitto_loop_stop(m, false);
      mosquitto_destroy(m);

      mq::MQTTConfig cfg;
      cfg.Host = broker->host();
      cfg.Port = broker->port();
      auto conn = mq::NewMQTTClient(cfg);
      if (!conn) {
        fmt::print(stderr, "transport: {}\n", conn.error().Text());
        return 1;
      }
      const Context ctx = Context::Background();
      std::atomic<long> failed{0};
      Run u = Measure(sub, threads, messages, topic, body,
                      [&](const std::string& t, const std::string& p) {
                        if (!conn->mq->Publish(ctx, {t}, p)) ++failed;
                      });
      conn->clean();
      const long sent = messages / threads * threads;
      for (auto [name, r] : {std::pair{"native", n}, std::pair{"ours", u}}) {
        fmt::print("{:<8} {:>7} {:>10} {:>10} {:>12.0f} {:>12.0f}\n", name, threads, r.received,
                   sent - r.received, sent / r.publish_seconds, r.received / r.seconds);
      }
      if (failed) fmt::print("  {} publishes failed\n", failed.load());
      best_native = std::max(best_native, n.received / n.seconds);
      best_ours = std::max(best_ours, u.received / u.seconds);
    }
    fmt::print("threads {:>3}: ours / native = {:.2f} (best of {})\n", threads,
               best_ours / best_native, rounds);
  }
  return 0;
}

int RunOutageSoak(int argc, char** argv) {
  const long outage = Flag(argc, argv, "outage", 60);
  const int threads = static_cast<int>(Flag(argc, argv, "threads", 100));
  const long rate = Flag(argc, argv, "rate", 2000);  // messages per second, all threads together
  // The subscriber has a persistent session on a broker that keeps it across the restart, so
  // it misses nothing the publishers get through while it reconnects itself.
  testsupport::TempDir store("tsd-bench-mosquitto-");
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(
      &why, fmt::format("persistence true\npersistence_location {}/\nqueue_qos0_messages true\n"
                        "max_queued_messages 0\n",
                        store.path()));
  if (!broker) {
    fmt::print(stderr, "mosquitto: {}\n", why);
    return 1;
  }
  mosquitto_lib_init();
  auto sub = std::make_unique<Counter>(broker->host(), broker->port(), "tsd-bench-sub", false);
  if (!sub->ok()) return 1;
  std::this_thread::sleep_for(300ms);

  mq::MQTTConfig cfg;
  cfg.Host = broker->host();
  cfg.Port = broker->port();
  auto conn = mq::NewMQTTClient(cfg);
  if (!conn) {
    fmt::print(stderr, "transport: {}\n", conn.error().Text());
    return 1;
  }
  const std::string body(200, 'x');
  std::atomic<bool> stop{false};
  std::atomic<long> published{0}, failed{0};
  std::atomic<int64_t> slowest_ns{0};
  std::vector<std::thread> pool;
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * threads / std::max(rate, 1L));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto next = Clock::now() + interval * t / threads;
      for (long i = 0; !stop; ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        const auto a = Clock::now();
        if (!conn->mq->Publish(Context::Background(), {"bench", "soak"}, Payload(t, i, body)))
          ++failed;
        ++published;
        const int64_t took = (Clock::now() - a).count();
        for (int64_t cur = slowest_ns.load(); took > cur;) {
          if (slowest_ns.compare_exchange_weak(cur, took)) break;
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);
  fmt::print("steady: {} published, {} received\n", published.load(), sub->count());
  broker->Stop();
  const auto down = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(outage));
  const long at_restart = sub->count();
  if (!broker->Restart(&why)) {
    fmt::print(stderr, "restart: {}\n", why);
    return 1;
  }
  const auto up = Clock::now();
  const auto resumed = sub->WaitFirstAfter(at_restart, 60s);
  std::this_thread::sleep_for(5s);
  const auto told = Clock::now();
  stop = true;
  for (auto& t : pool) t.join();
  const auto ended = Clock::now();
  // What is still queued gets written before the close.
  sub->WaitFor(published.load(), 5s);
  conn->clean();
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  fmt::print(
      "outage {:.1f}s, {} threads at {}/s: published {} ({} failed), received {}, lost {} "
      "(see the transport's drop line above), out of order {}\n",
      secs(up - down), threads, rate, published.load(), failed.load(), sub->count(),
      published.load() - sub->count(), sub->out_of_order());
  fmt::print("first message after the restart arrived {:.2f}s after the broker was up, the last "
             "{:.2f}s after (publishers stopped at {:.2f}s)\n",
             secs(resumed - up), secs(sub->last() - up), secs(told - up));
  fmt::print("slowest Publish call {:.3f}s; all publishers returned {:.2f}s after being told to\n",
             static_cast<double>(slowest_ns.load()) / 1e9, secs(ended - told));
  return 0;
}

}  // namespace
}  // namespace tsd::sdk

int main(int argc, char** argv) {
  if (tsd::sdk::HasFlag(argc, argv, "transport")) return tsd::sdk::RunTransportComparison(argc, argv);
  if (tsd::sdk::HasFlag(argc, argv, "outage")) return tsd::sdk::RunOutageSoak(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
