/*
 * Starts a Prometheus server on a generated configuration and reads back over HTTP what it
 * scraped. Start writes the target list into the temporary directory, launches the process and
 * returns the object once the readiness endpoint answers 200. After that, single queries go
 * through Query, and WaitForValue repeats them until a value suits the caller or time runs out.
 */
#include "prometheus_fixture.h"

#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace tsd::testsupport {

namespace {
constexpr const char* kBinary = "/usr/bin/prometheus";
}

std::unique_ptr<PrometheusServer> PrometheusServer::Start(const std::vector<std::string>& targets,
                                                          std::string* why) {
  std::unique_ptr<PrometheusServer> p(new PrometheusServer());
  if (p->dir_.path().empty()) {
    if (why) *why = "cannot create a temporary directory";
    return nullptr;
  }
  std::string list;
  // Builds a quoted, comma-separated YAML list: a:1 and b:2 become "a:1", "b:2", and no targets
  // leave an empty list.
  for (const auto& t : targets) list += (list.empty() ? "\"" : ", \"") + t + "\"";
  // Prometheus rejects a scrape timeout longer than the scrape interval, so raise the two
  // together.
  p->dir_.Write("prometheus.yml",
                "global:\n"
                "  scrape_interval: 1s\n"
                "  scrape_timeout: 1s\n"
                "  evaluation_interval: 1s\n"
                "scrape_configs:\n"
                "  - job_name: driver\n"
                "    static_configs:\n"
                "      - targets: [" + list + "]\n");
  p->port_ = FreeLoopbackPort();
  const std::string log = p->dir_.path() + "/prometheus.log";
  if (!p->process_.Start({kBinary, "--config.file=" + p->dir_.path() + "/prometheus.yml",
                          "--storage.tsdb.path=" + p->dir_.path() + "/data",
                          "--web.listen-address=127.0.0.1:" + std::to_string(p->port_),
                          "--log.level=warn"},
                         {}, log)) {
    if (why) *why = "cannot start prometheus";
    return nullptr;
  }
  // Ready once the storage is open and the first configuration loaded.
  for (int i = 0; i < 600; ++i) {
    // An open port is not enough, as the server answers 503 while it is still loading. The pauses
    // add up to 60 s (600 times 100 ms), and a process that exits ends the wait early.
    if (PortAccepts(p->port_)) {
      httplib::Client c("127.0.0.1", p->port_);
      c.set_connection_timeout(2);
      if (auto r = c.Get("/-/ready"); r && r->status == 200) return p;
    }
    if (!p->process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (why) *why = "prometheus did not become ready: " + TailOfFile(log);
  p->process_.Stop();
  return nullptr;
}

PrometheusServer::~PrometheusServer() { process_.Stop(); }

std::optional<nlohmann::json> PrometheusServer::Query(const std::string& expr,
                                                      std::string* why) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  auto r = c.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
  if (!r) {
    if (why) *why = "no answer from prometheus";
    return std::nullopt;
  }
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  // With exceptions turned off, parse returns a discarded value for malformed text. That has to be
  // tested first, because value() throws on it.
  if (doc.is_discarded() || doc.value("status", "") != "success") {
    if (why) *why = "query failed: " + r->body;
    return std::nullopt;
  }
  return doc["data"];
}

// The result may be a value that accept turned down, so callers must check it themselves; it is
// empty only if no sample was seen. The deadline is tested after the query, so even a zero timeout
// asks once.
std::optional<double> PrometheusServer::WaitForValue(const std::string& expr,
                                                     const std::function<bool(double)>& accept,
                                                     std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<double> last;
  while (true) {
    if (auto data = Query(expr)) {
      const auto& result = (*data)["result"];
      // A vector sample is [time, "value"].
      if (result.is_array() && !result.empty() && result[0].contains("value")) {
        // Prometheus sends the number as text: [1700000000, "3"] gives 3.0. strtod also reads the
        // NaN and +Inf it may send.
        last = std::strtod(result[0]["value"][1].get<std::string>().c_str(), nullptr);
        if (accept(*last)) return last;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string PrometheusServer::LogTail() const { return TailOfFile(dir_.path() + "/prometheus.log"); }

}  // namespace tsd::testsupport
