// The operations side of the SDK: the metrics and health listener, the readiness inputs (broker,
// driver-manager link) and what the link and the publishing path count.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/metric_families.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/link.h"
#include "sdk/metrics_server.h"
#include "sdk/points.h"
#include "sdk/readiness.h"

namespace tsd::sdk {
namespace {

using namespace std::chrono_literals;

// An upper bound rather than a pause: waits that take it end as soon as their condition holds, so
// a large value costs time only when a test is about to fail.
constexpr auto kWait = 30s;

// Calls cond every 50 ms until it holds or the timeout has passed, for state that other threads
// change. The steady clock keeps the deadline immune to wall clock changes. cond may run many
// times, so it must be harmless to repeat.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline: it catches a condition that came true during the final
  // sleep, and makes sure cond runs at least once even with a timeout of zero.
  return cond();
}

// The defaults stand for "no HTTP answer at all". No real response has status 0, so a test can
// tell a listener that is gone from one that answers with an error.
struct Answer {
  int status = 0;
  std::string body;
  std::string type;
};

// Opens a new client for each request, so no connection survives from an earlier call and a
// stopped listener cannot be reached over an old one. A transport failure comes back as a default
// Answer, leaving the caller to decide whether that is expected.
Answer Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

TEST(OpsListener, ServesMetricsHealthAndReadiness) {
  metrics::Registry registry;
  registry.Counter("t_requests_total", "Requests.", {"kind"}).With({"a"}).Inc(3);
  Readiness ready;
  // Port 0 lets the system pick a free port, which Port() then reports, so parallel runs do not
  // collide. The registry and the readiness object are passed by address and are declared before
  // the server, so they are destroyed after it.
  auto server = MetricsServer::Start({.host = "127.0.0.1", .port = 0, .registry = &registry,
                                      .readiness = &ready});
  ASSERT_TRUE(server) << server.error().Text();
  const int port = (*server)->Port();
  ASSERT_GT(port, 0);

  const Answer m = Get(port, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.type, "text/plain; version=0.0.4; charset=utf-8");
  // The whole body is compared, so the listener may not add, drop or reorder anything relative to
  // what the registry renders itself.
  EXPECT_EQ(m.body, registry.Expose());
  EXPECT_NE(m.body.find("t_requests_total{kind=\"a\"} 3\n"), std::string::npos);

  const Answer h = Get(port, "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok"})");
  EXPECT_EQ(Get(port, "/debug/pprof/").status, 404);  // nothing else is served here

  // One combination of the three readiness inputs with the exact answer it must give. The body is
  // compared as text, so the order of the reasons is fixed too: broker, streams, device server.
  struct Case {
    bool broker, link, server;
    int status;
    std::string body;
  };
  // Besides all off and all on, each input is off alone once, which ties each reason to its own
  // flag: a mix-up of two flags would show in the rows with a single reason.
  const std::vector<Case> cases = {
      {false, false, false, 503,
       R"({"ready":false,"missing":["broker not connected","driver-manager streams not open",)"
       R"("no device server listening"]})"},
      {true, false, true, 503, R"({"ready":false,"missing":["driver-manager streams not open"]})"},
      {true, true, false, 503, R"({"ready":false,"missing":["no device server listening"]})"},
      {false, true, true, 503, R"({"ready":false,"missing":["broker not connected"]})"},
      {true, true, true, 200, R"({"ready":true,"missing":[]})"},
  };
  for (const auto& c : cases) {
    // The same running server answers for each row, so the state has to be read per request and
    // not captured when the listener starts.
    ready.SetBrokerConnected(c.broker);
    ready.SetLinkStreamsOpen(c.link);
    ready.SetServerListening(c.server);
    const Answer r = Get(port, "/readyz");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // The same answer as gauges, for alerting rules.
    const std::string scraped = Get(port, "/metrics").body;
    // The leading newline ties the match to the start of a sample line, so the "# HELP" and "#
    // TYPE" lines cannot match, and the trailing one keeps a value of 1 from matching 10.
    // std::to_string turns the bool into "1" or "0".
    EXPECT_NE(scraped.find("\ntcp_driver_ready " + std::to_string(c.status == 200) + "\n"),
              std::string::npos)
        << scraped;
    EXPECT_NE(scraped.find("\ntcp_driver_broker_connected " + std::to_string(c.broker) + "\n"),
              std::string::npos)
        << scraped;
  }

  (*server)->Stop();
  // A new client finds nobody listening, so Get returns the default Answer with status 0.
  EXPECT_EQ(Get(port, "/healthz").status, 0);
}

