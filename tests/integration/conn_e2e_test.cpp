// The driver binary end to end, the way a site runs it: field devices on real TCP connections
// (plain sockets where the exact bytes matter, devsim where a fleet is wanted), mosquitto as the
// platform's broker, etcd, and the fake driver manager that sends the instance configuration and
// the commands and collects the run logs.
//
// One driver process serves the whole suite. Every test uses its own device addresses, so the
// points, routes and shared-context entries of one test never meet another's.
//
// The wire protocol of the test instance (written in its scripts below):
//   frame   0x68, length (11), kind, address (2), counter (2), value (2), CRC-16/MODBUS (2, low first)
//   kinds   1 data; 2 acknowledgement of a command, value = its serial number; 3 "register this
//           address on my connection"; 4 "publish what the shared memo holds for this address";
//           5 "keep value in the shared memo"; 6 acknowledgement without serial number (the command
//           script parked it in a shared context)
//   address 1..99 meter "M<address>" in table meter; 100.. sensor "S<address>" in table sensor
//   driver  "HELLO\n" when a connection is accepted,
//           "CMD <customId> <command id> <params.value>\n" for a command; command "confirm" also
//           reports itself with reportCommand, command "park" parks its serial number
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "process.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;
constexpr const char* kNoConnection = "未找到设备所属客户端连接, 设备未注册或设备未上报实时数据";

// ---- the instance ---------------------------------------------------------------------------

constexpr const char* kSplit = R"JS(
function handler(client, buf) {
  var start = buf.indexOf(0x68);
  if (start < 0) return { drop: buf.length };
  if (start > 0) return { drop: start };
  if (buf.length < 2) return undefined;
  var len = buf[1];
  if (len !== 11) return { drop: 1 };
  if (buf.length < len) return undefined;
  if (buf.readUInt16LE(len - 2) !== crc.checksumModbus(buf.slice(0, len - 2))) return { drop: 1 };
  return { package: { start: 0, length: len, next: len } };
})JS";

constexpr const char* kParse = R"JS(
function handler(client, buf) {
  var kind = buf[2], addr = buf.readUInt16BE(3), counter = buf.readUInt16BE(5);
  var value = buf.readUInt16BE(7);
  if (addr >= 100) return [{ table: 'sensor', id: 'S' + addr, values: { temp: value } }];
  var id = 'M' + addr;
  var failed;
  switch (kind) {
    case 2:  // the device echoes the serial number of the command it executed
      failed = client.reportCommand(String(value), 'meter', id, 'Success', 'ack ' + id);
      if (failed) throw failed;
      return [];
    case 3:
      failed = client.register(id);
      if (failed) throw new Error(failed);
      return [];
    case 4:
      return [{ id: id, values: { recalled: client.getContext('memo').get(id) } }];
    case 5:
      client.getContext('memo').put(id, value);
      return [];
    case 6:  // an acknowledgement without serial number: the command script parked it
      var serialNo = client.getContext('pending').getAndRemove(id);
      failed = client.reportCommand(serialNo, 'meter', id, 'Success', 'parked ack ' + id);
      if (failed) throw failed;
      return [];
  }
  return [{ table: 'meter', id: id, values: { reading: value, counter: counter } }];
})JS";

constexpr const char* kCommand = R"JS(
function handler(client, serialNo, table, customId, command) {
  if (command.id === 'park') client.getContext('pending').put(customId, serialNo);
  var value = (command.params && command.params.value) || 0;
  if (command.id === 'confirm') {
    var failed = client.reportCommand(serialNo, table, customId, 'Sent', 'value ' + value);
    if (failed) return 'report failed: ' + failed.message;
  }
  return Buffer.from('CMD ' + customId + ' ' + command.id + ' ' + value + '\n');
})JS";

constexpr const char* kConnection = R"JS(
function handler(client, state) {
  if (state) client.send(Buffer.from('HELLO\n'));
})JS";

Json Device(const std::string& id, const std::string& customId) {
  return {{"id", id}, {"name", id}, {"device", {{"settings", {{"customID", customId}}}}}};
}

