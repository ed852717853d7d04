#include "mq/mq.h"

#include "common/strings.h"

namespace tsd::mq {

const ContextKey exchangeKey{"exchange"};
const ContextKey queueKey{"queue"};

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