TEST(OpsListener, APortInUseIsAnError) {
  // The first server stays alive through the second Start, which keeps the port taken. The failed
  // bind has to come back from Start itself, as no request is ever sent.
  auto first = MetricsServer::Start({.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(first);
  auto second = MetricsServer::Start({.host = "127.0.0.1", .port = (*first)->Port()});
  EXPECT_FALSE(second);
}

// The application follows its broker: not ready while the broker is away, ready again once the
// transport has reconnected.
TEST(OpsListener, ReadinessFollowsTheBroker) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  static Config cfg;  // the application keeps a reference for the life of the process
  cfg.ServiceID = "s1";
  cfg.Driver = {"d1", "TCP"};
  cfg.Log.Output = "stderr";
  cfg.MQ.Type = "mqtt";
  cfg.MQ.MQTT.Host = broker->host();
  cfg.MQ.MQTT.Port = broker->port();
  auto app = NewApp(cfg);
  ASSERT_TRUE(app) << app.error().message;

  // The other two conditions hold, so readiness turns on the broker alone.
  Readiness& ready = ProcessReadiness();
  ready.SetLinkStreamsOpen(true);
  ready.SetServerListening(true);
  auto server = MetricsServer::Start({.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server);
  const int port = (*server)->Port();
  EXPECT_EQ(Get(port, "/readyz").status, 200) << "the first connection counts as reported";

  broker->Stop();
  // The client notices the lost connection on its own time, so the status is polled. The body can
  // be checked directly afterwards, since the broker stays down until Restart.
  ASSERT_TRUE(Eventually([&] { return Get(port, "/readyz").status == 503; }));
  EXPECT_EQ(Get(port, "/readyz").body, R"({"ready":false,"missing":["broker not connected"]})");
  // Liveness does not depend on the broker: a process that is waiting to reconnect is still
  // healthy.
  EXPECT_EQ(Get(port, "/healthz").status, 200);

  // The application is not rebuilt and keeps the host and port configured above, so the broker has
  // to come back at the same address for the reconnect to succeed.
  ASSERT_TRUE(broker->Restart(&why)) << why;
  EXPECT_TRUE(Eventually([&] { return Get(port, "/readyz").status == 200; }));
  // The flags outlive this test, so they are put back for whatever runs later in the same process.
  ready.SetLinkStreamsOpen(false);
  ready.SetServerListening(false);
}

// ---- The link --------------------------------------------------------------------------------

class NullApp final : public App {
 public:
  Status FindDevice(const Context&, const std::string&, const std::string&, Json&) override {
    return Ok();
  }
  std::string GetProjectId() const override { return "p"; }
  void LogDebug(const std::string&, const std::string&, const Value&) override {}
  void LogError(const std::string&, const std::string&, const Value&) override {}
  void LogInfo(const std::string&, const std::string&, const Value&) override {}
  void LogWarn(const std::string&, const std::string&, const Value&) override {}
  Status RunLog(const Context&, const Log&) override { return Ok(); }
  // The signature promises not to return, so an unexpected call ends the process instead of
  // passing unnoticed.
  [[noreturn]] void Start(Driver&) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, Value>&) override {
    return Ok();
  }
  Status WriteEvent(const Context&, const Event&) override { return Ok(); }
  Status WritePoints(const Context&, const Point&) override { return Ok(); }
  Status WriteWarning(const Context&, const Warn&) override { return Ok(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const WarnRecovery&) override {
    return Ok();
  }
};

class NullDriver final : public Driver {
 public:
  // Empty results are enough in this class: the link test waits for a reply to each command but
  // does not look at its content.
  Result<Json> BatchRun(const Context&, App&, const BatchCommand&) override { return Json(); }
  Result<Json> Debug(const Context&, App&, const std::string&) override { return Json(); }
  Result<Json> HttpProxy(const Context&, App&, const std::string&,
                         const std::map<std::string, std::vector<std::string>>&,
                         const std::string&) override {
    return Json();
  }
  Result<Json> Run(const Context&, App&, const Command&) override { return Json(); }
  Result<std::string> Schema(const Context&, App&) override { return std::string("{}"); }
  Status Start(const Context&, App&, const std::string&) override { return Ok(); }
  Status Stop(const Context&, App&) override { return Ok(); }
  Result<Json> WriteTag(const Context&, App&, const Command&) override { return Json(); }
};

TEST(LinkMetrics, StreamsCommandsAndReconnectsAreCountedAndReadinessFollowsTheStreams) {
  testing::FakeDriverManager dm;
  auto port = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();

  Config cfg;
  cfg.ServiceID = "s1";
  cfg.Driver = {"d1", "TCP"};
  cfg.DriverGrpc.Host = "127.0.0.1";
  cfg.DriverGrpc.Port = *port;
  // The defaults are a 5 s wait, 10 s per request and 3 retries. The test sits through a full loss
  // and return of the connection, so it uses much shorter values.
  cfg.DriverGrpc.WaitTime = 200ms;
  cfg.DriverGrpc.Health.RequestTime = 1s;
  cfg.DriverGrpc.Health.Retry = 1;

  const auto& m = metrics::Families();
  // The metric families belong to the process and may already hold counts from other tests. The
  // counters are therefore read before the link starts, and only the differences are checked.
  auto received = [&](metrics::CommandKind k) { return m.CommandsReceived(k).Value(); };
  const uint64_t runs = received(metrics::CommandKind::kRun);
  const uint64_t tags = received(metrics::CommandKind::kWriteTag);
  const uint64_t batches = received(metrics::CommandKind::kBatchRun);
  const uint64_t reconnects = m.link_reconnects.Value();

  Readiness ready;
  NullApp app;
  NullDriver driver;
  {
    // The inner block ends the link's life before the last readiness check. The app, the driver
    // and the readiness object are declared outside it, so they outlive the link that uses them.
    Client link(cfg, nullptr, &ready);
    link.Start(app, driver);
    ASSERT_TRUE(dm.WaitAllStreams(kWait));
    EXPECT_TRUE(Eventually([&] { return ready.LinkStreamsOpen(); }));
    // Read without polling, so the gauge must already stand at 7 when readiness reports the
    // streams open. It is an absolute value, so no other link may be open in this process.
    EXPECT_EQ(m.link_streams_open.Value(), 7);

    // The braced list sends all four commands before the first wait, so they are under way
    // together and a reply may arrive before its WaitReply call. Having the replies also means the
    // commands were received, so the counters below need no polling.
    for (auto id : {dm.SendRun("t", "d1", "sn1", "{}"), dm.SendWriteTag("t", "d1", "sn2", "{}"),
                    dm.SendBatchRun("t", {"d1", "d2", "d3"}, "sn3", "{}"), dm.SendSchema()}) {
      ASSERT_TRUE(id) << id.error().Text();
      ASSERT_TRUE(dm.WaitReply(*id, kWait));
    }
    EXPECT_EQ(received(metrics::CommandKind::kRun) - runs, 1u);
    EXPECT_EQ(received(metrics::CommandKind::kWriteTag) - tags, 1u);
    EXPECT_EQ(received(metrics::CommandKind::kBatchRun) - batches, 3u);  // once per device

    // The driver manager goes away: not ready; back: a new connection, ready again.
    dm.Stop();
    EXPECT_TRUE(Eventually([&] { return !ready.LinkStreamsOpen(); }));
    // Restarted on the port from the first start, since that is the one the link was configured
    // with.
    ASSERT_TRUE(dm.Start("127.0.0.1", *port));
    ASSERT_TRUE(dm.WaitAllStreams(kWait));
    EXPECT_TRUE(Eventually([&] { return ready.LinkStreamsOpen(); }));
    EXPECT_GE(m.link_reconnects.Value() - reconnects, 1u);
    link.Stop();
    EXPECT_TRUE(Eventually([&] { return m.link_streams_open.Value() == 0; }));
  }
  EXPECT_FALSE(ready.LinkStreamsOpen());
}

// ---- Publishing --------------------------------------------------------------------------------

TEST(PublishMetrics, PointsArePublishedRejectedOrFailedAndPublishesTimed) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  mq::MQTTConfig mc;
  mc.Host = broker->host();
  mc.Port = broker->port();
  auto conn = mq::NewMQTTClient(mc);
  ASSERT_TRUE(conn) << conn.error().Text();

  // A transport label of its own, so that nothing else in this process counts into it.
  const metrics::TransportMetrics tm = metrics::ForTransport("publish-test");
  Publisher::Options o;
  o.project = "P";
  o.mq = conn->mq;
  o.metrics = tm;
  Publisher pub(std::move(o));

  Point good;
  good.Table = "T1";
  good.ID = "d1";
  Field f;
  f.Tag.ID = "a";
  f.Value = Value(1.5);
  good.Fields = {f};
  // Differs from the good point only in having no fields, so its rejection can have no other
  // cause.
  Point empty = good;
  empty.Fields.clear();

  ASSERT_TRUE(pub.WritePoints(Context::Background(), good));
  ASSERT_TRUE(pub.WritePoints(Context::Background(), good));
  EXPECT_FALSE(pub.WritePoints(Context::Background(), empty));
  // Closing the connection has to come after the successful writes. The same valid point now
  // passes validation and fails in the transport, which separates a failed publish from an invalid
  // point.
  conn->clean();
  EXPECT_FALSE(pub.WritePoints(Context::Background(), good));

  // The four calls split into 2 published, 1 invalid and 1 failed, so each point lands in exactly
  // one counter.
  EXPECT_EQ(tm.points_published->Value(), 2u);
  EXPECT_EQ(tm.points_invalid->Value(), 1u);
  EXPECT_EQ(tm.points_publish_failed->Value(), 1u);
  // Every message that reached the transport was timed, the failed one too; the rejected one never
  // got there.
  const auto lat = tm.publish_seconds->Read();
  EXPECT_EQ(lat.count, 3u);
  EXPECT_GT(lat.sum, 0);
  const std::string text = metrics::DefaultRegistry().Expose();
  // In the exposition the invalid count is one series of the failed-points family, told apart by
  // its reason label.
  EXPECT_NE(text.find(R"(tcp_driver_points_failed_total{transport="publish-test",reason="invalid"} 1)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tsd::sdk