std::string InstanceConfig() {
  Json meters = Json::array();
  for (int a : {11, 12, 51, 52, 61, 91, 92, 99})
    meters.push_back(Device("meter-" + std::to_string(a), "M" + std::to_string(a)));
  Json sensors = Json::array();
  for (int a : {111, 121}) sensors.push_back(Device("sensor-" + std::to_string(a), "S" + std::to_string(a)));
  const Json instance = {
      {"id", "e2e"},
      {"driverType", "tcp-server"},
      {"device",
       {{"settings",
         {{"splitHandler", kSplit},
          {"parseHandler", kParse},
          {"commandHandler", kCommand},
          {"connectionHandler", kConnection}}}}},
      {"tables",
       {{{"id", "meter"},
         {"device",
          {{"tags",
            {// raw 0..1000 is 0..100 on the platform: a value of 500 is published as 50
             {{"id", "reading"},
              {"name", "读数"},
              {"tagValue", {{"minRaw", 0}, {"maxRaw", 1000}, {"minValue", 0}, {"maxValue", 100}}}},
             {{"id", "counter"}, {"name", "帧计数"}},
             {{"id", "recalled"}, {"name", "记忆值"}}}},
           {"settings", Json::object()}}},
         {"devices", meters}},
        {{"id", "sensor"},
         {"device",
          {{"tags", {{{"id", "temp"}, {"name", "温度"}, {"mod", 0.01}}}},  // hundredths of a degree
           {"settings", Json::object()}}},
         {"devices", sensors}}}}};
  return instance.dump();
}

// ---- device side ----------------------------------------------------------------------------

