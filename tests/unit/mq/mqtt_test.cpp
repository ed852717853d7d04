// The MQTT transport against a real mosquitto.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "test_inbox.h"

namespace tsd::mq {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The process log goes to a file for the test's duration, so that what the transport reports
// (losses, drops) can be read back.
class LogFile {
 public:
  LogFile() : dir_("tsd-mqtt-log-") {
    log::Config cfg;
    cfg.Level = 4;
    cfg.Output = "file";
    cfg.OutputFile = dir_.path() + "/driver.log";
    path_ = cfg.OutputFile;
    log::InitLogger(cfg);
  }
  ~LogFile() { log::InitLogger(log::Config{}); }

  // Log lines containing `text`.
  std::vector<std::string> Lines(std::string_view text) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (!Lines(text).empty()) return true;
    }
    return false;
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    broker_ = testsupport::MosquittoBroker::Start(&why);
    ASSERT_TRUE(broker_) << why;
  }

  MQTTConfig Cfg(int port) const {
    MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    cfg.ConnectTimeout = 5;
    cfg.MaxReconnectInterval = 1;
    return cfg;
  }

  Connection Connect(const MQTTConfig& cfg) {
    auto conn = NewMQTTClient(cfg);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : Connection{};
  }
  Connection Connect() { return Connect(Cfg(broker_->port())); }

  std::unique_ptr<testsupport::MosquittoBroker> broker_;
};

TEST_F(MqttTest, PublishSubscribeWithWildcardsAndSplitting) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  Inbox data;
  Inbox logs;
  const Context ctx = Context::Background();
  ASSERT_TRUE(sub.mq->Consume(ctx, {"data", "+", "+", "+"}, 2, data.handler()));
  ASSERT_TRUE(sub.mq->Consume(ctx, {"logs", "#"}, -1, logs.handler()));

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(pub.mq->Publish(ctx, {"data", "P", "T"}, "short"));  // one level short
  ASSERT_TRUE(pub.mq->Publish(ctx, {"data", "P", "T", "D"}, binary));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"logs", "P", "error", "t1", "d1"}, "line"));

  ASSERT_TRUE(data.WaitFor(binary));
  const Received r = data.Get(binary);
  EXPECT_EQ(r.topic, "data/P/T/D");
  EXPECT_THAT(r.params, ElementsAre("data", "P/T/D"));
  ASSERT_TRUE(logs.WaitFor("line"));
  EXPECT_THAT(logs.Get("line").params, ElementsAre("logs", "P", "error", "t1", "d1"));
  EXPECT_FALSE(data.Has("short"));

  // After UnSubscription the handler hears nothing more on that filter; the other stays.
  ASSERT_TRUE(sub.mq->UnSubscription(ctx, {"logs", "#"}));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"logs", "x"}, "gone"));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"data", "P", "T", "D"}, "still"));
  ASSERT_TRUE(data.WaitFor("still"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logs.Has("gone"));

  // Topics the broker would refuse are refused here, before anything is queued.
  EXPECT_THAT(pub.mq->Publish(ctx, {"data", "+"}, "x").error().Text(), HasSubstr("invalid topic"));
  EXPECT_FALSE(pub.mq->Publish(ctx, {}, "x").has_value());
  pub.clean();
  sub.clean();
}

// Every protocol level speaks to the broker, a password without a user name is not sent (a 3.1.1
// broker drops such a CONNECT), and a 1 MB payload arrives intact.
TEST_F(MqttTest, ProtocolLevelsAndLargePayloads) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (uint64_t level : {3, 4, 5}) {
    SCOPED_TRACE(level);
    MQTTConfig cfg = Cfg(broker_->port());
    cfg.ProtocolVersion = level;
    cfg.Password = "no user name, so never sent";
    Connection pub = Connect(cfg);
    Connection sub = Connect(cfg);
    ASSERT_TRUE(pub.mq && sub.mq);
    Inbox inbox;
    const Context ctx = Context::Background();
    const std::string topic = "level" + std::to_string(level);
    ASSERT_TRUE(sub.mq->Consume(ctx, {topic, "#"}, -1, inbox.handler()));
    ASSERT_TRUE(pub.mq->Publish(ctx, {topic, "small"}, "hello"));
    ASSERT_TRUE(pub.mq->Publish(ctx, {topic, "big"}, big));
    EXPECT_TRUE(inbox.WaitFor("hello"));
    EXPECT_TRUE(inbox.WaitFor(big));
    pub.clean();
    sub.clean();
  }
}

