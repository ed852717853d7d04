// Pieces of the Kafka transport that are visible for testing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mq/config.h"

namespace tsd::mq::kafka {

// Whether `topic` belongs to the subscription `sub` written with MQTT wildcards: "+" one
// non-empty level, "#" anything. The rest of the subscription is taken as a regular expression
// fragment (so "." matches any character), and a pattern that does not compile matches nothing.
bool mqttMatch(std::string_view sub, std::string_view topic);

// A Kafka protocol version in dotted form: "0.10.2.0" (four parts for 0.x) or "2.1.0".
// "invalid version `…`" otherwise.
Result<std::string> ParseKafkaVersion(std::string_view text);

// The partition a message key goes to under a balancer setting, for a topic of `partitions`
// partitions. `round_robin` is the caller's counter, used only by "Murmur2Balancer".
int32_t ChoosePartition(std::string_view balancer, std::string_view key, int32_t partitions,
                        uint64_t round_robin);

// The client configuration librdkafka receives for these settings, every property with its value
// as the library reports it back (passwords included: for tests and diagnosis only, never for a
// log). Errors are the transport's start errors ("kafka地址为空", an unknown SASL mechanism, ...).
Result<std::map<std::string, std::string>> ClientProperties(const KafkaConfig& cfg);

}  // namespace tsd::mq::kafka
