// The operations pack under deploy/ against the real thing: every query of the Grafana dashboard
// answers from a running driver scraped by a real Prometheus, the alerting rules name only metrics
// that driver exposes, and the Kubernetes example's probes and ports match the settings it carries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "process.h"
#include "prometheus_fixture.h"
#include "sdk/config.h"
#include "sdk/settings.h"
#include "tsd_version.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSource = TSD_SOURCE_DIR;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool IsNameChar(char c) { return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The metric names a PromQL expression reads. Label matchers, ranges, strings and the label lists
// of by/without/on/ignoring/group_left/group_right are skipped; a name followed by "(" is a
// function or an aggregation.
std::set<std::string> MetricNames(const std::string& expr) {
  // Keywords, and the aggregations, which may stand before their "by (...)" instead of "(".
  static const std::set<std::string> kKeywords = {
      "by",   "without", "on",       "ignoring",    "group_left", "group_right", "bool",
      "and",  "or",      "unless",   "offset",      "inf",        "nan",         "sum",
      "min",  "max",     "avg",      "group",       "stddev",     "stdvar",      "count",
      "topk", "bottomk", "quantile", "count_values"};
  static const std::set<std::string> kLabelLists = {"by",       "without",    "on",
                                                    "ignoring", "group_left", "group_right"};
  std::set<std::string> names;
  size_t i = 0;
  auto skip_to = [&](char close) {
    while (i < expr.size() && expr[i] != close) {
      if (expr[i] == '"' || expr[i] == '\'') {
        const char q = expr[i++];
        while (i < expr.size() && expr[i] != q) i += expr[i] == '\\' ? 2 : 1;
      }
      ++i;
    }
    ++i;
  };
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {
      ++i;
      skip_to(c);
    } else if (c == '{') {
      ++i;
      skip_to('}');
    } else if (c == '[') {
      ++i;
      skip_to(']');
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < expr.size() && (IsNameChar(expr[i]) || expr[i] == '.')) ++i;  // 0.99, 5m, 1e3
    } else if (IsNameStart(c)) {
      const size_t start = i;
      while (i < expr.size() && IsNameChar(expr[i])) ++i;
      const std::string word = expr.substr(start, i - start);
      size_t next = i;
      while (next < expr.size() && std::isspace(static_cast<unsigned char>(expr[next]))) ++next;
      const bool call = next < expr.size() && expr[next] == '(';
      if (call && kLabelLists.count(word)) {
        i = next + 1;
        skip_to(')');
      } else if (!call && !kKeywords.count(word)) {
        names.insert(word);
      }
    } else {
      ++i;
    }
  }
  return names;
}

TEST(MetricNames, ReadsTheNamesOfAnExpression) {
  const struct {
    std::string expr;
    std::set<std::string> names;
  } cases[] = {
      {R"(up{job="x"} == 0)", {"up"}},
      {R"(histogram_quantile(0.99, sum by (le, handler) (rate(a_bucket{h=~"a|b"}[5m]))))",
       {"a_bucket"}},
      {"sum(rate(a_total[1m])) by (instance) / on(instance) group_left(version) b_info",
       {"a_total", "b_info"}},
      {R"(time() - start{x="}"} offset 5m > bool 1)", {"start"}},
      {"increase(a[15m]) > 2 and c unless d", {"a", "c", "d"}},
      {"sum by (instance) (rate(a[1m])) / max without (x) (b)", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricNames(c.expr), c.names) << c.expr;
}

// The metric names in an exposition (histograms by their series' names, _bucket and all).
std::set<std::string> ExposedNames(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t end = 0;
    while (end < line.size() && IsNameChar(line[end])) ++end;
    names.insert(line.substr(0, end));
  }
  return names;
}

// Every query of the dashboard, with Grafana's variables as they would be for the test's job.
std::vector<std::string> DashboardQueries(const nlohmann::json& dash, const std::string& job) {
  std::vector<std::string> out;
  auto add = [&](std::string q) {
    for (const auto& [var, value] : std::map<std::string, std::string>{
             {"$__rate_interval", "1m"}, {"$instance", ".*"}, {"$job", job}}) {
      for (size_t at; (at = q.find(var)) != std::string::npos;) q.replace(at, var.size(), value);
    }
    out.push_back(q);
  };
  for (const auto& panel : dash.at("panels")) {
    for (const auto& t : panel.value("targets", nlohmann::json::array())) add(t.at("expr"));
  }
  // Template variables: label_values(<selector>, label) reads the selector's series.
  for (const auto& v : dash.at("templating").at("list")) {
    if (v.value("type", "") != "query") continue;
    std::string q = v.at("query").at("query");
    const auto open = q.find('('), comma = q.rfind(',');
    EXPECT_TRUE(q.starts_with("label_values(") && comma != std::string::npos) << q;
    add(q.substr(open + 1, comma - open - 1));
  }
  return out;
}

