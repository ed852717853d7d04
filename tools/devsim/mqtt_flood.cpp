// mqtt-flood: the broker's ceiling for the load test. Publishes the messages the driver would
// publish for the load test's devices (same topics, same JSON shape and size, "time" set to when
// the message was built) straight to the broker with libmosquitto, from --clients connections on
// as many threads, as fast as the broker takes them (or at --rate per device). What a subscriber
// then counts is the most this broker passes on this machine.
//
//   mqtt-flood --port 1883 --devices 100 --count 500 [--clients 2] [--project default]
//   mqtt-flood --port 1883 --devices 100 --rate 200 --duration 25
//
// Each client keeps at most --window messages handed to the library and not yet written to the
// socket (QoS 0: the library reports a message once it is written), so memory stays flat and the
// pace is the broker's.
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<bool> g_stop{false};

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  int clients = 2;
  int devices = 100;
  int firstId = 1;
  long count = 500;      // messages per device (when --rate is 0)
  double rate = 0;       // messages per second per device; 0: as fast as possible
  double duration = 0;   // seconds, with --rate
  int window = 1000;
  std::string project = "default";
  std::string table = "load";
};

// Messages handed to the library and not yet written.
struct Window {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
};

void OnPublish(mosquitto*, void* obj, int) {
  auto* w = static_cast<Window*>(obj);
  {
    std::lock_guard lk(w->mu);
    --w->inFlight;
  }
  w->cv.notify_one();
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Result {
  uint64_t published = 0;
  std::string error;
};

// One client: devices first, first + clients, first + 2 * clients, ... in turn.
void RunClient(const Options& o, int index, Result& r) {
  Window w;
  mosquitto* m = mosquitto_new(nullptr, true, &w);
  mosquitto_publish_callback_set(m, OnPublish);
  if (const int rc = mosquitto_connect(m, o.host.c_str(), o.port, 60); rc != MOSQ_ERR_SUCCESS) {
    r.error = mosquitto_strerror(rc);
    mosquitto_destroy(m);
    return;
  }
  mosquitto_loop_start(m);
  std::vector<int> mine;
  for (int d = index; d < o.devices; d += o.clients) mine.push_back(o.firstId + d);
  if (mine.empty()) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return;
  }
  std::vector<std::string> topics;
  for (int id : mine) topics.push_back("data/" + o.project + "/" + o.table + "/dev-" + std::to_string(id));
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  // The client's messages are spread evenly over time at the devices' combined rate.
  const double perSecond = o.rate * double(mine.size());
  const uint64_t total = o.rate > 0 ? UINT64_MAX : uint64_t(o.count) * mine.size();
  char payload[256];
  for (uint64_t n = 0; n < total && !g_stop; ++n) {
    if (o.rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / perSecond));
      if (due >= end) break;
      std::this_thread::sleep_until(due);
    }
    {
      std::unique_lock lk(w.mu);
      w.cv.wait(lk, [&] { return w.inFlight < o.window || g_stop; });
      ++w.inFlight;
    }
    const size_t k = n % mine.size();
    const uint64_t seq = n / mine.size();
    // The driver's point message for the load instance: a counter and a tenth of a random value.
    const int len = std::snprintf(payload, sizeof payload,
                                  "{\"id\":\"dev-%d\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"a\":%llu,"
                                  "\"b\":%.1f},\"time\":%lld,\"fieldTypes\":{}}",
                                  mine[k], (unsigned long long)(seq & 0xFFFF), double((seq * 7919) & 0xFFFF) / 10,
                                  (long long)NowMs());
    const int rc = mosquitto_publish(m, nullptr, topics[k].c_str(), len, payload, 0, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      r.error = mosquitto_strerror(rc);
      break;
    }
    ++r.published;
  }
  // Let the library write what it holds before the connection goes.
  {
    std::unique_lock lk(w.mu);
    w.cv.wait_for(lk, std::chrono::seconds(30), [&] { return w.inFlight <= 0 || !r.error.empty(); });
  }
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = std::atoi(v);
    else if (a == "--clients") o.clients = std::atoi(v);
    else if (a == "--devices") o.devices = std::atoi(v);
    else if (a == "--first-id") o.firstId = std::atoi(v);
    else if (a == "--count") o.count = std::atol(v);
    else if (a == "--rate") o.rate = std::atof(v);
    else if (a == "--duration") o.duration = std::atof(v);
    else if (a == "--window") o.window = std::atoi(v);
    else if (a == "--project") o.project = v;
    else if (a == "--table") o.table = v;
    else {
      std::fprintf(stderr,
                   "usage: mqtt-flood [--host H] [--port P] [--clients N] [--devices N] [--first-id N]\n"
                   "                  [--count N | --rate F --duration S] [--window N] [--project P] [--table T]\n");
      return 2;
    }
  }
  if (o.clients < 1 || o.devices < 1 || o.window < 1 || (o.rate > 0 && o.duration <= 0) || (o.rate <= 0 && o.count < 1)) {
    std::fprintf(stderr, "mqtt-flood: invalid arguments\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  mosquitto_lib_init();
  std::vector<Result> results(size_t(o.clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < o.clients; ++c) threads.emplace_back(RunClient, std::cref(o), c, std::ref(results[size_t(c)]));
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t total = 0;
  int rc = 0;
  for (const auto& r : results) {
    total += r.published;
    if (!r.error.empty()) {
      std::fprintf(stderr, "mqtt-flood: %s\n", r.error.c_str());
      rc = 1;
    }
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("mqtt-flood: %llu messages from %d clients in %.2fs (%.0f/s), CPU %.2f s, max RSS %ld kB\n",
              (unsigned long long)total, o.clients, secs, secs > 0 ? double(total) / secs : 0.0, cpu, ru.ru_maxrss);
  mosquitto_lib_cleanup();
  return rc;
}
