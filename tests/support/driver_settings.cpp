/*
 * Keeps the settings as a tree and prints it as YAML. Set splits a dotted key and walks down from
 * the root, creating missing nodes; Remove takes the same walk without creating any; Yaml has Emit
 * print the tree recursively, two spaces deeper per level. Children sit in vectors, which keeps
 * the order of insertion at the price of a linear search.
 */
#include "driver_settings.h"

#include <algorithm>
#include <sstream>

namespace tsd::testsupport {

namespace {

// "driverGrpc.health.retry" gives three parts. An empty key gives none, so Set would then clear
// the whole tree, while Remove does nothing.
std::vector<std::string> Path(const std::string& key) {
  std::vector<std::string> parts;
  std::istringstream in(key);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  return parts;
}

}  // namespace

DriverSettings::DriverSettings() {
  Set("etcd.dialTimeout", "5s");
  Set("serviceId", "s1");
  Set("project", "p1");
  Set("driver.id", "d1");
  Set("driver.name", "TCP");
  Set("driverGrpc.host", "127.0.0.1");
  Set("driverGrpc.waitTime", "200ms");
  Set("driverGrpc.health.requestTime", "1s");
  Set("driverGrpc.health.retry", "3");
  Set("log.level", "4");
  Set("mq.type", "mqtt");
  Set("mq.mqtt.host", "127.0.0.1");
}

DriverSettings& DriverSettings::Set(const std::string& key, const std::string& value) {
  Node* node = &root_;
  for (const std::string& part : Path(key)) {
    auto& kids = node->children;
    auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& kv) { return kv.first == part; });
    if (it == kids.end()) {
      kids.emplace_back(part, Node{});
      // emplace_back may have moved the vector's storage, so the iterator is taken afresh.
      it = std::prev(kids.end());
    }
    node = &it->second;
  }
  node->children.clear();
  node->value = value;
  return *this;
}

DriverSettings& DriverSettings::Remove(const std::string& key) {
  const auto parts = Path(key);
  Node* node = &root_;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto& kids = node->children;
    auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& kv) { return kv.first == parts[i]; });
    if (it == kids.end()) break;
    if (i + 1 == parts.size()) {
      kids.erase(it);
      break;
    }
    node = &it->second;
  }
  return *this;
}

void DriverSettings::Emit(const Node& node, int indent, std::string& out) {
  for (const auto& [key, child] : node.children) {
    out.append(indent, ' ').append(key).append(":");
    // A section whose last key was removed has no children either, so it prints as a scalar on one
    // line.
    if (child.children.empty()) {
      out.append(" ").append(child.value).append("\n");
    } else {
      out.append("\n");
      Emit(child, indent + 2, out);
    }
  }
}

std::string DriverSettings::Yaml() const {
  std::string out;
  Emit(root_, 0, out);
  return out;
}

}  // namespace tsd::testsupport