TEST(DeployPack, DashboardAndAlertsUseWhatARunningDriverExposes) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  FakeDriverManager dm;
  auto dm_port = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dm_port) << dm_port.error().Text();

  const int metrics_port = FreePort();
  TempDir dir;
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*dm_port)
                               .Remove("driverGrpc.health")
                               .Remove("log")
                               .Mqtt(broker->port())
                               .Set("metrics.enable", "true")
                               .Set("metrics.host", "127.0.0.1")
                               .Set("metrics.port", std::to_string(metrics_port))
                               .Yaml());
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()},
                 {{"CONFIG_PORT", std::to_string(FreePort())}});
  ASSERT_TRUE(
      driver.WaitForOutput("metrics启动: 地址=127.0.0.1:" + std::to_string(metrics_port), 60s))
      << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(dm.WaitAllStreams(60s)) << driver.Stdout();

  httplib::Client http("127.0.0.1", metrics_port);
  auto scrape = http.Get("/metrics");
  ASSERT_TRUE(scrape && scrape->status == 200);
  const std::set<std::string> exposed = ExposedNames(scrape->body);
  // up comes from Prometheus itself, time() is a function: the rest must be the driver's.
  auto unknown = [&](const std::string& expr) {
    std::vector<std::string> missing;
    for (const auto& name : MetricNames(expr)) {
      if (name != "up" && !exposed.count(name)) missing.push_back(name);
    }
    return missing;
  };

  // The alerting rules.
  const YAML::Node rules = YAML::LoadFile(kSource + "/deploy/prometheus/alerts.yml");
  int alert_count = 0;
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) {
      const std::string expr = rule["expr"].as<std::string>();
      ++alert_count;
      EXPECT_EQ(unknown(expr), std::vector<std::string>{}) << rule["alert"].as<std::string>();
    }
  }
  EXPECT_GT(alert_count, 0);

  // The dashboard: every query parses, names only exposed metrics and answers with data once
  // Prometheus has scraped the driver a few times.
  const auto dash =
      nlohmann::json::parse(ReadText(kSource + "/deploy/grafana/tcp-server-driver.json"));
  const std::vector<std::string> queries = DashboardQueries(dash, "driver");
  ASSERT_FALSE(queries.empty());
  for (const auto& q : queries) EXPECT_EQ(unknown(q), std::vector<std::string>{}) << q;

  auto prom =
      testsupport::PrometheusServer::Start({"127.0.0.1:" + std::to_string(metrics_port)}, &why);
  ASSERT_TRUE(prom) << why;
  // Rates need two scrapes inside their window; give it a few more.
  ASSERT_GE(prom->WaitForValue(
                    "count_over_time(up[1m])", [](double v) { return v >= 5; }, 60s)
                .value_or(0),
            5)
      << prom->LogTail();
  for (const auto& q : queries) {
    auto data = prom->Query(q, &why);
    ASSERT_TRUE(data) << q << ": " << why;
    EXPECT_FALSE(data->at("result").empty()) << "no series for " << q;
  }
}

