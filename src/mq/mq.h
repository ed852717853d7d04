// The message-queue transport: the driver's only path to the platform's broker.
//
// Callers name destinations by an ordered list of topic segments ("data", project, table, device)
// and never by broker addresses; each transport maps the list to its own addressing so that the
// platform's consumers find the same logical topic whatever broker is deployed:
//
//                 publish goes to                              handler's topic, split at
//   MQTT          topic "a/b/c"                                the message topic, "/"
//   Kafka         topic "a", key "b/c" (one segment: key "a")  "topic/key", "/"
//   RabbitMQ      exchange from the context, routing "a.b.c"   the routing key, "."
//
// Publish on Kafka and RabbitMQ is synchronous: it returns once the Kafka broker acknowledged the
// message or the AMQP frame was written. MQTT hands the message to its send queue and returns
// before the socket write; a publisher waits only while that bounded queue is full (up to the
// write time-out or its context's deadline), and while the broker is unreachable messages are
// kept in a bounded buffer and sent in order once connected again (see mqtt/mqtt_client.cpp).
// All operations may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "mq/config.h"

namespace tsd::mq {

class MQ;

// Observes the connection. Connect runs after every successful (re)connection, Lost after a loss.
// An error returned from either ends the process: the transport cannot tell what state the
// observer left the subscriptions in. Both run while the transport holds its callback lock, so
// they must not register further callbacks (and, on Kafka, must not make the first publish).
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Status Connect(MQ& mq) = 0;
  virtual Status Lost(MQ& mq) = 0;
};

// Receives one message: its topic, that topic split into at most splitN segments, and the payload.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& topicParams,
                       std::string_view payload)>;

using Topic = std::vector<std::string>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers a connection observer; observers are called in registration order.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Starts a subscription. The handler may run on transport threads until the subscription ends.
  virtual Status Consume(const Context& ctx, const Topic& topic, int splitN, Handler handler) = 0;
  // Sends one message; the payload is sent unchanged.
  virtual Status Publish(const Context& ctx, const Topic& topic, std::string_view payload) = 0;
  // Ends a subscription started with the same segments.
  virtual Status UnSubscription(const Context& ctx, const Topic& topic) = 0;
};

// Context values read by the RabbitMQ transport (strings).
extern const ContextKey exchangeKey;  // "exchange": exchange to publish to / bind the queue to
extern const ContextKey queueKey;     // "queue": queue a subscription consumes

using CleanFunc = std::function<void()>;

// What a transport did, while it closed, with the messages it had accepted and not yet sent.
struct DrainReport {
  uint64_t held = 0;         // accepted and not yet sent when the drain began
  uint64_t delivered = 0;    // sent during the drain
  uint64_t dropped = 0;      // given up: the broker never got them
  bool interrupted = false;  // the drain's context was cancelled before its deadline
  std::chrono::milliseconds took{0};
};

// Delivers what the transport holds until nothing is left or `ctx` ends (its deadline is the time
// allowed, its cancellation ends the drain at once), then closes the transport. Publishes made
// meanwhile fail.
using DrainFunc = std::function<DrainReport(const Context& ctx)>;

// A connected transport and the functions that close it. Exactly one of `clean` (which gives
// in-flight work a short moment and logs what it could not send) and `drain` runs, once, at stop;
// the transport must not be used afterwards.
struct Connection {
  std::shared_ptr<MQ> mq;
  CleanFunc clean;
  DrainFunc drain;
  // The process is about to stop: a publisher that would wait for room in a full send queue has
  // its message accepted instead (within the outage buffer's size), so that the devices' side
  // can stop without waiting for a slow broker and the drain delivers the message. Optional.
  std::function<void()> stopping;
};

// Builds the transport named by cfg.Type ("mqtt", "kafka", "rabbit" in any letter case) and
// connects it before returning. "未知mq类型" for any other type.
Result<Connection> NewMQ(const Config& cfg);

Result<Connection> NewMQTTClient(const MQTTConfig& cfg);
Result<Connection> NewKafkaClient(const KafkaConfig& cfg);
// `cfg.Exchange` is used for publishes whose context carries no exchange.
Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg);

// Held by a thread around a burst of publishes (the packets of one read from a device): a
// transport that hands its messages to a network thread of its own wakes that thread once per
// burst, or every kMaxDeferred messages, instead of once per message. Scopes nest; the outermost
// one's end sends the deferred wake-ups. Publishes outside any scope wake at once.
class PublishBatch {
 public:
  static constexpr int kMaxDeferred = 16;
  PublishBatch();
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // For transports, at every publish: false outside a batch (the caller wakes its thread now if
  // it has to). In a batch the message is counted and, with `needed`, `wake(target)` is put off
  // to the batch's end (once however often it is put off); every kMaxDeferred messages what was
  // put off runs at once. True then: the caller wakes nothing itself.
  static bool Defer(void* target, void (*wake)(void*), bool needed);
};

// Splits a received topic at sep into at most splitN parts, the last holding the rest; a negative
// splitN splits everywhere, zero gives no parts.
std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int splitN);

}  // namespace tsd::mq