// A socket that completes the TCP handshake (the kernel does that for a listener) and never
// answers: a broker that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// The first connect is not retried: its failure comes back at once, in words.
TEST_F(MqttTest, ConnectFailuresAreClearErrors) {
  std::string why;
  auto strict = testsupport::MosquittoBroker::Start(&why, "allow_anonymous false\n");
  ASSERT_TRUE(strict) << why;
  SilentServer silent;
  const int nobody = testsupport::FreeLoopbackPort();
  struct Case {
    const char* name;
    int port;
    uint64_t protocol;
    std::string want;
  } cases[] = {
      {"nobody listens", nobody, 4,
       "MQTT connect to tcp://127.0.0.1:" + std::to_string(nobody) + " failed: Connection refused"},
      {"no answer to CONNECT", silent.port(), 4,
       "MQTT connect to tcp://127.0.0.1:" + std::to_string(silent.port()) +
           " failed: no CONNACK from the broker within 1s"},
      {"refused, 3.1.1", strict->port(), 4, "failed: Connection Refused: not authorised."},
      {"refused, 5", strict->port(), 5, "failed: Not authorized"},
      {"unknown protocol level", broker_->port(), 7,
       "MQTT protocol version 7 is not supported (3, 4 or 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MQTTConfig cfg = Cfg(c.port);
    cfg.ConnectTimeout = 1;
    cfg.ProtocolVersion = c.protocol;
    auto conn = NewMQTTClient(cfg);
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().Text(), HasSubstr(c.want));
  }
}

// An idle client keeps its connection with pings: the broker drops a client that sends nothing
// for one and a half keep-alive periods (five seconds is the shortest the library accepts).
TEST_F(MqttTest, IdleConnectionStaysUpWithPings) {
  MQTTConfig cfg = Cfg(broker_->port());
  cfg.KeepAlive = 5;
  Connection conn = Connect(cfg);
  ASSERT_TRUE(conn.mq);
  auto events = std::make_shared<RecordingCallback>();
  conn.mq->Callback(events);
  Inbox inbox;
  const Context ctx = Context::Background();
  ASSERT_TRUE(conn.mq->Consume(ctx, {"idle"}, -1, inbox.handler()));
  std::this_thread::sleep_for(8500ms);
  EXPECT_TRUE(events->Events().empty());  // neither lost nor reconnected
  ASSERT_TRUE(conn.mq->Publish(ctx, {"idle"}, "still here"));
  EXPECT_TRUE(inbox.WaitFor("still here"));
  conn.clean();
}

// Many connection threads publish at once: every message that was reported published reaches
// the broker, and a clean in the middle of it ends every publisher with a failure, none hangs.
TEST_F(MqttTest, ConcurrentPublishersAllArriveAndCleanEndsThemAll) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  Inbox inbox;
  const Context ctx = Context::Background();
  ASSERT_TRUE(sub.mq->Consume(ctx, {"load", "#"}, -1, inbox.handler()));

  constexpr int kThreads = 16, kEach = 100;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!pub.mq->Publish(ctx, {"load", std::to_string(t)}, std::to_string(t * kEach + i)))
            ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_TRUE(inbox.WaitFor(std::to_string(n))) << n;

  std::atomic<int> ended{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (pub.mq->Publish(ctx, {"load", "x"}, "x")) {
        }
        ++ended;
      });
    }
    std::this_thread::sleep_for(200ms);
    pub.clean();
  }
  EXPECT_EQ(ended.load(), kThreads);
  sub.clean();
}

