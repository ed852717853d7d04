// Settings of the message-queue transport (the "mq" section).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/gofmt.h"
#include "common/tls.h"

namespace tsd::mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 1883;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 60;       // seconds
  uint64_t ConnectTimeout = 20;  // seconds
  uint64_t ProtocolVersion = 4;
  // How the transport copes with a slow or absent broker; the defaults keep memory bounded at a
  // few tens of megabytes whatever the devices send.
  uint64_t MaxReconnectInterval = 5;                 // seconds; cap of the reconnect back-off
  uint64_t WriteTimeout = 30;                        // seconds a publisher waits for queue room
  uint64_t MaxQueuedBytes = uint64_t{8} << 20;       // handed to the library, not yet written
  uint64_t OfflineBufferBytes = uint64_t{16} << 20;  // kept while disconnected; 0 drops them
  TlsConfig Tls;

  // "tcp://host:port", "tls://host:port" with TLS on
  std::string DNS() const;
  GoValue ToGoValue() const;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 5672;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  TlsConfig Tls;

  // "amqp://user:password@host:port/vhost" ("amqps://..." with TLS on)
  std::string DNS() const;
  GoValue ToGoValue() const;
};

// SASL credentials for Kafka brokers that ask for them.
struct KafkaSasl {
  std::string Mechanism;  // PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512; empty with a user name: PLAIN
  std::string Username;
  std::string Password;

  bool Enabled() const { return !Mechanism.empty() || !Username.empty(); }
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  TlsConfig Tls;
  KafkaSasl Sasl;

  GoValue ToGoValue() const;
};

// The shortest time a stop gives the transport to deliver what it holds.
inline constexpr Duration kMinCloseTimeout = std::chrono::milliseconds(250);

struct Config {
  std::string Type = "mqtt";
  Duration Timeout = std::chrono::seconds(60);
  // How long a stop waits for the transport to deliver the messages it accepted.
  Duration CloseTimeout = std::chrono::seconds(10);
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;

  GoValue ToGoValue() const;
};

}  // namespace tsd::mq
