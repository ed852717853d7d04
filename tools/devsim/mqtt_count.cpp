// mqtt-count: the subscriber of the load test. Subscribes to a topic filter, notes for every message
// the wall-clock time it arrived and the "time" field of its JSON payload (when the data were
// collected, in milliseconds since the epoch), and on SIGINT/SIGTERM writes one line per message,
// "<arrival µs> <time ms> <topic number>", to --out, and with --topics one line per distinct topic,
// "<topic number> <messages> <topic>" (so that a load test can tell whether every device's data
// arrived, not just how many messages did). Keeping the work per message to a clock read and a short
// scan is what lets one subscriber keep up with the broker, which a formatting client such as
// mosquitto_sub -F does not always do.
//
//   mqtt-count --port 1883 --topic 'data/#' --out arrivals.txt [--topics topics.txt] [--sample 2]
//
// Prints "subscribed" once the broker has confirmed the subscription, then "received N" every half
// second while the count changes, and the first --sample messages (topic and payload) on standard
// error so that a run shows what the publisher sent.
#include <mosquitto.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

struct Arrival {
  int64_t atUs;   // arrival, µs since the epoch
  int64_t timeMs; // the payload's "time", or -1
  uint32_t topic; // index into State::topics
};

struct State {
  std::vector<Arrival> arrivals;
  // Topics in the order first seen, with their message counts; the map finds a topic's index.
  std::vector<std::pair<std::string, uint64_t>> topics;
  std::unordered_map<std::string, uint32_t> topicIndex;
  int sample = 0;
  bool subscribed = false;
};

int64_t PayloadTime(const char* p, size_t n) {
  static constexpr char kKey[] = "\"time\":";
  const void* hit = memmem(p, n, kKey, sizeof kKey - 1);
  if (!hit) return -1;
  const char* q = static_cast<const char*>(hit) + sizeof kKey - 1;
  const char* end = p + n;
  while (q < end && *q == ' ') ++q;
  int64_t v = 0;
  bool any = false;
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + (*q++ - '0');
    any = true;
  }
  return any ? v : -1;
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* s = static_cast<State*>(obj);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  auto [it, added] = s->topicIndex.try_emplace(m->topic, uint32_t(s->topics.size()));
  if (added) s->topics.emplace_back(m->topic, 0);
  ++s->topics[it->second].second;
  s->arrivals.push_back({us, PayloadTime(static_cast<const char*>(m->payload), size_t(m->payloadlen)), it->second});
  if (s->sample > 0) {
    --s->sample;
    std::fprintf(stderr, "%s %.*s\n", m->topic, m->payloadlen, static_cast<const char*>(m->payload));
  }
}

void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
  static_cast<State*>(obj)->subscribed = true;
  std::printf("subscribed\n");
  std::fflush(stdout);
}

// The broker drops QoS 0 messages for a subscriber once a thousand of them wait for its socket.
// On a busy machine this process may not run for tens of milliseconds; a large receive buffer
// lets the kernel hold what arrives meanwhile, so that what the broker passes on is counted
// rather than dropped for the subscriber's sake.
void ReceiveBuffer(mosquitto* m) {
  const int fd = mosquitto_socket(m);
  if (fd < 0) return;
  const int size = 16 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", topic = "#", out, topicsOut;
  int port = 1883;
  State state;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--host") host = argv[i + 1];
    else if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--topic") topic = argv[i + 1];
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--topics") topicsOut = argv[i + 1];
    else if (a == "--sample") state.sample = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: mqtt-count [--host H] [--port P] [--topic FILTER] --out FILE [--topics FILE] [--sample N]\n");
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "mqtt-count: --out is required\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  state.arrivals.reserve(1 << 22);

  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, &state);
  mosquitto_message_callback_set(m, OnMessage);
  mosquitto_subscribe_callback_set(m, OnSubscribe);
  if (const int rc = mosquitto_connect(m, host.c_str(), port, 60); rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt-count: connect to %s:%d: %s\n", host.c_str(), port, mosquitto_strerror(rc));
    return 1;
  }
  ReceiveBuffer(m);
  mosquitto_subscribe(m, nullptr, topic.c_str(), 0);
  auto lastProgress = std::chrono::steady_clock::now();
  size_t lastCount = 0;
  while (!g_stop) {
    if (const auto now = std::chrono::steady_clock::now(); now - lastProgress >= std::chrono::milliseconds(500)) {
      lastProgress = now;
      if (state.arrivals.size() != lastCount) {
        lastCount = state.arrivals.size();
        std::printf("received %zu\n", lastCount);
        std::fflush(stdout);
      }
    }
    const int rc = mosquitto_loop(m, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS && !g_stop) {
      std::fprintf(stderr, "mqtt-count: %s, reconnecting\n", mosquitto_strerror(rc));
      if (mosquitto_reconnect(m) == MOSQ_ERR_SUCCESS) {
        ReceiveBuffer(m);
        mosquitto_subscribe(m, nullptr, topic.c_str(), 0);
      }
      else ::usleep(200000);
    }
  }
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();

  FILE* f = std::fopen(out.c_str(), "w");
  if (!f) {
    std::perror("mqtt-count: --out");
    return 1;
  }
  for (const auto& a : state.arrivals) {
    std::fprintf(f, "%lld %lld %u\n", (long long)a.atUs, (long long)a.timeMs, a.topic);
  }
  std::fclose(f);
  if (!topicsOut.empty()) {
    FILE* t = std::fopen(topicsOut.c_str(), "w");
    if (!t) {
      std::perror("mqtt-count: --topics");
      return 1;
    }
    for (size_t k = 0; k < state.topics.size(); ++k) {
      std::fprintf(t, "%zu %llu %s\n", k, (unsigned long long)state.topics[k].second, state.topics[k].first.c_str());
    }
    std::fclose(t);
  }
  std::fprintf(stderr, "mqtt-count: %zu messages on %zu topics\n", state.arrivals.size(), state.topics.size());
  return 0;
}
