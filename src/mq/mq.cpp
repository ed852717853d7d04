/*
 * Picks the broker transport by configured type and keeps the per-thread state of publish bursts.
 * Defer collects wake-ups while a PublishBatch is open on the calling thread; WakeDeferred runs
 * them at every sixteenth message or when the outermost scope ends.
 */
#include "mq/mq.h"

#include <utility>
#include <vector>

#include "common/strings.h"

namespace tsd::mq {

const ContextKey exchangeKey{"exchange"};
const ContextKey queueKey{"queue"};

namespace {

struct Deferred {
  void* target;
  void (*wake)(void*);
};
thread_local int t_batch_depth = 0;
thread_local int t_batch_count = 0;
thread_local std::vector<Deferred> t_deferred;

void WakeDeferred() {
  std::vector<Deferred> due;
  // Emptied before the calls, so a wake that defers again adds to a fresh list, not the one being
  // walked.
  due.swap(t_deferred);
  t_batch_count = 0;
  for (const Deferred& d : due) d.wake(d.target);
}

}  // namespace

PublishBatch::PublishBatch() { ++t_batch_depth; }

PublishBatch::~PublishBatch() {
  if (--t_batch_depth > 0) return;
  if (!t_deferred.empty()) WakeDeferred();
  // Messages that needed no wake were counted too; left standing, they would make the next burst
  // flush early.
  t_batch_count = 0;
}

bool PublishBatch::Defer(void* target, void (*wake)(void*), bool needed) {
  if (t_batch_depth == 0) return false;
  if (needed) {
    bool known = false;
    // Compared by target alone: a repeated target keeps its first wake function.
    for (const Deferred& d : t_deferred) known = known || d.target == target;
    if (!known) t_deferred.push_back({target, wake});
  }
  // A long burst does not keep its first messages waiting for its end.
  if (++t_batch_count >= kMaxDeferred) WakeDeferred();
  return true;
}

std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int splitN) {
  return SplitN(topic, sep, splitN);
}

Result<Connection> NewMQ(const Config& cfg) {
  const std::string type = ToUpper(cfg.Type);
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (type == "KAFKA") return NewKafkaClient(cfg.Kafka);
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  return Fail("未知mq类型");
}

}  // namespace tsd::mq
