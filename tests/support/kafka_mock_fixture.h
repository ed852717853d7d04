// An in-process Kafka cluster from librdkafka's mock brokers (real TCP listeners on loopback).
#pragma once

#include <memory>
#include <string>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace tsd::testsupport {

class KafkaMockCluster {
 public:
  static std::unique_ptr<KafkaMockCluster> Start(int brokers = 1, std::string* why = nullptr);
  ~KafkaMockCluster();

  // "host:port,host:port" of the mock brokers.
  std::string Bootstraps() const;
  bool CreateTopic(const std::string& topic, int partitions);
  // Takes a mock broker (ids start at 1) off the network: its connections drop.
  bool SetBrokerDown(int broker_id);
  // Puts a mock broker back on the network.
  bool SetBrokerUp(int broker_id);
  // Delays every answer of a mock broker by `ms` (a slow or hung broker).
  bool SetBrokerRtt(int broker_id, int ms);
  // Creates a topic whose partitions have `replicas` replicas (at most the number of brokers).
  bool CreateTopic(const std::string& topic, int partitions, int replicas);
  // Moves the leadership of a partition to another broker (a fail-over).
  bool SetLeader(const std::string& topic, int partition, int broker_id);

 private:
  KafkaMockCluster() = default;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* mock_ = nullptr;
};

}  // namespace tsd::testsupport