uint16_t Crc16Modbus(const std::string& bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

enum Kind : uint8_t {
  kData = 1,
  kAck = 2,
  kRegister = 3,
  kRecall = 4,
  kRemember = 5,
  kParkedAck = 6
};

std::string Frame(Kind kind, uint16_t address, uint16_t counter, uint16_t value) {
  std::string f;
  f.push_back(char(0x68));
  f.push_back(char(11));
  f.push_back(char(kind));
  for (uint16_t v : {address, counter, value}) {
    f.push_back(char(v >> 8));
    f.push_back(char(v & 0xFF));
  }
  const uint16_t crc = Crc16Modbus(f);
  f.push_back(char(crc & 0xFF));
  f.push_back(char(crc >> 8));
  return f;
}

// One field device on a plain socket: exact control over what is written and when.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // Waits until what the driver sent contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    const auto until = Clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
      if (closed_ || !ReadSome(until)) return received_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits until the driver closed the connection.
  bool WaitClosed(std::chrono::milliseconds timeout = kWait) {
    const auto until = Clock::now() + timeout;
    while (!closed_) {
      if (!ReadSome(until) && !closed_) return false;
    }
    return true;
  }

  // Everything read so far (without waiting for more).
  const std::string& Received() {
    ReadSome(Clock::now());
    return received_;
  }

 private:
  // Reads what is there, waiting up to `until`; false when the time ran out or the stream ended.
  bool ReadSome(Clock::time_point until) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buf, size_t(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// ---- broker side ----------------------------------------------------------------------------

struct Published {
  std::string topic;
  Json body;
};

// Every message on the "data" (points) and "logs" (the platform's driver log) topics, in arrival
// order.
class PointInbox {
 public:
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
      auto body = ParseJson(payload);
      std::lock_guard lock(mu_);
      got_.push_back({topic, body ? *body : Json(std::string(payload))});
      cv_.notify_all();
    };
  }

  // Waits for a message on `topic` that satisfies `match`, and returns it.
  std::optional<Json> Wait(const std::string& topic, const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& p : got_) {
        if (p.topic == topic && match(p.body)) {
          found = p.body;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until `topic` has at least n messages and returns all of them.
  std::vector<Json> WaitCount(const std::string& topic, size_t n,
                              std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return OnLocked(topic).size() >= n; });
    return OnLocked(topic);
  }

  std::vector<Json> On(const std::string& topic) {
    std::lock_guard lock(mu_);
    return OnLocked(topic);
  }

 private:
  std::vector<Json> OnLocked(const std::string& topic) const {
    std::vector<Json> out;
    for (const auto& p : got_)
      if (p.topic == topic) out.push_back(p.body);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> got_;
};

bool HasCounter(const Json& body, int counter) {
  return body.contains("fields") && body["fields"].contains("counter") &&
         body["fields"]["counter"] == counter;
}

double Field(const Json& body, const std::string& tag) {
  if (!body.contains("fields") || !body["fields"].contains(tag) || !body["fields"][tag].is_number())
    return -1e300;
  return body["fields"][tag].get<double>();
}

// ---- the suite's environment ----------------------------------------------------------------

struct Env {
  std::unique_ptr<testsupport::MosquittoBroker> broker;
  std::unique_ptr<testsupport::EtcdServer> etcd;
  FakeDriverManager dm;
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> driver;
  std::mutex driverMu;  // Process is not thread-safe; the drainer and the tests share it
  std::thread drainer;
  std::atomic<bool> stopping{false};
  mq::Connection subscriber;
  PointInbox points;
  std::string config;
  std::string failure;  // why the set-up failed, if it did
};

class ConnE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new Env;
    Env& e = *env_;
    std::string why;
    e.broker = testsupport::MosquittoBroker::Start(&why);
    if (!e.broker) return SetupFailed("mosquitto: " + why);
    e.etcd = testsupport::EtcdServer::Start(&why);
    if (!e.etcd) return SetupFailed("etcd: " + why);
    auto dmPort = e.dm.Start("127.0.0.1", 0);
    if (!dmPort) return SetupFailed("driver manager: " + dmPort.error().Text());

    // Subscribe before the driver publishes anything.
    mq::MQTTConfig mc;
    mc.Host = e.broker->host();
    mc.Port = e.broker->port();
    mc.ConnectTimeout = 5;
    auto conn = mq::NewMQTTClient(mc);
    if (!conn) return SetupFailed("subscriber: " + conn.error().Text());
    e.subscriber = *conn;
    for (const char* topic : {"data", "logs"}) {
      if (auto st = e.subscriber.mq->Consume(Context::Background(), {topic, "#"}, -1, e.points.handler());
          !st) {
        return SetupFailed("subscribe: " + st.error().Text());
      }
    }

    e.port = FreePort();
    e.dir.Write("config.yaml", testsupport::DriverSettings()
                                   .Etcd(e.etcd->endpoint())
                                   .DriverManager(*dmPort)
                                   .Mqtt(e.broker->port())
                                   .Yaml());
    e.driver = std::make_unique<Process>(TSD_DRIVER_BINARY, std::vector<std::string>{"-config", e.dir.path()},
                                         std::map<std::string, std::string>{{"CONFIG_PORT", std::to_string(e.port)}});
    // The driver logs every connection and command; keep its pipes empty so that it never blocks
    // on a full pipe while a test is busy elsewhere.
    e.drainer = std::thread([&e] {
      while (!e.stopping) {
        {
          std::lock_guard lock(e.driverMu);
          e.driver->Stdout();
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    if (!e.dm.WaitAllStreams(kWait)) return SetupFailed("the driver never opened its streams:\n" + DriverOutput());

    e.config = InstanceConfig();
    const Json reply = Reply(e.dm.SendStart(e.config));
    if (reply["code"] != 200) return SetupFailed("start refused: " + reply.dump() + "\n" + Tail(DriverOutput()));
  }

  static void TearDownTestSuite() {
    Env* e = env_;
    env_ = nullptr;
    if (e->drainer.joinable()) {
      e->stopping = true;
      e->drainer.join();
    }
    if (e->driver) {
      e->driver->Signal(SIGTERM);
      e->driver->Wait(kWait);
    }
    if (e->subscriber.clean) e->subscriber.clean();
    delete e;
  }

  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    ASSERT_TRUE(env_->failure.empty()) << env_->failure;
  }

  static void SetupFailed(const std::string& why) { env_->failure = why; }

  static std::string DriverOutput() {
    std::lock_guard lock(env_->driverMu);
    return env_->driver->Stdout() + env_->driver->Stderr();
  }

  // The driver's log records (the logger writes them to standard output).
  static std::string DriverStdout() {
    std::lock_guard lock(env_->driverMu);
    return env_->driver->Stdout();
  }

  // The end of the driver's log, enough to explain a failure without drowning it.
  static std::string Tail(const std::string& text, size_t n = 6000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
  }

  // The GrpcResult of one request, or null when it never came.
  static Json Reply(const Result<std::string>& id) {
    if (!id) return Json{{"sendError", id.error().Text()}};
    auto r = env_->dm.WaitReply(*id, kWait);
    if (!r) return Json{{"waitError", r.error().Text()}};
    return ParseJson(r->message).value_or(Json());
  }

  static Json Command(const std::string& table, const std::string& device, const std::string& serialNo,
                      const Json& command) {
    return Reply(env_->dm.SendRun(table, device, serialNo, command.dump()));
  }

  // The run logs that the driver sent for one serial number.
  static std::vector<Json> RunLogs(const std::string& serialNo) {
    std::vector<Json> out;
    for (const auto& call : env_->dm.UnaryCalls("CommandLog")) {
      auto entry = ParseJson(call.data);
      if (entry && entry->value("serialNo", "") == serialNo) out.push_back(*entry);
    }
    return out;
  }

  static std::vector<Json> WaitRunLogs(const std::string& serialNo, size_t n) {
    const auto until = Clock::now() + kWait;
    auto logs = RunLogs(serialNo);
    while (logs.size() < n && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      logs = RunLogs(serialNo);
    }
    return logs;
  }

  // devsim under the driver's port; its output is line-buffered so that --print lines show up
  // while it runs.
  static std::unique_ptr<Process> Devsim(std::vector<std::string> args) {
    std::vector<std::string> all = {"-oL", TSD_DEVSIM_BINARY, "--port", std::to_string(env_->port)};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>("/usr/bin/stdbuf", all, std::map<std::string, std::string>{});
  }

  static std::string Topic(const std::string& table, const std::string& device) {
    return "data/p1/" + table + "/" + device;
  }

  static std::string LogTopic(const std::string& level, const std::string& table, const std::string& device) {
    return "logs/p1/" + level + "/" + table + "/" + device;
  }

  static int port() { return env_->port; }
  static PointInbox& points() { return env_->points; }

  static Env* env_;
};

Env* ConnE2E::env_ = nullptr;

// A frame template for devsim in the instance's protocol: a data frame of its connection's address.
std::string DevsimFrame(const std::string& valueBytes) {
  return "68 {len:1} 01 {id:2} {counter:2} " + valueBytes + " {crc16}";
}

// ---- the tests --------------------------------------------------------------------------------

TEST_F(ConnE2E, DevicesPublishConvertedPointsOnTheirTablesTopics) {
  // Two meters on one devsim (addresses 11 and 12, raw reading 500) and a sensor on another
  // (address 111, raw temperature 300).
  auto meters = Devsim({"--connections", "2", "--first-id", "11", "--rate", "5", "--frame",
                        DevsimFrame("01 F4")});
  auto sensor = Devsim({"--connections", "1", "--first-id", "111", "--rate", "5", "--frame",
                        DevsimFrame("01 2C")});

  for (const std::string device : {"meter-11", "meter-12"}) {
    // Counters count up from 0 per connection; wait for a few so that a stream, not one lucky
    // packet, is seen.
    auto p = points().Wait(Topic("meter", device), [](const Json& b) { return HasCounter(b, 2); });
    ASSERT_TRUE(p) << device << "\n" << Tail(DriverOutput());
    EXPECT_EQ((*p)["id"], device);
    EXPECT_EQ((*p)["source"], "device");
    EXPECT_DOUBLE_EQ(Field(*p, "reading"), 50.0) << *p;  // 500 on the wire, scaled by 100/1000
    // Only the tags the script reported: the meter's other tag is absent, not null.
    EXPECT_FALSE((*p)["fields"].contains("recalled")) << *p;
    EXPECT_GT((*p)["time"].get<int64_t>(), 1600000000000) << *p;
  }
  auto t = points().Wait(Topic("sensor", "sensor-111"), [](const Json& b) { return b.contains("fields"); });
  ASSERT_TRUE(t) << Tail(DriverOutput());
  EXPECT_EQ((*t)["id"], "sensor-111");
  EXPECT_DOUBLE_EQ(Field(*t, "temp"), 3.0) << *t;  // 300 hundredths of a degree
  // Each device's points stay on its own table's topic.
  EXPECT_TRUE(points().On(Topic("meter", "sensor-111")).empty());
  EXPECT_TRUE(points().On(Topic("sensor", "meter-11")).empty());

  // Counters of one connection arrive in order and without gaps.
  auto seen = points().WaitCount(Topic("meter", "meter-11"), 3);
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(HasCounter(seen[i], int(i))) << seen[i];
}

TEST_F(ConnE2E, CommandsFollowTheRegistryAndUnknownDevicesFailOnce) {
  // A reports data for M51: it is the device's latest connection and gets its commands.
  Socket a(port());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.WaitFor("HELLO\n"));
  ASSERT_TRUE(a.Write(Frame(kData, 51, 1, 10)));
  ASSERT_TRUE(points().Wait(Topic("meter", "meter-51"), [](const Json& b) { return HasCounter(b, 1); }));
  Json reply = Command("meter", "meter-51", "sn-51a", {{"id", "setValue"}, {"params", {{"value", 5}}}});
  EXPECT_EQ(reply["code"], 200) << reply;
  EXPECT_TRUE(a.WaitFor("CMD M51 setValue 5\n")) << a.Received();

  // B registers M51 (the data point for M52 that follows in the same write tells that the
  // registration has been processed). A keeps reporting for M51 afterwards, but the registration
  // wins.
  Socket b(port());
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b.Write(Frame(kRegister, 51, 0, 0) + Frame(kData, 52, 1, 10)));
  ASSERT_TRUE(points().Wait(Topic("meter", "meter-52"), [](const Json& p) { return HasCounter(p, 1); }));
  ASSERT_TRUE(a.Write(Frame(kData, 51, 2, 20)));
  ASSERT_TRUE(points().Wait(Topic("meter", "meter-51"), [](const Json& p) { return HasCounter(p, 2); }));
  reply = Command("meter", "meter-51", "sn-51b", {{"id", "setValue"}, {"params", {{"value", 6}}}});
  EXPECT_EQ(reply["code"], 200) << reply;
  EXPECT_TRUE(b.WaitFor("CMD M51 setValue 6\n")) << b.Received();
  EXPECT_EQ(a.Received().find("setValue 6"), std::string::npos) << a.Received();
  // Commands that succeeded leave no "Failure" run log behind.
  EXPECT_TRUE(RunLogs("sn-51a").empty());
  EXPECT_TRUE(RunLogs("sn-51b").empty());

  // No connection serves the device: a configured meter that never spoke, a device the table does
  // not have, a table the instance does not have.
  struct Case {
    std::string table, device, serialNo;
  };
  for (const Case& c : {Case{"meter", "meter-99", "sn-99"}, Case{"meter", "meter-404", "sn-404"},
                        Case{"no-such-table", "meter-51", "sn-table"}}) {
    SCOPED_TRACE(c.serialNo);
    reply = Command(c.table, c.device, c.serialNo, {{"id", "setValue"}});
    EXPECT_EQ(reply["code"], 400) << reply;
    EXPECT_EQ(reply["error"], kNoConnection) << reply;
    // The run log is sent before the reply, so it is already there.
    const auto logs = RunLogs(c.serialNo);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["status"], "Failure");
    EXPECT_EQ(logs[0]["desc"], kNoConnection);
    // The device's log on the platform shows the failure as well.
    EXPECT_TRUE(points().Wait(LogTopic("error", c.table, c.device), [](const Json& b) {
      return b.value("message", "") == kNoConnection;
    })) << c.table << "/" << c.device;
  }
  // Still one of each once everything else has settled.
  for (const Case& c : {Case{"meter", "meter-99", "sn-99"}, Case{"meter", "meter-404", "sn-404"},
                        Case{"no-such-table", "meter-51", "sn-table"}}) {
    EXPECT_EQ(RunLogs(c.serialNo).size(), 1u) << c.serialNo;
    EXPECT_EQ(points().On(LogTopic("error", c.table, c.device)).size(), 1u) << c.serialNo;
  }
}

