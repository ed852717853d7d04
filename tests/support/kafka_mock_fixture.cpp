/*
 * Hosts librdkafka's mock brokers inside the test process and lets a test create topics and
 * provoke broker faults. Start creates a client handle and then the mock cluster on it; the other
 * methods pass their arguments to that cluster and report whether librdkafka accepted them.
 */
#include "kafka_mock_fixture.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace tsd::testsupport {

std::unique_ptr<KafkaMockCluster> KafkaMockCluster::Start(int brokers, std::string* why) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the mock brokers; keep it quiet.
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    // rd_kafka_new takes over conf only on success, so after a failure it must be freed here.
    rd_kafka_conf_destroy(conf);
    if (why) *why = errstr;
    return nullptr;
  }
  // From here on the object owns the handle, so the early return below frees it through the
  // destructor.
  std::unique_ptr<KafkaMockCluster> c(new KafkaMockCluster());
  c->rk_ = rk;
  c->mock_ = rd_kafka_mock_cluster_new(rk, brokers);
  if (!c->mock_) {
    if (why) *why = "rd_kafka_mock_cluster_new failed";
    return nullptr;
  }
  return c;
}

KafkaMockCluster::~KafkaMockCluster() {
  // The cluster lives on the handle and has to go first.
  if (mock_) rd_kafka_mock_cluster_destroy(mock_);
  if (rk_) rd_kafka_destroy(rk_);
}

std::string KafkaMockCluster::Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mock_); }

bool KafkaMockCluster::CreateTopic(const std::string& topic, int partitions) {
  // One replica per partition, so this works even with a single broker.
  return rd_kafka_mock_topic_create(mock_, topic.c_str(), partitions, 1) ==
         RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaMockCluster::CreateTopic(const std::string& topic, int partitions, int replicas) {
  return rd_kafka_mock_topic_create(mock_, topic.c_str(), partitions, replicas) ==
         RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaMockCluster::SetBrokerUp(int broker_id) {
  return rd_kafka_mock_broker_set_up(mock_, broker_id) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaMockCluster::SetBrokerRtt(int broker_id, int ms) {
  return rd_kafka_mock_broker_set_rtt(mock_, broker_id, ms) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaMockCluster::SetLeader(const std::string& topic, int partition, int broker_id) {
  return rd_kafka_mock_partition_set_leader(mock_, topic.c_str(), partition, broker_id) ==
         RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool KafkaMockCluster::SetBrokerDown(int broker_id) {
  return rd_kafka_mock_broker_set_down(mock_, broker_id) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

}  // namespace tsd::testsupport