// The settings the example's ConfigMap carries, read the way the driver reads them.
TEST(DeployPack, KubernetesExampleMatchesItsSettings) {
  const std::vector<YAML::Node> docs =
      YAML::LoadAllFromFile(kSource + "/deploy/kubernetes/tcp-server-driver.yaml");
  std::map<std::string, YAML::Node> by_kind;
  std::map<std::string, YAML::Node> services;
  for (const auto& d : docs) {
    const std::string kind = d["kind"].as<std::string>();
    if (kind == "Service") {
      services[d["metadata"]["name"].as<std::string>()] = d;
    } else {
      by_kind[kind] = d;
    }
  }
  ASSERT_TRUE(by_kind.count("ConfigMap") && by_kind.count("Deployment") && by_kind.count("Secret"));

  // The container's environment: the Secret's entries (envFrom).
  std::map<std::string, std::string> env;
  for (const auto& kv : by_kind["Secret"]["stringData"]) {
    env[kv.first.as<std::string>()] = kv.second.as<std::string>();
  }
  sdk::Settings settings;
  sdk::SetDefaults(settings);
  settings.SetEnvLookup([&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(
      settings.ReadConfigText(by_kind["ConfigMap"]["data"]["config.yaml"].as<std::string>()));
  sdk::Config cfg;
  const auto filled = sdk::FillConfig(settings, cfg);
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_TRUE(cfg.Metrics.Enable) << "the probes need the metrics listener";
  EXPECT_EQ(cfg.Metrics.Host, "") << "the kubelet probes from outside the pod";
  EXPECT_FALSE(cfg.ServiceID.empty());
  const int device_port = settings.Get("server.port").get<int>();

  const YAML::Node pod = by_kind["Deployment"]["spec"]["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u);
  const YAML::Node c = pod["containers"][0];
  std::map<std::string, int> ports;
  for (const auto& p : c["ports"])
    ports[p["name"].as<std::string>()] = p["containerPort"].as<int>();
  EXPECT_EQ(ports["metrics"], cfg.Metrics.Port);
  EXPECT_EQ(ports["devices"], device_port);
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/healthz");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/readyz");
  EXPECT_EQ(c["livenessProbe"]["httpGet"]["port"].as<std::string>(), "metrics");
  EXPECT_EQ(c["readinessProbe"]["httpGet"]["port"].as<std::string>(), "metrics");
  // The settings directory the program is given is where the ConfigMap is mounted.
  ASSERT_EQ(c["args"].size(), 2u);
  EXPECT_EQ(c["args"][0].as<std::string>(), "-config");
  ASSERT_EQ(c["volumeMounts"].size(), 1u);
  EXPECT_EQ(c["volumeMounts"][0]["mountPath"].as<std::string>() + "/",
            c["args"][1].as<std::string>());
  EXPECT_TRUE(c["image"].as<std::string>().ends_with(":" + std::string(kVersionText).substr(1)))
      << "the example's image tag is not this version";
  // Each secret comes from the Secret and reaches the setting it is meant for: the environment
  // overrides only keys the file names.
  EXPECT_EQ(cfg.MQ.MQTT.Password, env["MQ.MQTT.PASSWORD"]);
  EXPECT_NE(cfg.MQ.MQTT.Password, "");
  for (const auto& key : {"mq.mqtt.password", "etcd.password", "grpcClient.sk"}) {
    std::string name = key;
    for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(env.count(name)) << name << " is not in the Secret";
    env[name] = "from-the-secret";
    EXPECT_EQ(settings.Get(key), "from-the-secret") << key << " does not take " << name;
  }

  ASSERT_TRUE(services.count("tcp-server-driver") && services.count("tcp-server-driver-metrics"));
  EXPECT_EQ(services["tcp-server-driver"]["spec"]["ports"][0]["targetPort"].as<std::string>(),
            "devices");
  EXPECT_EQ(
      services["tcp-server-driver-metrics"]["spec"]["ports"][0]["targetPort"].as<std::string>(),
      "metrics");
}

// The README's replay examples, as a newcomer pastes them at the top of the checkout: every one
// names files that ship and runs clean.
TEST(Readme, ReplayExamplesRunAsWritten) {
  const std::string readme = ReadText(kSource + "/README.md");
  const auto section = readme.find("### Replaying recorded device bytes");
  ASSERT_NE(section, std::string::npos);
  const auto block = readme.find("```sh\n", section);
  ASSERT_NE(block, std::string::npos);
  const auto end = readme.find("```", block + 6);
  std::istringstream lines(readme.substr(block + 6, end - block - 6));
  std::vector<std::string> commands;
  std::string command;
  for (std::string line; std::getline(lines, line);) {
    command += line;
    if (!command.empty() && command.back() == '\\') {
      command.pop_back();
      continue;
    }
    if (!command.empty()) commands.push_back(command);
    command.clear();
  }
  ASSERT_GE(commands.size(), 4u);
  for (std::string c : commands) {
    ASSERT_TRUE(c.starts_with("build/tcp-server-driver replay ")) << c;
    c.replace(0, std::string("build/tcp-server-driver").size(), TSD_DRIVER_BINARY);
    Process p("/bin/sh", {"-c", c}, {}, kSource);
    const auto status = p.Wait(60s);
    ASSERT_TRUE(status.has_value()) << c;
    EXPECT_EQ(*status, 0) << c << "\n" << p.Stderr();
    // A recording of the demo's devices gives their points.
    if (c.find(".hex") != std::string::npos || c.find(".bin") != std::string::npos) {
      EXPECT_NE(p.Stdout().find(R"("type":"point")"), std::string::npos) << c << "\n" << p.Stdout();
    }
  }
}

}  // namespace
}  // namespace tsd::testing
