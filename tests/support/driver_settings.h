// The settings file of the driver binary for tests that start it: one builder with the settings
// every such test shares, which a test changes key by key instead of keeping a copy of the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tsd::testsupport {

// Starts as: service s1 of project p1, driver d1 "TCP", the driver manager and the MQTT broker on
// 127.0.0.1 with short waits (a dial every 200 ms, health checks of 1 s, 3 tries), etcd with a 5 s
// dial timeout, log level 4. Ports and the etcd endpoint come from the test's own fixtures.
//
// Keys are dotted paths ("driverGrpc.health.retry"); values are YAML scalars as they will stand in
// the file (quote them yourself to make a number a string).
class DriverSettings {
 public:
  DriverSettings();

  DriverSettings& Etcd(const std::string& endpoint) { return Set("etcd.endpoints", endpoint); }
  DriverSettings& DriverManager(int port) { return Set("driverGrpc.port", std::to_string(port)); }
  DriverSettings& Mqtt(int port) { return Set("mq.mqtt.port", std::to_string(port)); }

  // Sets a value, making the sections on the way; a section given a value loses its keys.
  DriverSettings& Set(const std::string& key, const std::string& value);
  // Drops a key or a whole section; nothing happens when it is not there.
  DriverSettings& Remove(const std::string& key);

  // The file's text, keys in the order they were first set.
  std::string Yaml() const;

 private:
  // A key and its node. Not a std::pair: a pair of a type still being defined does not compile
  // with clang and libstdc++ (the ThreadSanitizer and fuzz builds).
  struct Child;
  struct Node {
    std::string value;  // a scalar when `children` is empty
    std::vector<Child> children;
  };
  struct Child {
    std::string first;
    Node second;
  };
  static void Emit(const Node& node, int indent, std::string& out);
  Node root_;
};

}  // namespace tsd::testsupport