// Publishes made inside bursts (nested, longer than the wake-up cap, from several threads at once)
// all reach the broker in each thread's order, and so does one made after a burst has ended.
TEST_F(MqttTest, PublishesInBurstsAllArriveInOrder) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  Inbox inbox;
  const Context ctx = Context::Background();
  ASSERT_TRUE(sub.mq->Consume(ctx, {"burst", "#"}, -1, inbox.handler()));
  constexpr int kThreads = 4, kEach = 3 * PublishBatch::kMaxDeferred + 5;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const PublishBatch outer;
        for (int i = 0; i < kEach; ++i) {
          const PublishBatch inner;
          EXPECT_TRUE(pub.mq->Publish(ctx, {"burst", std::to_string(t)}, fmt::format("{}-{}", t, i)));
        }
      });
    }
  }
  ASSERT_TRUE(pub.mq->Publish(ctx, {"burst", "after"}, "after"));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(inbox.WaitFor(fmt::format("{}-{}", t, i)));
  }
  ASSERT_TRUE(inbox.WaitFor("after"));
  std::map<std::string, int> next;  // per topic: the number expected next
  for (const Received& r : inbox.All()) {
    if (r.payload == "after") continue;
    const int n = std::stoi(r.payload.substr(r.payload.find('-') + 1));
    EXPECT_EQ(n, next[r.topic]++) << r.topic;
  }
  pub.clean();
  sub.clean();
}

// Our own close is no lost connection, and the transport refuses work afterwards.
TEST_F(MqttTest, CloseIsNoLossAndPublishAfterItFails) {
  LogFile log;
  Connection c = Connect();
  ASSERT_TRUE(c.mq);
  auto events = std::make_shared<RecordingCallback>();
  c.mq->Callback(events);
  c.clean();
  EXPECT_THAT(c.mq->Publish(Context::Background(), {"a"}, "x").error().Text(),
              HasSubstr("closed"));
  EXPECT_TRUE(events->Events().empty());
  EXPECT_TRUE(log.Lines("MQTT Lost").empty());
}

// Payloads "<thread>:<n>"; checks that each thread's messages arrived in the order sent.
void ExpectInOrderPerThread(const std::vector<Received>& got) {
  std::map<std::string, long> last;
  for (const auto& r : got) {
    const auto colon = r.payload.find(':');
    if (colon == std::string::npos) continue;
    const std::string thread = r.payload.substr(0, colon);
    const long n = std::stol(r.payload.substr(colon + 1));
    auto it = last.find(thread);
    if (it != last.end()) {
      EXPECT_LT(it->second, n) << "thread " << thread << " out of order";
    }
    last[thread] = n;
  }
}

