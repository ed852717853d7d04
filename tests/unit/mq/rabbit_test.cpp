// The RabbitMQ transport against a real RabbitMQ node (one node for the whole suite: it takes
// tens of seconds to boot).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "capture.h"

#include "mq/mq.h"
#include "rabbitmq_fixture.h"
#include "test_inbox.h"
#include "tls_certs.h"

namespace tsd::mq {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

class RabbitTest : public ::testing::Test {
 protected:
  // One node for the suite, with an amqps listener beside the plain one (its certificate from a
  // test authority made here).
  static void SetUpTestSuite() {
    ca_ = testsupport::TestCa::Create("rabbitmq CA", &why_).release();
    auto server =
        ca_ ? ca_->Server("rabbitmq", {"DNS:localhost", "IP:127.0.0.1"}, &why_) : std::nullopt;
    if (!server) return;
    const testsupport::RabbitMQBroker::TlsListener tls{server->cert, server->key, ca_->cert()};
    broker_ = testsupport::RabbitMQBroker::Start(&why_, &tls).release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!broker_) GTEST_SKIP() << "RabbitMQ could not be started here: " << why_;
  }

  static RabbitMQConfig Config() {
    RabbitMQConfig cfg;
    cfg.Host = broker_->host();
    cfg.Port = broker_->port();
    cfg.Username = broker_->user();
    cfg.Password = broker_->password();
    return cfg;
  }

