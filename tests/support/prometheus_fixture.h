// A Prometheus server from the Debian package on a free loopback port, with a temporary
// configuration and data directory, scraping the given targets every second; stopped (by process
// id) when the object goes. Tests read what it scraped through its HTTP API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_process.h"

namespace tsd::testsupport {

class PrometheusServer {
 public:
  // Starts Prometheus with one job, "driver", that scrapes "/metrics" of every target
  // ("127.0.0.1:port") every second, and waits until it is ready; nullptr (with `why`) when not.
  static std::unique_ptr<PrometheusServer> Start(const std::vector<std::string>& targets,
                                                 std::string* why = nullptr);
  ~PrometheusServer();

  int port() const { return port_; }

  // An instant query through /api/v1/query: the "data" member of a successful answer, or nothing
  // (with `why`).
  std::optional<nlohmann::json> Query(const std::string& expr, std::string* why = nullptr) const;
  // Repeats `expr` until its first sample's value satisfies `accept` or `timeout` ends; the last
  // value seen, if any.
  std::optional<double> WaitForValue(const std::string& expr,
                                     const std::function<bool(double)>& accept,
                                     std::chrono::milliseconds timeout) const;
  // The end of the server's log, for failure messages.
  std::string LogTail() const;

 private:
  PrometheusServer() : dir_("tsd-prometheus-") {}

  TempDir dir_;
  int port_ = -1;
  ChildProcess process_;
};

}  // namespace tsd::testsupport