TEST_F(ConnE2E, ReportCommandReachesTheDriverManagerAsARunLog) {
  Socket dev(port());
  ASSERT_TRUE(dev.ok());
  ASSERT_TRUE(dev.Write(Frame(kData, 61, 1, 10)));
  ASSERT_TRUE(points().Wait(Topic("meter", "meter-61"), [](const Json& b) { return HasCounter(b, 1); }));

  // From the command script, while the command runs.
  Json reply = Command("meter", "meter-61", "sn-61", {{"id", "confirm"}, {"params", {{"value", 7}}}});
  EXPECT_EQ(reply["code"], 200) << reply;
  ASSERT_TRUE(dev.WaitFor("CMD M61 confirm 7\n")) << dev.Received();
  auto logs = WaitRunLogs("sn-61", 1);
  ASSERT_EQ(logs.size(), 1u) << Tail(DriverOutput());
  EXPECT_EQ(logs[0]["status"], "Sent");
  EXPECT_EQ(logs[0]["desc"], "value 7");
  EXPECT_GT(logs[0]["time"].get<int64_t>(), 1600000000000);
  // And the outcome shows in the device's log on the platform.
  EXPECT_TRUE(points().Wait(LogTopic("info", "meter", "meter-61"), [](const Json& b) {
    return b.value("message", "") == "status = Sent, value 7";
  })) << Json(points().On(LogTopic("info", "meter", "meter-61")));

  // From the data script, when the device answers later with the serial number it executed.
  reply = Command("meter", "meter-61", "6101", {{"id", "setValue"}, {"params", {{"value", 8}}}});
  EXPECT_EQ(reply["code"], 200) << reply;
  ASSERT_TRUE(dev.WaitFor("CMD M61 setValue 8\n")) << dev.Received();
  ASSERT_TRUE(dev.Write(Frame(kAck, 61, 2, 6101)));
  logs = WaitRunLogs("6101", 1);
  ASSERT_EQ(logs.size(), 1u) << Tail(DriverOutput());
  EXPECT_EQ(logs[0]["status"], "Success");
  EXPECT_EQ(logs[0]["desc"], "ack M61");
}