  static Connection Connect(const RabbitMQConfig& cfg = Config()) {
    auto conn = NewRabbitClient(cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection{};
  }

  static Context With(std::string exchange, std::string queue = "") {
    Context ctx = Context::Background().WithValue(exchangeKey, std::move(exchange));
    if (!queue.empty()) ctx = ctx.WithValue(queueKey, std::move(queue));
    return ctx;
  }

  static testsupport::RabbitMQBroker* broker_;
  static std::string why_;
  static inline testsupport::TestCa* ca_ = nullptr;
};

testsupport::RabbitMQBroker* RabbitTest::broker_ = nullptr;
std::string RabbitTest::why_;

TEST_F(RabbitTest, PublishToTopicExchangeConsumedThroughBoundQueue) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex1", "q1"), {"data", "P", "#"}, 2, inbox.handler()));
  ASSERT_TRUE(c.mq->Publish(With("ex1"), {"logs", "P"}, "not bound"));
  ASSERT_TRUE(c.mq->Publish(With("ex1"), {"data", "P", "T", "D"}, "point"));
  ASSERT_TRUE(inbox.WaitFor("point"));
  const Received r = inbox.Get("point");
  EXPECT_EQ(r.topic, "data.P.T.D");
  EXPECT_THAT(r.params, ElementsAre("data", "P.T.D"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(inbox.Has("not bound"));

  // UnSubscription reaches the consumer's own channel: nothing more is delivered.
  ASSERT_TRUE(c.mq->UnSubscription(Context::Background(), {"data", "P", "#"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.mq->Publish(With("ex1"), {"data", "P", "T", "D"}, "after cancel"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(inbox.Has("after cancel"));
  c.clean();
}

TEST_F(RabbitTest, ExchangeAndQueueComeFromTheContextOrTheSetting) {
  Connection plain = Connect();
  ASSERT_TRUE(plain.mq);
  const Context none = Context::Background();
  EXPECT_EQ(plain.mq->Publish(none, {"data"}, "x").error().Text(), "context exchange not found");
  EXPECT_EQ(plain.mq->Consume(With("ex2"), {"data"}, -1, nullptr).error().Text(),
            "context queue not found");
  EXPECT_EQ(plain.mq->Consume(none.WithValue(queueKey, std::string("q")), {"data"}, -1, nullptr)
                .error()
                .Text(),
            "context exchange not found");
  // A value of another type is no exchange either.
  EXPECT_EQ(plain.mq->Publish(none.WithValue(exchangeKey, 5), {"data"}, "x").error().Text(),
            "context exchange not found");

  // With the setting, the driver's own publishes (no exchange in their context) are delivered.
  RabbitMQConfig cfg = Config();
  cfg.Exchange = "ex2";
  Connection fallback = Connect(cfg);
  ASSERT_TRUE(fallback.mq);
  Inbox inbox;
  ASSERT_TRUE(plain.mq->Consume(With("ex2", "q2"), {"data", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(fallback.mq->Publish(none, {"data", "P", "T", "D"}, "via setting"));
  EXPECT_TRUE(inbox.WaitFor("via setting"));
  // An exchange in the context still wins.
  ASSERT_TRUE(fallback.mq->Publish(With("other"), {"data", "P", "T", "D"}, "elsewhere"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(inbox.Has("elsewhere"));
  fallback.clean();
  plain.clean();
}

// Thousands of publishes on one connection: a channel per publish would pass the broker's
// channel limit (2047) long before the end.
TEST_F(RabbitTest, PublishingChannelsAreReused) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex3", "q3"), {"n", "#"}, -1, inbox.handler()));
  for (int i = 0; i < 3000; ++i) {
    auto st = c.mq->Publish(With("ex3"), {"n", std::to_string(i)}, std::to_string(i));
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().Text();
  }
  EXPECT_TRUE(inbox.WaitFor("2999", std::chrono::seconds(30)));
  c.clean();
}

// Publishing to an exchange that does not exist makes the broker close the channel; the next
// publish must not be lost on that closed channel.
TEST_F(RabbitTest, ChannelClosedByTheBrokerIsReplaced) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex4", "q4"), {"#"}, -1, inbox.handler()));
  ASSERT_TRUE(c.mq->Publish(With("no-such-exchange"), {"x"}, "lost"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(c.mq->Publish(With("ex4"), {"x"}, "delivered"));
  EXPECT_TRUE(inbox.WaitFor("delivered"));
  c.clean();
}

TEST_F(RabbitTest, DialFailures) {
  RabbitMQConfig cfg = Config();
  cfg.Password = "wrong";
  auto bad_login = NewRabbitClient(cfg);
  ASSERT_FALSE(bad_login.has_value());
  EXPECT_THAT(bad_login.error().Text(), StartsWith("创建AMQP客户端错误: "));
  cfg = Config();
  cfg.Port = testsupport::FreeLoopbackPort();
  auto no_broker = NewRabbitClient(cfg);
  ASSERT_FALSE(no_broker.has_value());
  EXPECT_THAT(no_broker.error().Text(), StartsWith("创建AMQP客户端错误: "));
  EXPECT_EQ(no_broker.error().Text().find("wrong"), std::string::npos);
}

// amqps: points reach the exchange over TLS, with or without a client certificate; a broker
// whose certificate does not check out ends the start with the reason.
TEST_F(RabbitTest, AmqpsReachesTheExchangeOrSaysWhyNot) {
  std::string why;
  auto other = testsupport::TestCa::Create("someone else's CA", &why);
  ASSERT_TRUE(other) << why;
  auto client = ca_->Client("driver", "rabbit-key-pass", &why);
  ASSERT_TRUE(client) << why;
  struct Case {
    const char* name;
    std::string ca;
    std::string serverName;
    bool clientCert;
    std::string error;  // empty: works
  } cases[] = {
      {"trusted authority", ca_->cert(), "", false, ""},
      {"client certificate with an encrypted key", ca_->cert(), "localhost", true, ""},
      // The broker sends its authority along: the chain ends in a root we do not trust.
      {"unknown authority", other->cert(), "", false,
       "创建AMQP客户端错误: certificate verify failed (self-signed certificate in certificate "
       "chain)"},
      {"wrong name", ca_->cert(), "rabbit.test", false,
       "创建AMQP客户端错误: certificate verify failed (hostname mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RabbitMQConfig cfg = Config();
    cfg.Port = broker_->tls_port();
    cfg.Tls.Enable = true;
    cfg.Tls.CaFile = c.ca;
    cfg.Tls.ServerName = c.serverName;
    if (c.clientCert) {
      cfg.Tls.CertFile = client->cert;
      cfg.Tls.KeyFile = client->key;
      cfg.Tls.KeyPassword = "rabbit-key-pass";
    }
    auto conn = NewRabbitClient(cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    Inbox inbox;
    ASSERT_TRUE(conn->mq->Consume(With("exs", "qs"), {"data", "#"}, -1, inbox.handler()));
    ASSERT_TRUE(conn->mq->Publish(With("exs"), {"data", "P", "T", "D"}, c.name));
    EXPECT_TRUE(inbox.WaitFor(c.name));
    EXPECT_EQ(inbox.Get(c.name).topic, "data.P.T.D");
    conn->clean();
  }
  // A client that does not speak TLS gets nowhere on the amqps port.
  RabbitMQConfig plain = Config();
  plain.Port = broker_->tls_port();
  auto conn = NewRabbitClient(plain);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().Text(), StartsWith("创建AMQP客户端错误: "));
}

// Publishes are written synchronously, so what a stop's drain holds is only a publish under way;
// afterwards the transport refuses work.
TEST_F(RabbitTest, DrainClosesAndRefusesLaterPublishes) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish(With("exd"), {"d"}, "before"));
  const DrainReport r = c.drain(Context::Background().WithTimeout(std::chrono::seconds(5)).first);
  EXPECT_EQ(r.held, 0u);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_FALSE(r.interrupted);
  EXPECT_FALSE(c.mq->Publish(With("exd"), {"d"}, "after").has_value());
}

// Nothing is published for longer than two heartbeat intervals: the connection must stay up,
// which needs someone to answer the broker's heartbeats while the driver is quiet. The test node
// offers a short interval, which the connection takes over its own.
TEST_F(RabbitTest, IdleConnectionSurvivesHeartbeats) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(With("ex5", "q5"), {"#"}, -1, inbox.handler()));
  // The connection runs on the node's interval: otherwise the wait below would not span two.
  std::string timeouts;
  ASSERT_EQ(broker_->Ctl({"-q", "list_connections", "timeout"}, &timeouts), 0);
  int connections = 0;
  std::istringstream lines(timeouts);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    EXPECT_EQ(std::stoi(line), testsupport::RabbitMQBroker::kHeartbeatSeconds) << timeouts;
    ++connections;
  }
  EXPECT_GT(connections, 0) << timeouts;
  std::this_thread::sleep_for(std::chrono::seconds(3 * testsupport::RabbitMQBroker::kHeartbeatSeconds));
  ASSERT_TRUE(c.mq->Publish(With("ex5"), {"idle"}, "still here"));
  EXPECT_TRUE(inbox.WaitFor("still here"));
  c.clean();
}

// The default virtual host written "/" or left empty, another virtual host, and a user name and
// password full of URL delimiters all reach the broker as they are.
TEST_F(RabbitTest, VirtualHostsAndCredentialsReachTheBrokerUnchanged) {
  const std::string user = "dr@ver:/user";
  const std::string password = "p@ss:/w%rd#?";
  const std::string vhost = "tsd/v h@1";
  ASSERT_EQ(broker_->Ctl({"add_user", user, password}), 0);
  ASSERT_EQ(broker_->Ctl({"add_vhost", vhost}), 0);
  ASSERT_EQ(broker_->Ctl({"set_permissions", "-p", vhost, user, ".*", ".*", ".*"}), 0);
  ASSERT_EQ(broker_->Ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}), 0);

  struct Case {
    std::string vhost, user, password;
  };
  const Case cases[] = {
      {"", broker_->user(), broker_->password()},
      {"/", broker_->user(), broker_->password()},
      {"/", user, password},
      {vhost, user, password},
  };
  // A subscriber on the default virtual host: what is published on another one never arrives.
  Connection watcher = Connect();
  ASSERT_TRUE(watcher.mq);
  Inbox on_default;
  ASSERT_TRUE(watcher.mq->Consume(With("exv", "qv-default"), {"#"}, -1, on_default.handler()));
  for (const Case& c : cases) {
    SCOPED_TRACE("vHost \"" + c.vhost + "\", user " + c.user);
    RabbitMQConfig cfg = Config();
    cfg.VHost = c.vhost;
    cfg.Username = c.user;
    cfg.Password = c.password;
    Connection conn = Connect(cfg);
    ASSERT_TRUE(conn.mq);
    Inbox inbox;
    ASSERT_TRUE(conn.mq->Consume(With("exv", "qv"), {"#"}, -1, inbox.handler()));
    const std::string payload = "via [" + c.vhost + "] as " + c.user;
    ASSERT_TRUE(conn.mq->Publish(With("exv"), {"v"}, payload));
    EXPECT_TRUE(inbox.WaitFor(payload));
    const bool on_default_host = c.vhost.empty() || c.vhost == "/";
    EXPECT_EQ(on_default.WaitFor(payload, std::chrono::milliseconds(on_default_host ? 15000 : 500)),
              on_default_host);
    conn.clean();
  }

  // A virtual host the user may not use, and a password that differs, are refused.
  RabbitMQConfig cfg = Config();
  cfg.VHost = "no-such-vhost";
  EXPECT_FALSE(NewRabbitClient(cfg).has_value());
  cfg = Config();
  cfg.Username = user;
  cfg.Password = "p@ss";
  EXPECT_FALSE(NewRabbitClient(cfg).has_value());
  watcher.clean();
}

// A broker that stops reading (here: blocked by its memory alarm) holds a publish only until
// the publish's deadline; the transport then drops the wedged connection and dials again, and
// publishing resumes once the broker reads again.
TEST_F(RabbitTest, BlockedBrokerCostsTheDeadlineNotTheThread) {
  Connection watcher = Connect();
  ASSERT_TRUE(watcher.mq);
  Inbox inbox;
  ASSERT_TRUE(watcher.mq->Consume(With("exb", "qb"), {"#"}, -1, inbox.handler()));
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish(With("exb"), {"b"}, "before"));
  ASSERT_TRUE(inbox.WaitFor("before"));

  log::test::CaptureFd capture(STDERR_FILENO);
  ASSERT_EQ(broker_->Ctl({"set_vm_memory_high_watermark", "0"}), 0);
  const std::string big(512 * 1024, 'x');
  bool timed_out = false;
  for (int i = 0; i < 400 && !timed_out; ++i) {
    auto [timed, cancel] = Context::Background().WithTimeout(std::chrono::seconds(1));
    const Context ctx = timed.WithValue(exchangeKey, std::string("exb"));
    const auto t0 = std::chrono::steady_clock::now();
    auto st = c.mq->Publish(ctx, {"b"}, big);
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << i;
    timed_out = !st.has_value();
    if (timed_out) {
      EXPECT_EQ(st.error().Text(), "context deadline exceeded");
    }
  }
  EXPECT_TRUE(timed_out);
  ASSERT_EQ(broker_->Ctl({"set_vm_memory_high_watermark", "0.4"}), 0);

  bool resumed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!resumed && std::chrono::steady_clock::now() < end) {
    resumed = c.mq->Publish(With("exb"), {"b"}, "after").has_value();
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(inbox.WaitFor("after", std::chrono::seconds(30)));
  c.clean();
  watcher.clean();
  const std::string log = capture.Finish();
  EXPECT_NE(log.find("rabbitmq connection lost"), std::string::npos) << log;
  EXPECT_NE(log.find("rabbitmq reconnected"), std::string::npos) << log;
}

// The broker restarts while the driver publishes: publishes in the outage fail at once, the
// transport reconnects by itself, observers hear Lost and Connect (and subscribe again there),
// and publishing resumes. Declared last, so that it runs last: the node restarts under the suite.
TEST_F(RabbitTest, BrokerRestartWhilePublishing) {
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  Inbox inbox;
  auto events = std::make_shared<RecordingCallback>();
  events->on_connect = [&inbox](MQ& mq) {
    return mq.Consume(With("exr", "qr"), {"#"}, -1, inbox.handler());
  };
  c.mq->Callback(events);
  ASSERT_TRUE(c.mq->Consume(With("exr", "qr"), {"#"}, -1, inbox.handler()));

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<int64_t> longest_ms{0};
  std::thread publisher([&] {
    for (int i = 0; !stop; ++i) {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
      const auto t0 = std::chrono::steady_clock::now();
      auto st = c.mq->Publish(ctx.WithValue(exchangeKey, std::string("exr")), {"r"},
                              "n" + std::to_string(i));
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
      if (ms > longest_ms) longest_ms = ms;
      (st ? ok : failed)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (ok < 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  log::test::CaptureFd capture(STDERR_FILENO);
  std::string why;
  const bool restarted = broker_->Restart(&why);
  if (!restarted) {
    stop = true;
    publisher.join();
    delete broker_;
    broker_ = nullptr;
    FAIL() << "the broker did not come back: " << why;
  }
  EXPECT_TRUE(events->WaitEvents(2, std::chrono::seconds(90)));
  EXPECT_THAT(events->Events(), ElementsAre("lost", "connect"));
  const int ok_after_restart = ok;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ok < ok_after_restart + 20 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  publisher.join();
  EXPECT_GE(ok, ok_after_restart + 20);
  EXPECT_GT(failed, 0);                // the outage was seen ...
  EXPECT_LT(longest_ms, 10000);        // ... and cost no publisher more than its deadline
  ASSERT_TRUE(c.mq->Publish(With("exr"), {"r"}, "resubscribed"));
  EXPECT_TRUE(inbox.WaitFor("resubscribed"));
  c.clean();
  const std::string log = capture.Finish();
  EXPECT_NE(log.find("rabbitmq connection lost"), std::string::npos) << log;
  EXPECT_NE(log.find("rabbitmq reconnected"), std::string::npos) << log;
}

}  // namespace
}  // namespace tsd::mq
