// How long a stop's drain takes to deliver a full MQTT send queue (mq.mqtt.maxQueuedBytes) into a
// healthy broker: a local mosquitto is frozen while one publisher fills the queue until a publish
// would have to wait, the broker thaws, and the drain runs at once. A subscriber on the broker
// confirms that everything arrived.
//
//   build/bench/mq_drain_bench [payload bytes ...]     (default: 128 1024; three runs each)
//
// Prints per run: messages the drain held, how long it took, messages and megabytes per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_fixture.h"
#include "mq/mq.h"

namespace {

using namespace std::chrono_literals;
using tsd::Context;

struct Run {
  uint64_t held = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  double ms = 0;
  size_t arrived = 0;
};

bool RunOnce(size_t payload_bytes, Run* out) {
  std::string why;
  auto broker = tsd::testsupport::MosquittoBroker::Start(
      &why, "max_queued_messages 0\nmax_queued_bytes 0\n");
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", why.c_str());
    return false;
  }
  tsd::mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = broker->port();
  auto sub = tsd::mq::NewMQTTClient(cfg);
  auto pub = tsd::mq::NewMQTTClient(cfg);  // the default queue: 8 MiB
  if (!sub || !pub) return false;
  std::atomic<size_t> arrived{0};
  if (!sub->mq->Consume(Context::Background(), {"bench", "#"}, -1,
                        [&](const std::string&, const std::vector<std::string>&,
                            std::string_view) { ++arrived; })) {
    return false;
  }
  const std::string payload(payload_bytes, 'p');
  broker->Pause();
  // Fill until a publish would have to wait for room: the queue is full.
  size_t sent = 0;
  for (;;) {
    auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
    const bool ok = pub->mq->Publish(ctx, {"bench", "p1", "t1", "d1"}, payload).has_value();
    cancel();
    if (!ok) break;
    ++sent;
  }
  broker->Resume();
  auto [ctx, cancel] = Context::Background().WithTimeout(120s);
  const auto t0 = std::chrono::steady_clock::now();
  const tsd::mq::DrainReport r = pub->drain(ctx);
  out->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  cancel();
  out->held = r.held;
  out->delivered = r.delivered;
  out->dropped = r.dropped;
  for (int i = 0; i < 600 && arrived < sent; ++i) std::this_thread::sleep_for(50ms);
  out->arrived = arrived;
  sub->clean();
  return arrived == sent;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {128, 1024};
  std::printf("%8s %10s %10s %8s %10s %10s %12s\n", "payload", "held", "delivered", "dropped",
              "ms", "msg/s", "MB/s");
  for (size_t size : sizes) {
    for (int run = 0; run < 3; ++run) {
      Run r;
      const bool all = RunOnce(size, &r);
      const double seconds = r.ms / 1000.0;
      std::printf("%8zu %10llu %10llu %8llu %10.0f %10.0f %12.1f%s\n", size,
                  static_cast<unsigned long long>(r.held),
                  static_cast<unsigned long long>(r.delivered),
                  static_cast<unsigned long long>(r.dropped), r.ms,
                  seconds > 0 ? r.delivered / seconds : 0.0,
                  seconds > 0 ? r.delivered * (size + 14) / seconds / 1e6 : 0.0,
                  all ? "" : "  (not everything arrived)");
    }
  }
  return 0;
}
