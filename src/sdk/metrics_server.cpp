#include "sdk/metrics_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <httplib.h>

#include "common/metric_families.h"
#include "log/log.h"

namespace tsd::sdk {

struct MetricsServer::Impl {
  httplib::Server svr;
  std::thread thread;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Stop() {
  if (!impl_) return;
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const Options& opts) {
  if (opts.port < 0 || opts.port > 65535) return Fail(fmt::format("invalid port {}", opts.port));
  metrics::Registry* registry = opts.registry ? opts.registry : &metrics::DefaultRegistry();
  const Readiness* readiness = opts.readiness ? opts.readiness : &ProcessReadiness();

  auto impl = std::make_unique<Impl>();
  auto& svr = impl->svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(2); };
  svr.set_keep_alive_max_count(1);
  // The library's default also sets SO_REUSEPORT, which lets a second process bind the same port
  // without an error and then answer half of the scrapes. Address reuse alone only allows a quick
  // restart.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Readiness is also exposed as gauges, read at each scrape, so that alerting rules see what a
  // probe of /readyz sees.
  auto gauge = [registry](const metrics::Def& d) -> metrics::Gauge& {
    return registry->Gauge(std::string(d.name), std::string(d.help)).With();
  };
  metrics::Gauge* ready = &gauge(metrics::kReady);
  metrics::Gauge* broker = &gauge(metrics::kBrokerConnected);
  svr.Get("/metrics",
          [registry, readiness, ready, broker](const httplib::Request&, httplib::Response& res) {
            ready->Set(readiness->Ready() ? 1 : 0);
            broker->Set(readiness->BrokerConnected() ? 1 : 0);
            res.set_content(registry->Expose(), std::string(metrics::kContentType));
          });
  svr.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  svr.Get("/readyz", [readiness](const httplib::Request&, httplib::Response& res) {
    res.status = readiness->Ready() ? 200 : 503;
    res.set_content(readiness->Json(), "application/json");
  });

  const std::string host = opts.host.empty() ? "0.0.0.0" : opts.host;
  int port = opts.port;
  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port < 0) return Fail(fmt::format("bind: {}", std::strerror(errno)));
  } else if (!svr.bind_to_port(host, port)) {
    return Fail(fmt::format("bind: {}", std::strerror(errno)));
  }
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([&svr, loop_ended] {
    svr.listen_after_bind();
    loop_ended->store(true);
  });
  // The library's stop() does nothing until the accept loop has marked itself running, so a stop
  // that came first would leave the loop, and the join after it, waiting for ever.
  while (!svr.is_running() && !loop_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl), port));
}

void StartMetrics(const std::string& host, int64_t port) {
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const auto logger = log::WithContext(Context::Background());
  logger.Infof("metrics启动: 地址={}", address);
  if (port < 0 || port > 65535) {
    logger.Errorf("metrics启动: 地址={}. invalid port {}", address, port);
    return;
  }
  auto server = MetricsServer::Start({.host = host, .port = int(port)});
  if (!server) {
    logger.Errorf("metrics启动: 地址={}. {}", address, server.error());
    return;
  }
  // Serves for the rest of the process; never stopped, so never destroyed.
  (void)server->release();
}

}  // namespace tsd::sdk
