// MQTT transport on the Paho asynchronous client.
//
// QoS 0 and a clean session in both directions: the broker keeps no state for us and nothing is
// redelivered. After a loss the client reconnects by itself with a back-off that doubles up to
// ten minutes; each (re)connection runs the registered Connect callbacks, which is where
// subscriptions are made again. While reconnecting, a publish succeeds at once and its message is
// dropped - QoS 0 messages are not queued - so reporting devices do not pile up behind a broker
// outage. After the clean function has run, publishing fails.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>

#include <mqtt/async_client.h>

#include "common/strings.h"
#include "log/log.h"
#include "mq/callbacks.h"
#include "mq/executor.h"
#include "mq/mq.h"

namespace tsd::mq {
namespace {

// MQTT topic-filter matching, used to route a received message to the handlers whose
// subscription it belongs to: "+" one level, "#" this level and everything below.
bool FilterMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not reach the broker's own "$" topics.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#'))
    return false;
  const std::vector<std::string> f = Split(filter, "/");
  const std::vector<std::string> t = Split(topic, "/");
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(const MQTTConfig& cfg) : client_(cfg.DNS(), std::string()) {}
  ~MQTTClient() override { Close(); }

  Status Connect(const MQTTConfig& cfg) {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    // MQTT 3.1.1 forbids a password without a user name: a broker drops such a CONNECT, which
    // would leave the driver unable to start over a half-filled setting.
    if (!cfg.Username.empty()) {
      opts.set_user_name(cfg.Username);
      if (!cfg.Password.empty()) opts.set_password(cfg.Password);
    }
    opts.set_connect_timeout(static_cast<int>(cfg.ConnectTimeout));
    opts.set_keep_alive_interval(static_cast<int>(cfg.KeepAlive));
    opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));

    client_.set_connected_handler([this](const std::string&) {
      events_.Post([this] {
        log::Infof("MQTT 已连接");
        callbacks_.RunConnect(*this);
        std::lock_guard lock(first_mu_);
        if (!first_connect_done_) {
          first_connect_done_ = true;
          first_cv_.notify_all();
        }
      });
    });
    client_.set_connection_lost_handler([this](const std::string& cause) {
      events_.Post([this, cause] {
        log::Errorf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
        callbacks_.RunLost(*this);
      });
    });
    client_.set_message_callback(
        [this](mqtt::const_message_ptr msg) { messages_.Post([this, msg] { Dispatch(msg); }); });

    try {
      opts.set_mqtt_version(static_cast<int>(cfg.ProtocolVersion));
      client_.connect(opts)->wait();
    } catch (const mqtt::exception& e) {
      return Fail(e.what());
    }
    // The library reports the connection to its handler just after completing the connect
    // request. Let that first round (its log line, the still empty observer list) finish
    // before returning, so observers registered from now on see only reconnections.
    std::unique_lock lock(first_mu_);
    first_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return first_connect_done_; });
    return Ok();
  }

  void Close() {
    if (closed_.exchange(true)) return;
    try {
      // Gives in-flight work a moment, then drops the connection; this also ends any
      // reconnect attempts.
      client_.disconnect(std::chrono::milliseconds(250))->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
      // Not connected (for example while reconnecting): nothing to close.
    }
    events_.Stop();
    messages_.Stop();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { callbacks_.Add(std::move(cb)); }

  Status Publish(const Context&, const Topic& topic, std::string_view payload) override {
    const std::string t = Join(topic, "/");
    // Every publish goes through the library's one send thread behind its one global lock. A
    // hundred connections publishing at once mostly fight over that lock; a few at a time keep
    // the send thread busy and get about 40 % more messages through.
    publishers_.acquire();
    struct Release {
      std::counting_semaphore<kPublishers>& s;
      ~Release() { s.release(); }
    } release{publishers_};
    try {
      // A message still queued when the client is closed is dropped by the library without a
      // word to its token, so a publisher stops waiting once the close's grace time is over. A
      // write that never ends for another reason fails after kWriteTimeout rather than holding
      // the connection's receive loop forever.
      auto tok = client_.publish(t, payload.data(), payload.size(), 0, false);
      for (auto waited = kWaitStep; !tok->wait_for(kWaitStep); waited += kWaitStep) {
        if (closed_.load() && !tok->wait_for(std::chrono::milliseconds(300))) {
          throw mqtt::exception(MQTTASYNC_DISCONNECTED);
        }
        if (waited >= kWriteTimeout) throw mqtt::exception(MQTTASYNC_OPERATION_INCOMPLETE);
      }
    } catch (const mqtt::exception& e) {
      if (e.get_return_code() == MQTTASYNC_DISCONNECTED && !closed_.load()) {
        return Ok();  // reconnecting: a QoS 0 message is simply not delivered
      }
      return Fail(e.what());
    }
    return Ok();
  }

  Status Consume(const Context&, const Topic& topic, int splitN, Handler handler) override {
    const std::string filter = Join(topic, "/");
    {
      std::lock_guard lock(handlers_mu_);
      handlers_[filter] = Route{splitN, std::move(handler)};
    }
    try {
      client_.subscribe(filter, 0)->wait();
    } catch (const mqtt::exception& e) {
      std::lock_guard lock(handlers_mu_);
      handlers_.erase(filter);
      return Fail(e.what());
    }
    return Ok();
  }

  Status UnSubscription(const Context&, const Topic& topic) override {
    const std::string filter = Join(topic, "/");
    try {
      client_.unsubscribe(filter)->wait();
    } catch (const mqtt::exception& e) {
      return Fail(e.what());
    }
    std::lock_guard lock(handlers_mu_);
    handlers_.erase(filter);
    return Ok();
  }

 private:
  struct Route {
    int splitN = -1;
    Handler handler;
  };

  void Dispatch(const mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    std::vector<Route> routes;
    {
      std::lock_guard lock(handlers_mu_);
      for (const auto& [filter, route] : handlers_) {
        if (FilterMatches(filter, topic)) routes.push_back(route);
      }
    }
    const std::string& payload = msg->get_payload_str();
    for (const auto& r : routes) r.handler(topic, SplitTopic(topic, "/", r.splitN), payload);
  }

  static constexpr std::ptrdiff_t kPublishers = 8;
  static constexpr auto kWriteTimeout = std::chrono::seconds(30);
  static constexpr auto kWaitStep = std::chrono::milliseconds(100);
  std::counting_semaphore<kPublishers> publishers_{kPublishers};
  CallbackList callbacks_;
  std::mutex handlers_mu_;
  std::map<std::string, Route> handlers_;  // subscription filter -> handler
  std::atomic<bool> closed_{false};
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_connect_done_ = false;
  // Connection events and messages leave the library's threads here (see SerialExecutor).
  SerialExecutor events_;
  SerialExecutor messages_;
  mqtt::async_client client_;  // last: destroyed first, so no library thread outlives the rest
};

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& cfg) {
  std::shared_ptr<MQTTClient> client;
  try {
    client = std::make_shared<MQTTClient>(cfg);
  } catch (const mqtt::exception& e) {
    return Fail(e.what());
  }
  if (auto st = client->Connect(cfg); !st) return Fail(st.error());
  return Connection{client, [client] { client->Close(); }};
}

}  // namespace tsd::mq
