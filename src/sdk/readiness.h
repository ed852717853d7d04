// Whether the driver can do its work now, for the /readyz endpoint of container orchestrators.
//
// Three conditions, each reported by the part that knows it: the broker connection (the
// application, through the transport's connection callbacks), the driver-manager link's streams
// (the link) and a listening device server (the driver, when a start has it listening and when it
// stops). The setters are cheap and may be called from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tsd::sdk {

class Readiness {
 public:
  void SetBrokerConnected(bool v) { broker_.store(v, std::memory_order_relaxed); }
  void SetLinkStreamsOpen(bool v) { link_.store(v, std::memory_order_relaxed); }
  void SetServerListening(bool v) { server_.store(v, std::memory_order_relaxed); }

  bool BrokerConnected() const { return broker_.load(std::memory_order_relaxed); }
  bool LinkStreamsOpen() const { return link_.load(std::memory_order_relaxed); }
  bool ServerListening() const { return server_.load(std::memory_order_relaxed); }

  // What is missing, in a fixed order; empty when ready.
  std::vector<std::string> Missing() const;
  bool Ready() const { return Missing().empty(); }
  // {"ready":true|false,"missing":[...]}
  std::string Json() const;

 private:
  std::atomic<bool> broker_{false};
  std::atomic<bool> link_{false};
  std::atomic<bool> server_{false};
};

// The readiness of the process: what the application, the link and the driver report to and what
// the metrics listener answers from.
Readiness& ProcessReadiness();

}  // namespace tsd::sdk