// The shared context store is the process's, not the server's: the in-process tests hand the
// server a store of their own, so only the binary shows whether the program makes one.
TEST_F(ConnE2E, SharedContextsJoinRuntimesAndSurviveARestart) {
  // Command runtime to data runtime of one connection: the command script parks the serial number,
  // the device's bare acknowledgement is reported under it.
  Socket dev(port());
  ASSERT_TRUE(dev.ok());
  ASSERT_TRUE(dev.Write(Frame(kData, 91, 1, 10)));
  ASSERT_TRUE(points().Wait(Topic("meter", "meter-91"), [](const Json& b) { return HasCounter(b, 1); }));
  const Json reply = Command("meter", "meter-91", "sn-91", {{"id", "park"}, {"params", {{"value", 1}}}});
  ASSERT_EQ(reply["code"], 200) << reply;
  EXPECT_TRUE(dev.WaitFor("CMD M91 park 1\n")) << dev.Received();
  ASSERT_TRUE(dev.Write(Frame(kParkedAck, 91, 2, 0)));
  const auto logs = WaitRunLogs("sn-91", 1);
  ASSERT_EQ(logs.size(), 1u) << "shared contexts missing from the client object?\n" << Tail(DriverOutput());
  EXPECT_EQ(logs[0]["status"], "Success");
  EXPECT_EQ(logs[0]["desc"], "parked ack M91");

  // One connection keeps a value; after the driver was started again, a connection of the new
  // server reads it back.
  ASSERT_TRUE(dev.Write(Frame(kRemember, 92, 3, 923) + Frame(kData, 92, 3, 10)));
  ASSERT_TRUE(points().Wait(Topic("meter", "meter-92"), [](const Json& b) { return HasCounter(b, 3); }));
  ASSERT_EQ(Reply(env_->dm.SendStart(env_->config))["code"], 200);
  ASSERT_TRUE(dev.WaitClosed());
  Socket fresh(port());
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.Write(Frame(kRecall, 92, 4, 0)));
  auto recalled = points().Wait(Topic("meter", "meter-92"), [](const Json& b) {
    return b.contains("fields") && b["fields"].contains("recalled");
  });
  ASSERT_TRUE(recalled) << Tail(DriverOutput());
  EXPECT_DOUBLE_EQ(Field(*recalled, "recalled"), 923.0) << *recalled;
}

}  // namespace
}  // namespace tsd::testing
