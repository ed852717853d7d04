// The operations listener: Prometheus metrics and the health endpoints, on an address of its own.
//
//   GET /metrics  the exposition of a metrics registry (text format 0.0.4)
//   GET /healthz  200 {"status":"ok"} while the process serves requests at all
//   GET /readyz   200 when ready, 503 otherwise; the body says what is missing
//
// Two request threads: a scrape and an orchestrator's probe never wait for each other. Each
// connection carries one request, so a client that keeps its connection open holds no thread.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/metrics.h"
#include "sdk/readiness.h"

namespace tsd::sdk {

class MetricsServer {
 public:
  struct Options {
    std::string host;  // empty: every interface
    int port = 0;      // 0: any free port
    metrics::Registry* registry = nullptr;  // absent: metrics::DefaultRegistry()
    const Readiness* readiness = nullptr;   // absent: ProcessReadiness()
  };

  // Binds and starts serving in the background; the error says why it cannot listen.
  static Result<std::unique_ptr<MetricsServer>> Start(const Options& opts);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port it listens on (the chosen one when asked for any).
  int Port() const { return port_; }
  // Stops listening and waits for the serving thread.
  void Stop();

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

// The process's listener from the metrics settings: logs "metrics启动: 地址=..." and serves until the
// process ends; a listener that cannot listen is logged and the process goes on without it.
void StartMetrics(const std::string& host, int64_t port);

}  // namespace tsd::sdk
