#include "mq/config.h"

#include <fmt/format.h>

namespace tsd::mq {

std::string MQTTConfig::DNS() const {
  return fmt::format("{}://{}:{}", Tls.Enable ? "tls" : "tcp", Host, Port);
}

std::string RabbitMQConfig::DNS() const {
  return fmt::format("{}://{}:{}@{}:{}/{}", Tls.Enable ? "amqps" : "amqp", Username, Password, Host,
                     Port, VHost);
}

// Passwords are masked: these records are only printed into logs.
GoValue MQTTConfig::ToGoValue() const {
  return GoStruct({{"Host", Host},
                   {"Port", Port},
                   {"Username", Username},
                   {"Password", MaskSecret(Password)},
                   {"KeepAlive", KeepAlive},
                   {"ConnectTimeout", ConnectTimeout},
                   {"ProtocolVersion", ProtocolVersion},
                   {"MaxReconnectInterval", MaxReconnectInterval},
                   {"WriteTimeout", WriteTimeout},
                   {"MaxQueuedBytes", MaxQueuedBytes},
                   {"OfflineBufferBytes", OfflineBufferBytes},
                   {"Tls", Tls.ToGoValue()}});
}

GoValue RabbitMQConfig::ToGoValue() const {
  return GoStruct({{"Host", Host},
                   {"Port", Port},
                   {"Username", Username},
                   {"Password", MaskSecret(Password)},
                   {"VHost", VHost},
                   {"Exchange", Exchange},
                   {"Queue", Queue},
                   {"Tls", Tls.ToGoValue()}});
}

GoValue KafkaConfig::ToGoValue() const {
  GoValue::List brokers(Brokers.begin(), Brokers.end());
  return GoStruct({{"Brokers", std::move(brokers)},
                   {"Version", Version},
                   {"GroupID", GroupID},
                   {"ClientID", ClientID},
                   {"MaxOpenRequests", MaxOpenRequests},
                   {"Balancer", Balancer},
                   {"Partition", Partition ? GoValue(*Partition) : GoValue()},
                   {"AutoCommit", AutoCommit ? GoValue(*AutoCommit) : GoValue()},
                   {"Tls", Tls.ToGoValue()},
                   {"Sasl", GoStruct({{"Mechanism", Sasl.Mechanism},
                                      {"Username", Sasl.Username},
                                      {"Password", MaskSecret(Sasl.Password)}})}});
}

GoValue Config::ToGoValue() const {
  return GoStruct({{"Type", Type},
                   {"Timeout", Timeout},
                   {"CloseTimeout", CloseTimeout},
                   {"MQTT", MQTT.ToGoValue()},
                   {"Rabbit", Rabbit.ToGoValue()},
                   {"Kafka", Kafka.ToGoValue()}});
}

}  // namespace tsd::mq
