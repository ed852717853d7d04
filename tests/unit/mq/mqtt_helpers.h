// Small pieces the MQTT transport tests share: settings for a local broker and a connection
// observer that counts what it hears.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "mq/mq.h"

namespace tsd::mq {

// A client of the broker on 127.0.0.1:port that gives up on a dial quickly and retries every
// second.
inline MQTTConfig LocalMqtt(int port) {
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.ConnectTimeout = 5;
  cfg.MaxReconnectInterval = 1;
  return cfg;
}

// Counts the transport's connection events.
class EventCounter final : public mq::Callback {
 public:
  Status Connect(MQ&) override {
    ++connects;
    return Ok();
  }
  Status Lost(MQ&) override {
    ++losses;
    return Ok();
  }
  // Waits up to ten seconds for the first loss.
  bool WaitLost() {
    for (int i = 0; i < 200 && losses == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return losses > 0;
  }
  std::atomic<int> connects{0};
  std::atomic<int> losses{0};
};

}  // namespace tsd::mq