// The broker goes away for a few seconds and comes back while many threads publish: no publish
// fails or hangs, both clients reconnect by themselves within the capped back-off, the observers
// see Lost then Connect, a subscription made again in Connect receives, and what arrives from
// each publisher arrives in the order it was published.
TEST_F(MqttTest, BrokerRestartWhileManyThreadsPublish) {
  Connection pub = Connect();
  Connection sub = Connect();
  ASSERT_TRUE(pub.mq && sub.mq);
  const Context ctx = Context::Background();
  Inbox inbox;
  auto sub_events = std::make_shared<RecordingCallback>();
  sub_events->on_connect = [&inbox](MQ& mq) {
    return mq.Consume(Context::Background(), {"t", "#"}, -1, inbox.handler());
  };
  sub.mq->Callback(sub_events);
  auto pub_events = std::make_shared<RecordingCallback>();
  pub.mq->Callback(pub_events);
  ASSERT_TRUE(sub.mq->Consume(ctx, {"t", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(pub.mq->Publish(ctx, {"t", "1"}, "before"));
  ASSERT_TRUE(inbox.WaitFor("before"));

  constexpr int kThreads = 32;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (long n = 0; !stop; ++n) {
        if (!pub.mq->Publish(ctx, {"t", "bg"}, std::to_string(t) + ":" + std::to_string(n)))
          ++failures;
        ++sent;
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  std::this_thread::sleep_for(300ms);
  broker_->Stop();
  ASSERT_TRUE(sub_events->WaitEvents(1));
  ASSERT_TRUE(pub_events->WaitEvents(1));
  std::this_thread::sleep_for(2s);
  std::string why;
  ASSERT_TRUE(broker_->Restart(&why)) << why;
  ASSERT_TRUE(sub_events->WaitEvents(2));
  ASSERT_TRUE(pub_events->WaitEvents(2));
  EXPECT_THAT(sub_events->Events(), ElementsAre("lost", "connect"));
  EXPECT_THAT(pub_events->Events(), ElementsAre("lost", "connect"));

  bool after = false;
  for (int i = 0; i < 150 && !after; ++i) {
    ASSERT_TRUE(pub.mq->Publish(ctx, {"t", "3"}, "after"));
    after = inbox.WaitFor("after", 100ms);
  }
  EXPECT_TRUE(after);
  stop = true;
  for (auto& t : threads) t.join();  // none hangs
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sent.load(), 0);
  ExpectInOrderPerThread(inbox.All());
  pub.clean();
  sub.clean();
}

// The publisher loses its connection (through a gate that can cut it) while a subscriber on the
// broker itself stays: what was published during the outage is kept up to the offline buffer's
// size and arrives in order once the publisher is back, before anything newer; what did not fit
// is dropped oldest first and counted in the log. An offline buffer of 0 drops everything.
TEST_F(MqttTest, OutageBufferKeepsOrderAndCountsOverflow) {
  constexpr int kDuringOutage = 50;
  struct Case {
    const char* name;
    uint64_t buffer;  // bytes; each message costs 10 (topic "o/k/x" and payload "m:NNN")
    int kept;         // newest messages that arrive
  } cases[] = {
      {"room for all", 16 << 20, kDuringOutage},
      {"room for 12", 120, 12},
      {"buffering off", 0, 0},
  };
  Connection sub = Connect();
  ASSERT_TRUE(sub.mq);
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    std::string why;
    auto gate = testsupport::BrokerGate::Start(broker_->port(), &why);
    ASSERT_TRUE(gate) << why;
    const std::string level = std::to_string(k++);
    Inbox inbox;
    const Context ctx = Context::Background();
    ASSERT_TRUE(sub.mq->Consume(ctx, {"o", level, "#"}, -1, inbox.handler()));

    MQTTConfig cfg = Cfg(gate->port());
    cfg.OfflineBufferBytes = c.buffer;
    Connection pub = Connect(cfg);
    ASSERT_TRUE(pub.mq);
    auto events = std::make_shared<RecordingCallback>();
    pub.mq->Callback(events);
    ASSERT_TRUE(pub.mq->Publish(ctx, {"o", level, "x"}, "before"));
    ASSERT_TRUE(inbox.WaitFor("before"));

    gate->Cut();
    ASSERT_TRUE(events->WaitEvents(1));  // lost
    for (int i = 0; i < kDuringOutage; ++i) {
      char payload[16];
      std::snprintf(payload, sizeof payload, "m:%03d", i);
      ASSERT_TRUE(pub.mq->Publish(ctx, {"o", level, "x"}, payload));
    }
    ASSERT_TRUE(gate->Open());
    ASSERT_TRUE(events->WaitEvents(2));  // connected again
    ASSERT_TRUE(pub.mq->Publish(ctx, {"o", level, "x"}, "after"));
    ASSERT_TRUE(inbox.WaitFor("after"));

    std::vector<std::string> got;
    for (const auto& r : inbox.All()) got.push_back(r.payload);
    std::vector<std::string> want{"before"};
    for (int i = kDuringOutage - c.kept; i < kDuringOutage; ++i) {
      char payload[16];
      std::snprintf(payload, sizeof payload, "m:%03d", i);
      want.push_back(payload);
    }
    want.push_back("after");
    EXPECT_EQ(got, want);
    const auto drops = log.Lines("were dropped");
    if (c.kept == kDuringOutage) {
      EXPECT_TRUE(drops.empty());
    } else {
      ASSERT_EQ(drops.size(), 1u);
      EXPECT_THAT(drops[0], HasSubstr(std::to_string(kDuringOutage - c.kept) + " messages"));
    }
    pub.clean();
    ASSERT_TRUE(sub.mq->UnSubscription(ctx, {"o", level, "#"}));
  }
  sub.clean();
}

// A broker that stops reading: the send queue fills, then a publisher waits and fails after the
// write time-out, or sooner at its context's deadline; a close ends the waiting publisher.
TEST_F(MqttTest, FullQueueWaitsThenFailsAndCloseEndsTheWait) {
  LogFile log;
  MQTTConfig cfg = Cfg(broker_->port());
  cfg.MaxQueuedBytes = 256 << 10;
  cfg.WriteTimeout = 1;
  Connection pub = Connect(cfg);
  ASSERT_TRUE(pub.mq);
  const std::string chunk(64 << 10, 'x');
  broker_->Pause();
  // The kernel's socket buffers take a few megabytes before the library's queue fills.
  Status st = Ok();
  for (int i = 0; i < 4000 && st; ++i) st = pub.mq->Publish(Context::Background(), {"q"}, chunk);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("MQTT send queue full"));
  EXPECT_THAT(st.error().Text(), HasSubstr("for 1s"));

  // The kernel may still take a little now and then, so a publish can find room again.
  st = Ok();
  for (int i = 0; i < 100 && st; ++i) {
    auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
    st = pub.mq->Publish(ctx, {"q"}, chunk);
    cancel();
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "MQTT send queue full, context deadline exceeded");

  std::string waiting_error;
  std::thread waiting([&] {
    Status s = Ok();
    while (s) s = pub.mq->Publish(Context::Background(), {"q"}, chunk);
    waiting_error = s.error().Text();
  });
  std::this_thread::sleep_for(300ms);
  pub.clean();
  waiting.join();
  EXPECT_EQ(waiting_error, "MQTT client closed");
  broker_->Resume();
}

// What a close cannot get written is counted in the log, not silently lost.
TEST_F(MqttTest, CloseCountsWhatWasNotWritten) {
  LogFile log;
  Connection pub = Connect();
  ASSERT_TRUE(pub.mq);
  auto events = std::make_shared<RecordingCallback>();
  pub.mq->Callback(events);
  broker_->Stop();
  ASSERT_TRUE(events->WaitEvents(1));  // lost
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pub.mq->Publish(Context::Background(), {"c"}, "kept"));
  pub.clean();
  const auto closed = log.Lines("MQTT closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_THAT(closed[0], HasSubstr("5 messages not written to the broker within 250ms"));
}

// A driver with a thousand device connections holds socket numbers beyond 1024, where select()
// cannot look; the transport must connect, publish and receive with such a socket.
TEST_F(MqttTest, WorksWithSocketNumbersAbove1024) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1300) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  const rlimit saved = lim;
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 1300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  {
    Connection pub = Connect();
    Connection sub = Connect();
    ASSERT_TRUE(pub.mq && sub.mq);
    Inbox inbox;
    const Context ctx = Context::Background();
    ASSERT_TRUE(sub.mq->Consume(ctx, {"high"}, -1, inbox.handler()));
    ASSERT_TRUE(pub.mq->Publish(ctx, {"high"}, "above 1024"));
    EXPECT_TRUE(inbox.WaitFor("above 1024"));
    pub.clean();
    sub.clean();
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The process's descriptors that are local (AF_UNIX) sockets.
size_t LocalSockets() {
  std::set<std::string> inodes;  // of every local socket in the system
  std::ifstream unix("/proc/net/unix");
  std::string line;
  std::getline(unix, line);  // the heading
  while (std::getline(unix, line)) {
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; i < 7 && fields >> f; ++i) {
    }
    inodes.insert(f);
  }
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// The library's own wake-up pair is never made: nothing would read it, and every message would
// cost a failing write into it. Everyone else in the process still gets working pairs.
TEST_F(MqttTest, ClientKeepsNoUnreadSocketPairAndOthersStillGetPairs) {
  const size_t before = LocalSockets();
  {
    Connection pub = Connect();
    Connection sub = Connect();
    ASSERT_TRUE(pub.mq && sub.mq);
    Inbox inbox;
    const Context ctx = Context::Background();
    ASSERT_TRUE(sub.mq->Consume(ctx, {"pair"}, -1, inbox.handler()));
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(pub.mq->Publish(ctx, {"pair"}, std::to_string(i)));
    EXPECT_TRUE(inbox.WaitFor("499"));
    EXPECT_EQ(LocalSockets(), before);
    // Nor when the client connects again.
    auto events = std::make_shared<RecordingCallback>();
    pub.mq->Callback(events);
    std::string why;
    ASSERT_TRUE(broker_->Restart(&why)) << why;
    ASSERT_TRUE(events->WaitEvents(2));
    EXPECT_THAT(events->Events(), ElementsAre("lost", "connect"));
    EXPECT_EQ(LocalSockets(), before);
    pub.clean();
    sub.clean();
  }
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0) << std::strerror(errno);
  ASSERT_EQ(::write(fds[0], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[1], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tsd::mq
