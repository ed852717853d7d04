// The TCP server and its connections over real loopback sockets, with the instance scripts run by
// the real script runtime and an application that records what the driver hands it.
#include "driver/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "capture.h"
#include "common/metric_families.h"
#include "driver/device_mgr.h"
#include "driver/engine.h"
#include "driver/tcp_connection.h"
#include "etcd_fixture.h"
#include "fake_platform_core.h"
#include "platform/client.h"
#include "script/engine/runtime.h"
#include "recording_app.h"
#include "socket_read.h"
#include "script/context/managed_context.h"
#include "sdk/app.h"

namespace tsd::driver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Four-byte frames: [device index, value, 0, 0]; parse reports tag "t" of device c<index>.
constexpr const char* kSplitFixed4 = R"(
function handler(client, buf) {
  if (buf.length < 4) return undefined;
  return { package: { start: 0, length: 4, next: 4 } };
})";
constexpr const char* kParseByIndex = R"(
function handler(client, buf) {
  return [{ id: 'c' + buf[0], values: { t: buf[1], other: 1 } }];
})";
constexpr const char* kConnNoop = "function handler(client, state) {}";
constexpr const char* kCommandEcho = R"(
function handler(client, serialNo, table, customId, command) {
  var p = command.params || {};
  if (p.mode === 'text') return p.text;
  if (p.mode === 'number') return 42;
  if (p.mode === 'none') return undefined;
  if (p.mode === 'throw') throw new Error('boom');
  return Buffer.from(serialNo + '|' + table + '|' + customId + '|' + command.name);
})";

Device Dev(std::string id, std::string customId) {
  Device d;
  d.Id = std::move(id);
  d.TableId = "tbl";
  d.Config.Settings.CustomId = std::move(customId);
  sdk::Tag t;
  t.ID = "t";
  t.Name = "T";
  d.Config.Tags.push_back(t);
  return d;
}

struct ScriptSet {
  std::string split = kSplitFixed4;
  std::string parse = kParseByIndex;
  std::string conn = kConnNoop;
  std::string command = kCommandEcho;
};

class ServerFixture : public ::testing::Test {
 protected:
  void Start(ScriptSet s = {}, int64_t bufferSize = 4096, std::vector<TimerConfig> timers = {}) {
    auto scripts = script::CompileScripts({s.parse, s.split, s.command, s.conn});
    ASSERT_TRUE(scripts.has_value()) << scripts.error().Text();
    ServerParts parts;
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    parts.runCtx = ctx;
    parts.managedContext = managed;
    parts.app = &app;
    parts.apiClient = apiClient;
    parts.engine = engine;
    parts.scripts = *scripts;
    Model m;
    m.Id = "tbl";
    m.Devices = {Dev("dev1", "c1"), Dev("dev2", "c2")};
    parts.tables.push_back(m);
    for (auto& t : extraTables) parts.tables.push_back(t);
    parts.timers = std::move(timers);
    auto built = newTcpServer(std::move(parts));
    ASSERT_TRUE(built.has_value());
    server = *built;
    ASSERT_TRUE(server->start(0, 0, bufferSize).has_value());
    ASSERT_GT(server->boundPort(), 0);
  }
  void TearDown() override {
    if (server) server->stop(Context::Background());
    if (cancel_) cancel_();
    for (int fd : fds_) ::close(fd);
  }

  // A connected socket whose receive buffer is `rcvbuf` bytes (for a device that reads slowly).
  int Socket(int rcvbuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server->boundPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds_.push_back(fd);
    return fd;
  }
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server->boundPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds_.push_back(fd);
    return fd;
  }
  static void Write(int fd, std::vector<uint8_t> bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    for (auto i = limit / 25ms; i > 0; --i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }
  Status SendCmd(const std::string& device, Json params, const std::string& serial = "s-1") {
    Command c;
    c.Name = "set";
    c.Params = std::move(params);
    return server->sendCommand(Context::Background(), serial, "tbl", device, c);
  }

  RecordingApp app;
  EngineOptions engine = EngineOptions::Defaults();
  std::shared_ptr<script::ManagedContext> managed = std::make_shared<script::ManagedContext>();
  std::vector<Model> extraTables;  // next to "tbl", for tests that need more than one table
  std::shared_ptr<platform::Client> apiClient;  // the work-table calls' platform, if any
  std::shared_ptr<TcpServer> server;
  Context::CancelFunc cancel_;
  std::vector<int> fds_;
};

TEST_F(ServerFixture, FragmentedAndCoalescedWritesGiveTheSamePoints) {
  Start();
  const int fd = Connect();
  Write(fd, {1, 10, 0, 0, 2, 20, 0, 0, 1});  // two frames and a piece of the third
  ASSERT_TRUE(app.WaitPoints(2));
  Write(fd, {30});
  std::this_thread::sleep_for(20ms);
  Write(fd, {0, 0});
  ASSERT_TRUE(app.WaitPoints(3));
  const auto points = app.Points();
  ASSERT_EQ(points.size(), 3u);
  const std::pair<const char*, double> want[] = {{"dev1", 10}, {"dev2", 20}, {"dev1", 30}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(points[i].Table, "tbl");
    EXPECT_EQ(points[i].ID, want[i].first);
    ASSERT_EQ(points[i].Fields.size(), 1u);  // "other" is no tag of the device
    EXPECT_EQ(points[i].Fields[0].Tag.ID, "t");
    EXPECT_EQ(std::get<double>(points[i].Fields[0].Value.v), want[i].second);
  }
  EXPECT_EQ(server->clientCount(), 1u);
}

TEST_F(ServerFixture, AWriteLargerThanTheReceiveBufferLosesAndRepeatsNothing) {
  // 200 frames (800 bytes) in one write to a connection whose buffer holds 64: the pending bytes
  // move to the front as packets are cut, and every frame comes out once, in order.
  Start({}, 64);
  const int fd = Connect();
  constexpr int kFrames = 200;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kFrames; ++i) bytes.insert(bytes.end(), {1, uint8_t(i), 0, 0});
  Write(fd, bytes);
  ASSERT_TRUE(app.WaitPoints(kFrames)) << app.Points().size();
  std::this_thread::sleep_for(50ms);
  const auto points = app.Points();
  ASSERT_EQ(points.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(std::get<double>(points[size_t(i)].Fields[0].Value.v), i) << i;
  }
  EXPECT_EQ(server->clientCount(), 1u);
}

TEST_F(ServerFixture, SplitRulesThatEndTheConnection) {
  struct Case {
    const char* name;
    const char* split;
    std::vector<uint8_t> data;
    metrics::CloseReason reason = metrics::CloseReason::kSplitFailure;  // as counted
  };
  const Case cases[] = {
      {"package beyond data", "function handler(c,b){ return {package:{start:0,length:10,next:12}}; }",
       std::vector<uint8_t>(11, 1)},
      {"huge length", "function handler(c,b){ return {package:{start:1,length:9007199254740991,next:1}}; }",
       {1, 2, 3}},
      {"drop beyond data", "function handler(c,b){ return {drop: 100}; }", {1, 2, 3}},
      {"missing next", "function handler(c,b){ return {package:{start:0,length:1}}; }", {1}},
      {"script throws", "function handler(c,b){ throw new Error('bad split'); }", {1}},
      {"buffer full", "function handler(c,b){ return undefined; }", std::vector<uint8_t>(64, 7),
       metrics::CloseReason::kBufferOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptSet s;
    s.split = c.split;
    Start(s, 32);
    const int keep = Connect();  // another connection that must stay
    const int fd = Connect();
    ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 2; }));
    auto& counted = metrics::Families().ConnectionsClosed(c.reason);
    const uint64_t before = counted.Value();
    Write(fd, c.data);
    bool closed = false;
    ReadSome(fd, 3000ms, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
    EXPECT_EQ(counted.Value() - before, 1u) << "closed connections are counted by reason";
    (void)keep;
    server->stop(Context::Background());
    server.reset();
  }
}

TEST_F(ServerFixture, AFailingSplitEndsOnlyItsOwnConnection) {
  // Connections share script runtimes' groups: one connection's failure must not reach another.
  ScriptSet s;
  s.split = R"(
function handler(c, b) {
  if (b[0] === 0x21) throw new Error('bad split');
  return b.length < 4 ? undefined : { package: { start: 0, length: 4, next: 4 } };
})";
  Start(s);
  const int keep = Connect();
  const int bad = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 2; }));
  log::test::CaptureFd capture(STDERR_FILENO);
  Write(bad, {0x21});
  bool closed = false;
  ReadSome(bad, 3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  Write(keep, {1, 5, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(app.Points()[0].ID, "dev1");
  const std::string log = capture.Finish();
  EXPECT_THAT(log, HasSubstr("从客户端读取数据异常"));
  EXPECT_THAT(log, HasSubstr("bad split"));
}

TEST_F(ServerFixture, SplitResultsThatWaitOrDrop) {
  // drop 3 with a package only drops; length 0 waits; a NaN drop is ignored.
  ScriptSet s;
  s.split = R"(
function handler(c, b) {
  if (b[0] === 0xFF) return { drop: 3, package: { start: 0, length: 1, next: 1 } };
  if (b.length < 4) return { drop: NaN, package: { start: 0, length: 0, next: 4 } };
  return { package: { start: 0, length: 4, next: 4 } };
})";
  Start(s);
  const int fd = Connect();
  Write(fd, {0xFF, 9, 9, 1, 5, 0});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app.Points().empty());
  Write(fd, {0});
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(app.Points()[0].ID, "dev1");
  EXPECT_EQ(std::get<double>(app.Points()[0].Fields[0].Value.v), 5);
}

TEST_F(ServerFixture, EndOfStreamCallsTheSplitScriptOnceMore) {
  ScriptSet s;
  // At the end the script sees the 3 pending bytes and takes them as one packet.
  s.split = R"(
function handler(c, b) {
  if (b.length >= 4) return { package: { start: 0, length: 4, next: 4 } };
  if (b.length === 3) return { package: { start: 0, length: 3, next: 3 } };
  return undefined;
})";
  Start(s);
  const int fd = Connect();
  Write(fd, {2, 7, 0});
  std::this_thread::sleep_for(100ms);
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(app.Points()[0].ID, "dev2");
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 0; }));
}

TEST_F(ServerFixture, ParseFailuresLoseOnlyThePacket) {
  ScriptSet s;
  s.parse = R"(
function handler(client, buf) {
  switch (buf[0]) {
    case 1: throw new Error('bad packet');
    case 2: return { id: 'c1', values: { t: 1 } };          // not a list
    case 3: return [{ id: 5, values: { t: 1 } }];            // id of the wrong type
    case 4: return [{ id: 'nobody', values: { t: 1 } }, { id: 'c1', values: {} }];
    case 5: return [{ id: 'c1', values: {} }, { id: ' c2 ', table: 'tbl', values: { t: 8 } }];
  }
})";
  Start(s);
  const int fd = Connect();
  log::test::CaptureFd capture(STDERR_FILENO);
  for (uint8_t k = 1; k <= 5; ++k) Write(fd, {k, 0, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  std::this_thread::sleep_for(50ms);
  const auto points = app.Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].ID, "dev2");
  EXPECT_EQ(server->clientCount(), 1u);
  // The operator is told which packet failed and why.
  const std::string log = capture.Finish();
  EXPECT_THAT(log, HasSubstr("数据处理脚本执行失败, 接收到的数据 [1 0 0 0]"));
  EXPECT_THAT(log, HasSubstr("bad packet"));
}

TEST_F(ServerFixture, CommandsRouteByReportAndByRegistration) {
  ScriptSet s;
  s.conn = R"(
function handler(client, state) {
  if (state && client.getRemoteIp() === '127.0.0.1' && globalThis.registerNext) {}
})";
  Start(s);
  // Unknown route before any data.
  auto st = SendCmd("dev1", Json::object());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "未找到设备所属客户端连接, 设备未注册或设备未上报实时数据");

  const int a = Connect();
  Write(a, {1, 1, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  ASSERT_TRUE(SendCmd("dev1", Json::object()).has_value());
  EXPECT_EQ(ReadSome(a), "s-1|tbl|c1|set");

  struct Case {
    const char* name;
    Json params;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"text with percent", Json{{"mode", "text"}, {"text", "失败 100% %s"}}, false, "失败 100% %s"},
      {"number", Json{{"mode", "number"}}, false, "42"},
      {"undefined", Json{{"mode", "none"}}, true, ""},
  };
  for (const auto& c : cases) {
    const Status r = SendCmd("dev1", c.params);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
  const Status thrown = SendCmd("dev1", Json{{"mode", "throw"}});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_THAT(thrown.error().Text(), HasSubstr("执行指令脚本失败, "));
  EXPECT_THAT(thrown.error().Text(), HasSubstr("boom"));
}

TEST_F(ServerFixture, RegistrationBeatsLatestReport) {
  ScriptSet s;
  // A frame starting with 9 makes the connection register c1 (and report nothing).
  s.parse = R"(
function handler(client, buf) {
  if (buf[0] === 9) { var r = client.register(['c1', 7, 'nobody']); globalThis.last = r; return []; }
  return [{ id: 'c' + buf[0], values: { t: buf[1] } }];
})";
  Start(s);
  const int a = Connect();
  const int b = Connect();
  Write(a, {9, 0, 0, 0});
  ASSERT_TRUE(WaitFor([&] {
    return server->clientContext()->deviceMgr->GetClientByTableAndDeviceId("tbl", "dev1") != nullptr;
  }));
  Write(b, {1, 5, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  ASSERT_TRUE(SendCmd("dev1", Json::object(), "s-2").has_value());
  EXPECT_EQ(ReadSome(a), "s-2|tbl|c1|set");
  // When the registering connection ends, the latest reporter serves the device.
  ::close(a);
  fds_.erase(std::find(fds_.begin(), fds_.end(), a));
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  ASSERT_TRUE(SendCmd("dev1", Json::object(), "s-3").has_value());
  EXPECT_EQ(ReadSome(b), "s-3|tbl|c1|set");
}

TEST_F(ServerFixture, ConnectionScriptSeesOpenAndEndAndCanSend) {
  ScriptSet s;
  s.conn = R"(
function handler(client, state) {
  if (state) {
    client.send(Buffer.from('hi ' + client.getRemoteIp() + ' ' + (client.send('x') || {}).message));
    throw new Error('a failing open does not close');
  }
})";
  Start(s);
  const int fd = Connect();
  EXPECT_EQ(ReadSome(fd), "hi 127.0.0.1 发送数据不是有效的 buffer 对象");
  Write(fd, {1, 3, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
}

TEST_F(ServerFixture, StopClosesEverythingAndQuickClosesLeaveNoEntry) {
  Start();
  for (int i = 0; i < 50; ++i) {
    const int fd = Connect();
    ::close(fd);
    fds_.pop_back();
  }
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 0; }));
  const int a = Connect();
  const int b = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 2; }));
  server->stop(Context::Background());
  EXPECT_EQ(server->clientCount(), 0u);
  for (int fd : {a, b}) {
    bool closed = false;
    ReadSome(fd, 2000ms, &closed);
    EXPECT_TRUE(closed);
  }
  // The listener is gone.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(server->boundPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  server.reset();
}

TEST_F(ServerFixture, TimerReachesEveryOpenConnection) {
  const std::vector<TimerConfig> timers = {
      {false, "* * * * * *", "function handler(cs) {}"},
      {true, "* * * * * *", "   "},
      {true, "@every 1s", R"(
function handler(clients) {
  for (var i = 0; i < clients.length; i++) clients[i].send(Buffer.from('tick' + clients.length));
  throw new Error('a failing run does not stop the timer');
})"},
      {true, "not a schedule", "function handler(cs) {}"},
      // Runs for longer than its period: the activations that come due meanwhile are skipped.
      {true, "@every 1s", "function handler(cs) { apilib.SleepMill(2300); }"},
  };
  const auto& m = metrics::Families();
  const uint64_t ticks = m.timer_ticks.Value(), skipped = m.timer_overlaps_skipped.Value();
  Start({}, 4096, timers);
  const int a = Connect();
  const int b = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 2; }));
  for (int fd : {a, b}) {
    const std::string got = ReadSome(fd, 3000ms);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.substr(0, 5), "tick2");
  }
  // The next tick comes although the script threw.
  EXPECT_THAT(ReadSome(a, 3000ms), HasSubstr("tick2"));
  EXPECT_GE(m.timer_ticks.Value() - ticks, 3u);
  EXPECT_TRUE(WaitFor([&] { return m.timer_overlaps_skipped.Value() - skipped >= 2; }))
      << m.timer_overlaps_skipped.Value() - skipped;
}

// The client object as a script sees it: the order of its functions and the value each answers
// with. The command script evaluates one expression per command and hands back its value as the
// command's failure text, so every answer is checked exactly as the script received it.
TEST_F(ServerFixture, ClientObjectAnswersWithValuesAndNeverThrows) {
  ScriptSet s;
  s.command = R"(
function handler(client, serialNo, table, customId, command) {
  var v = (new Function('client', 'return ' + command.params.expr))(client);
  if (v === undefined) return 'undefined';
  if (v instanceof Error) return 'Error: ' + v.message;
  if (typeof v === 'object' && v !== null) return JSON.stringify({ success: v.success, message: String(v.message) });
  return String(v);
})";
  Start(s);
  const int fd = Connect();
  Write(fd, {1, 1, 0, 0});  // c1 reports: commands for dev1 reach this connection
  ASSERT_TRUE(app.WaitPoints(1));

  const auto eval = [&](const std::string& expr) {
    const Status st = SendCmd("dev1", Json{{"expr", expr}});
    return st ? std::string("<success>") : st.error().Text();
  };
  struct Case {
    const char* expr;
    std::string want;
  };
  const Case cases[] = {
      {"Object.keys(client).join(',')",
       "saveWorkTableRow,updateWorkTableRowById,queryWorkTable,getContext,removeContext,"
       "getContextIds,getDeviceContext,removeDeviceContext,getDeviceContextIds,send,register,"
       "unregister,getRemoteAddr,getRemoteIp,getDeviceId,reportCommand"},
      {"client.send('abc')", "Error: 发送数据不是有效的 buffer 对象"},
      {"client.send(Buffer.alloc(0))", "Error: 发送内容为空"},
      {"client.send()", "Error: 无效的内容"},
      {"client.send(NaN)", "Error: 无效的内容"},
      // A single text is taken as it is; the registry skips identifiers no table knows.
      {"client.register('nobody')", "undefined"},
      {"client.register(['nobody'])",
       "无效的设备列表, 根据设备标识 nobody 未找到设备, 请检查该设备是否已添加或自定义标识是否正确"},
      {"client.register(['c2', 7])", "无效的设备标识类型, 必须为字符串: 7"},
      {"client.register([])", "无效的设备列表"},
      {"client.register()", "无效的设备列表"},
      {"client.register({a: 1})", "无效的设备列表, 无效的设备标识列表, map[a:1]"},
      {"client.unregister()", "设备列表为空"},
      {"client.unregister(5)", "无效的设备列表, 无效的设备标识列表, 5"},
      {"client.getRemoteIp()", "127.0.0.1"},
      {"client.getDeviceId('c2')", "dev2"},
      {"client.getDeviceId('none')", "undefined"},
      {"client.reportCommand('s', '  ', 'c1', 'Success', 'r')",
       "Error: 上报指令执行结果, 工作表标识[]或设备标识[c1]为空"},
      {"client.reportCommand('s', 'tbl', 'zz', 'Success', 'r')",
       "Error: 上报指令执行结果, 未在工作表 'tbl' 中找到 'zz' 对应的设备信息"},
      {"client.reportCommand('', ' tbl ', 'c1', 'Success', 'r')",
       "Error: 上报指令执行结果失败, serialNo 不能为空"},
      {"client.reportCommand('s-9', 'tbl', 'c1', 'Success')", "undefined"},
      // The work tables answer with result objects, also without a platform client.
      {"client.queryWorkTable('  ', {a: 1})", R"({"success":false,"message":"工作表ID不能为空"})"},
      {"client.queryWorkTable('t', {a: 1})", R"({"success":false,"message":"Error: 平台接口客户端不可用"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;

  // register(['c2', 7]) bound the known identifier despite the failure next to it.
  const auto mgr = server->clientContext()->deviceMgr;
  EXPECT_NE(mgr->GetClientByTableAndDeviceId("tbl", "dev2"), nullptr);
  // unregister releases the known identifiers and ignores the unknown ones.
  EXPECT_EQ(eval("client.unregister(['c2', 'nobody'])"), "undefined");
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("tbl", "dev2"), nullptr);

  // Only the successful report and the refused one reached the application; the refusal also
  // became a platform log at error level.
  std::lock_guard l(app.mu);
  ASSERT_EQ(app.runLogs.size(), 2u);
  EXPECT_EQ(app.runLogs[1].SerialNo, "s-9");
  EXPECT_EQ(app.runLogs[1].Status, "Success");
  EXPECT_EQ(app.runLogs[1].Desc, "");
  EXPECT_EQ(app.errors, std::vector<std::string>{"tbl/dev1"});
  EXPECT_EQ(app.infos, std::vector<std::string>{"tbl/dev1"});
}

TEST_F(ServerFixture, GetDeviceIdNamesEveryMatch) {
  ScriptSet s;
  s.command = R"(
function handler(client) { var v = client.getDeviceId('dup'); return v instanceof Error ? v.message : 'not an error'; })";
  Model a, b;
  a.Id = "ta";
  a.Devices = {Dev("d1", "dup")};
  a.Devices[0].TableId = "ta";
  b.Id = "tb";
  b.Devices = {Dev("d2", "dup")};
  b.Devices[0].TableId = "tb";
  extraTables = {a, b};
  Start(s);
  const int fd = Connect();
  Write(fd, {1, 1, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  const Status st = SendCmd("dev1", Json::object());
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().Text();
  EXPECT_THAT(text, HasSubstr("根据设备标识 dup 找到多个设备, [map["));
  EXPECT_THAT(text, HasSubstr("map[deviceId:d1 tableId:ta]"));
  EXPECT_THAT(text, HasSubstr("map[deviceId:d2 tableId:tb]"));
}

// When the process runs out of descriptors the server waits and accepts again once some are
// free, instead of giving up on the listener for good.
TEST_F(ServerFixture, AcceptResumesAfterRunningOutOfDescriptors) {
  Start();
  // The client sockets are made while descriptors are still there; filling the table afterwards
  // leaves the server as the one that runs short (a blocked accept has already reserved the
  // descriptor of the first connection, so the shortage shows when its runtimes are to be built).
  const int a = ::socket(AF_INET, SOCK_STREAM, 0);
  const int b = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  fds_.push_back(a);
  fds_.push_back(b);
  std::vector<int> filler;
  const auto fill = [&] {
    for (int d; filler.size() < 1000000 && (d = ::dup(a)) >= 0;) filler.push_back(d);
  };
  fill();
  // Descriptors that other threads held for a moment come free again; take those too.
  std::this_thread::sleep_for(50ms);
  fill();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(server->boundPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshakes into the backlog; taking them needs descriptors.
  const int ra = ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int rb = ::connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::this_thread::sleep_for(200ms);  // let the server meet the full table a few times
  const size_t during = server->clientCount();
  for (int d : filler) ::close(d);
  EXPECT_EQ(during, 0u);
  ASSERT_EQ(ra, 0);
  ASSERT_EQ(rb, 0);
  Write(a, {1, 3, 0, 0});
  Write(b, {2, 4, 0, 0});
  ASSERT_TRUE(app.WaitPoints(2));
  EXPECT_EQ(server->clientCount(), 2u);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads of the driver's own (the engine names them "tsd-..."); the script engine adds a few
// process-wide threads of its own (compilers, a marking helper) on first need.
size_t OwnThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind("tsd-", 0) == 0) ++n;
  }
  return n;
}

// The threads by name, for failure messages.
std::string ThreadNames() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + "; ";
  return out;
}

// Connections that come and go leave no thread, runtime, connection object, group, map entry or
// route behind, and a command for a connection that has ended fails cleanly.
TEST_F(ServerFixture, ConnectCloseCyclesLeaveNothingBehind) {
  Start();
  const int first = Connect();
  Write(first, {1, 1, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  const auto ended = server->clients().front();
  ::close(first);
  fds_.clear();
  ASSERT_TRUE(WaitFor([&] { return ended->ended(); }));
  const Command cmd;
  const Status st = ended->sendCommand(Context::Background(), "s", "tbl", "dev1", cmd);
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(ended->send(std::vector<uint8_t>{1}).has_value());
  EXPECT_EQ(server->clientContext()->deviceMgr->GetClientByTableAndDeviceId("tbl", "dev1"), nullptr);

  const auto churn = [&](int cycles) {
    for (int i = 0; i < cycles; ++i) {
      const int fd = Connect();
      if (i % 2) Write(fd, {2, 2, 0});          // a partial frame, then gone
      if (i % 3 == 0) Write(fd, {1, 2, 0, 0});  // a whole one: a route that must be forgotten
      ::close(fd);
      fds_.pop_back();
    }
  };
  const size_t baseline = OwnThreadCount();
  const auto mgr = server->clientContext()->deviceMgr;
  // Two rounds of 1,000 cycles: after each, once idle, the same counts as before any churn.
  for (int round = 0; round < 2; ++round) {
    churn(1000);
    // Connections are taken in order: once the last one has reported, all were.
    const int last = Connect();
    Write(last, {2, uint8_t(9 + round), 0, 0});
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& p : app.Points()) {
        if (p.ID == "dev2" && std::get<double>(p.Fields[0].Value.v) == 9 + round) return true;
      }
      return false;
    }, 30s));
    ::close(last);
    fds_.pop_back();
    // A thousand closes to settle: on a busy machine that takes longer than the usual limit.
    EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 0; }, 30s)) << "round " << round;
    EXPECT_TRUE(WaitFor([&] { return script::Runtime::LiveCount() == 0; })) << script::Runtime::LiveCount();
    EXPECT_TRUE(WaitFor([&] { return TcpClient::LiveCount() == 1; })) << TcpClient::LiveCount();  // `ended`
    EXPECT_LE(server->engine()->groupCount(), 2u);  // spares for the next connections
    EXPECT_LE(script::Runtime::SpareCount(), 8u);    // and a few runtimes built ahead in them
    EXPECT_EQ(mgr->clientEntries(), 0u) << "round " << round;
    EXPECT_TRUE(WaitFor([&] { return OwnThreadCount() <= baseline; })) << ThreadNames();
  }
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("tbl", "dev1"), nullptr);
  EXPECT_EQ(mgr->GetClientByTableAndDeviceId("tbl", "dev2"), nullptr);
}

// A data-processing or split runtime that cannot be built ends the connection it was for (its
// connection script, which already ran, hears of the end) and no other. Those runtimes are built
// when the first bytes arrive: a connection that sends nothing keeps only its connection runtime.
TEST_F(ServerFixture, ASplitScriptThatFailsToBuildEndsItsConnection) {
  ScriptSet s;
  s.split = "if (globalThis.client === undefined) throw new Error('no split here'); function handler() {}";
  s.conn = "function handler(client, state) { client.getContext('states').put(client.getRemoteAddr() + state, 1); }";
  Start(s);
  const int fd = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  // The connection runtime alone while nothing came.
  EXPECT_TRUE(WaitFor([] { return script::Runtime::LiveCount() == 1; })) << script::Runtime::LiveCount();
  Write(fd, {1});
  bool closed = false;
  ReadSome(fd, 3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 0 && managed->GetContext("states")->Size() == 2; }));
}

// A connection that never sent anything and that the peer closes still gets its split script's
// end-of-stream call (its runtime built for it); one that the driver closes in a stop ends
// without building runtimes only to drop them, and its connection script still hears of the end.
TEST_F(ServerFixture, SilentConnectionsEndWithoutDataRuntimesOnlyWhenTheDriverClosesThem) {
  ScriptSet s;
  s.conn = "function handler(client, state) { client.getContext('states').put(client.getRemoteAddr() + state, 1); }";
  Start(s);
  const auto& splitRuns = metrics::Families().Script(metrics::HandlerKind::kSplit).runs;
  const uint64_t before = splitRuns.Value();
  const int peerClosed = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  ::close(peerClosed);
  fds_.pop_back();
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 0; }));
  EXPECT_EQ(splitRuns.Value() - before, 1u);

  Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  server->stop(Context::Background());
  EXPECT_EQ(splitRuns.Value() - before, 1u);
  EXPECT_EQ(managed->GetContext("states")->Size(), 4u);  // both connections: true, then false
}

// Once the scripts have nothing to do, a group with room builds a few runtimes ahead; the next
// connections take them (and work as usual), and idle time replaces them. Never more than a few.
TEST_F(ServerFixture, IdleTimeBuildsRuntimesForTheNextConnections) {
  Start();
  const int one = Connect();
  Write(one, {1, 1, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  ASSERT_TRUE(WaitFor([] { return script::Runtime::SpareCount() == 4; })) << script::Runtime::SpareCount();
  const size_t live = script::Runtime::LiveCount();
  const int two = Connect();
  Write(two, {2, 7, 0, 0});
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : app.Points()) {
      if (p.ID == "dev2" && std::get<double>(p.Fields[0].Value.v) == 7) return true;
    }
    return false;
  }));
  EXPECT_TRUE(WaitFor([&] { return script::Runtime::LiveCount() == live + 3; })) << script::Runtime::LiveCount();
  EXPECT_TRUE(WaitFor([] { return script::Runtime::SpareCount() == 4; })) << script::Runtime::SpareCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(script::Runtime::SpareCount(), 4u);
  server->stop(Context::Background());
}

// A greeted device that has not sent anything yet still has its split and data-processing runtimes
// to come: idle time builds those ahead in its group too (one connection's worth), even when the
// group has no room left, and its first bytes take them instead of building on the lane.
TEST_F(ServerFixture, IdleTimeBuildsTheRuntimesASilentConnectionWillNeed) {
  engine.connectionsPerGroup = 1;
  Start();
  const int fd = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 1; }));
  // Two in the connection's full group, one in the group made ahead for the next connection.
  ASSERT_TRUE(WaitFor([] { return script::Runtime::SpareCount() == 3; })) << script::Runtime::SpareCount();
  EXPECT_EQ(script::Runtime::LiveCount(), 1u);
  Write(fd, {1, 5, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_TRUE(WaitFor([] { return script::Runtime::LiveCount() == 3; })) << script::Runtime::LiveCount();
  // Its group owes nothing more and has no room: only the group made ahead keeps one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(script::Runtime::SpareCount(), 1u);
  server->stop(Context::Background());
}

// The thread count does not follow the number of connections.
TEST_F(ServerFixture, ThreadsStayTheSameWithManyConnections) {
  Start();
  const int one = Connect();
  Write(one, {1, 1, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  const size_t withOne = OwnThreadCount();
  EXPECT_EQ(withOne, server->engine()->options().ioThreads + server->engine()->options().scriptThreads + 1);
  for (int i = 0; i < 200; ++i) Write(Connect(), {2, uint8_t(i), 0, 0});
  // Two hundred runtimes to build first: on a busy machine that takes longer than the usual limit.
  ASSERT_TRUE(app.WaitPoints(201, 60s));
  EXPECT_EQ(server->clientCount(), 201u);
  EXPECT_TRUE(WaitFor([&] { return OwnThreadCount() == withOne; })) << ThreadNames();
  // The script engine's own threads are per process, not per connection or group.
  EXPECT_LE(ThreadCount() - OwnThreadCount(), 8u) << ThreadNames();
}

// stop returns only when no script of the server runs any more: the clean-up of every connection
// it closed (connection script with false) has run, and nothing runs afterwards. The clean-ups
// take a while, but all five together far less than the stop's grace period, also in the
// ThreadSanitizer build on a busy machine (with 200 ms each they overran it there).
TEST_F(ServerFixture, StopReturnsWhenNoScriptRunsAnyMore) {
  ScriptSet s;
  s.conn = R"(
function handler(client, state) {
  if (!state) { apilib.SleepMill(50); client.getContext('ends').put(client.getRemoteAddr(), 1); }
})";
  Start(s);
  for (int i = 0; i < 5; ++i) Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 5; }));
  server->stop(Context::Background());
  const auto ends = managed->GetContext("ends");
  EXPECT_EQ(ends->Size(), 5u);
  EXPECT_EQ(server->engine()->pool().threadCount(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ends->Size(), 5u);
  server.reset();  // nothing of it may run now
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A clean-up script that never ends is cancelled: stop still returns. The cancellation is reported
// once by the server and by the script it interrupted; the connections still waiting behind that
// script in their group end without running theirs, and are not each logged as failures.
TEST_F(ServerFixture, StopCancelsAScriptThatWouldNotEnd) {
  engine.timeLimit = 0ms;
  ScriptSet s;
  s.conn = "function handler(client, state) { if (!state) while (true) {} }";
  Start(s);
  for (int i = 0; i < 3; ++i) Connect();  // one group: their clean-ups queue behind the first
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 3; }));
  ::testing::internal::CaptureStderr();
  server->stop(Context::Background());
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server->engine()->pool().threadCount(), 0u);
  EXPECT_EQ(Count(out, "中止仍在运行的脚本"), 1u) << out;
  EXPECT_EQ(Count(out, "执行连接处理脚本失败"), 1u) << out;
  EXPECT_EQ(Count(out, "服务已停止, 脚本运行被中止"), 1u) << out;
}

// Thousands of connections closed at once take longer than the grace period to run their clean-up
// scripts one after another; while they keep ending, none is cancelled.
TEST_F(ServerFixture, StopLetsCleanUpsThatKeepEndingAllRun) {
  engine.scriptThreads = 1;  // every clean-up waits for the one before it
  engine.maxScriptThreads = 1;
  ScriptSet s;
  s.conn = R"(
function handler(client, state) {
  if (!state) { apilib.SleepMill(60); client.getContext('ends').put(client.getRemoteAddr(), 1); }
})";
  Start(s);
  constexpr int kConns = 50;  // 3 s of clean-up against a grace period of 2 s
  for (int i = 0; i < kConns; ++i) Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == size_t(kConns); }));
  server->stop(Context::Background());
  EXPECT_EQ(managed->GetContext("ends")->Size(), size_t(kConns));
}

// Loops for ever on a packet starting with 9; any other packet gives one point.
constexpr const char* kLoopsOnNine = R"(
function handler(client, buf) {
  if (buf[0] === 9) while (true) {}
  return [{ id: 'c' + buf[0], values: { t: buf[1] } }];
})";

// A data-processing script that loops holds up only the connections of its group: the others keep
// publishing. With a time limit the looping run is ended and the connection carries on.
TEST_F(ServerFixture, ALoopingScriptDelaysOnlyItsOwnGroup) {
  engine.connectionsPerGroup = 1;
  engine.timeLimit = 0ms;  // only stop ends the loop
  ScriptSet s;
  s.parse = kLoopsOnNine;
  Start(s);
  const int a = Connect();
  const int b = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 2; }));
  Write(a, {9, 0, 0, 0});
  for (uint8_t i = 1; i <= 20; ++i) {
    Write(b, {2, i, 0, 0});
    ASSERT_TRUE(app.WaitPoints(i)) << "the loop held up another group's connection";
  }
}

TEST_F(ServerFixture, TheTimeLimitEndsALoopingRunAndTheConnectionCarriesOn) {
  engine.timeLimit = 300ms;
  ScriptSet s;
  s.parse = kLoopsOnNine;
  Start(s);
  const int a = Connect();
  Write(a, {9, 0, 0, 0, 1, 5, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(std::get<double>(app.Points()[0].Fields[0].Value.v), 5);
  EXPECT_EQ(server->clientCount(), 1u);
}

// The packets of one read are cut and parsed inside one entry into the engine: each parse run has
// the whole time limit, however long the earlier runs of the read took, and a runaway run in the
// middle of the read does not stop the packets after it.
TEST_F(ServerFixture, EachPacketOfAReadHasTheWholeTimeLimit) {
  engine.timeLimit = 300ms;
  ScriptSet s;
  s.parse = R"(
function handler(client, buf) {
  if (buf[0] === 9) while (true) {}
  if (buf[0] === 8) { var t = Date.now(); while (Date.now() - t < 200) {} }
  return [{ id: 'c1', values: { t: buf[1] } }];
})";
  Start(s);
  const int a = Connect();
  Write(a, {8, 1, 0, 0, 8, 2, 0, 0, 8, 3, 0, 0, 9, 0, 0, 0, 8, 4, 0, 0, 1, 5, 0, 0});
  ASSERT_TRUE(app.WaitPoints(5));
  std::vector<double> values;
  for (const auto& p : app.Points()) values.push_back(std::get<double>(p.Fields[0].Value.v));
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(server->clientCount(), 1u);
}

// Newline-ended text frames "<custom id> <value>"; "loop" loops for ever, anything else throws.
constexpr const char* kSplitLines = R"(
function handler(client, buf) {
  var end = buf.indexOf(10);
  if (end < 0) return undefined;
  if (end === 0) return { drop: 1 };
  return { package: { start: 0, length: end, next: end + 1 } };
})";
constexpr const char* kParseLines = R"(
function handler(client, buf) {
  var text = buf.toString('latin1');
  if (text === 'loop') while (true) {}
  var m = /^([cs][0-9]+) ([0-9]+)$/.exec(text);
  if (!m) throw new Error('not a frame');
  return [{ id: m[1], values: { t: Number(m[2]) } }];
})";

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Hostile and broken peers beside twenty well-behaved ones, with a timer ticking and commands
// coming in: a parse run that loops (ended by the time limit, each of its packets reported with
// the limit's text), random bytes (lost packet by packet, the connection stays), a megabyte with
// no frame end (that connection alone is closed once its receive buffer is full), and a frame
// that arrives one byte at a time. Every frame of the others is published, commands are answered
// and every connection still hears the timer.
TEST_F(ServerFixture, BadPeersCostOnlyThemselves) {
  engine.timeLimit = 500ms;
  Model steadyTable;
  steadyTable.Id = "tbl2";
  constexpr int kSteady = 20, kRounds = 10;
  for (int i = 0; i < kSteady; ++i) {
    steadyTable.Devices.push_back(Dev("s" + std::to_string(i), "s" + std::to_string(i)));
    steadyTable.Devices.back().TableId = "tbl2";
  }
  extraTables.push_back(steadyTable);
  ScriptSet s;
  s.split = kSplitLines;
  s.parse = kParseLines;
  const std::vector<TimerConfig> timers = {{true, "@every 1s", R"(
function handler(clients) {
  for (var i = 0; i < clients.length; i++) clients[i].send(Buffer.from('tick\n'));
})"}};
  Start(s, 4096, timers);
  std::vector<int> steady;
  for (int i = 0; i < kSteady; ++i) steady.push_back(Connect());
  const int looper = Connect(), garbage = Connect(), burst = Connect(), slow = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == size_t(kSteady + 4); }));
  auto& overflows = metrics::Families().ConnectionsClosed(metrics::CloseReason::kBufferOverflow);
  const uint64_t overflowsBefore = overflows.Value();
  log::test::CaptureFd capture(STDERR_FILENO);

  // One byte every 300 ms.
  std::thread trickle([&] {
    for (char c : std::string("c2 7\n")) {
      Write(slow, {uint8_t(c)});
      std::this_thread::sleep_for(300ms);
    }
  });
  Write(looper, Bytes("loop\nloop\nloop\nc1 3\n"));
  std::mt19937 random(1);
  std::vector<uint8_t> noise(64 * 1024);
  for (auto& b : noise) b = uint8_t(random());
  Write(garbage, noise);
  Write(garbage, Bytes("\nc1 4\n"));
  // The megabyte goes out while the driver reads; it closes the connection part way through.
  std::thread flood([&] {
    const std::vector<uint8_t> chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) {
      if (::send(burst, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSteady; ++i) Write(steady[size_t(i)], Bytes("s" + std::to_string(i) + " " + std::to_string(round) + "\n"));
    if (round > 0) {  // once the device has reported, its command goes to its connection
      Command c;
      c.Name = "set";
      const std::string dev = "s" + std::to_string(round - 1);
      const bool reported = WaitFor([&] {
        for (const auto& p : app.Points()) {
          if (p.ID == dev) return true;
        }
        return false;
      });
      EXPECT_TRUE(reported) << dev;  // no ASSERT: the peers' threads still have to be joined
      const Status st = server->sendCommand(Context::Background(), "s-" + dev, "tbl2", dev, c);
      EXPECT_TRUE(st.has_value()) << dev << ": " << st.error().Text();
    }
    std::this_thread::sleep_for(100ms);
  }
  trickle.join();
  flood.join();

  ASSERT_TRUE(app.WaitPoints(kSteady * kRounds + 3, 30s)) << app.Points().size();
  std::this_thread::sleep_for(100ms);
  std::set<std::pair<std::string, double>> got;
  for (const auto& p : app.Points()) got.emplace(p.ID, std::get<double>(p.Fields[0].Value.v));
  EXPECT_EQ(got.size(), size_t(kSteady * kRounds + 3));
  for (int i = 0; i < kSteady; ++i) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(got.count({"s" + std::to_string(i), round})) << "s" << i << " round " << round;
    }
  }
  EXPECT_TRUE(got.count({"dev1", 3})) << "the looping connection carried on";
  EXPECT_TRUE(got.count({"dev1", 4})) << "the connection that sent garbage carried on";
  EXPECT_TRUE(got.count({"dev2", 7})) << "the frame sent byte by byte";

  bool closed = false;
  ReadSome(burst, 3000ms, &closed);
  EXPECT_TRUE(closed) << "a megabyte without a frame end";
  EXPECT_EQ(overflows.Value() - overflowsBefore, 1u);
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == size_t(kSteady + 3); }));
  for (int fd : {steady[0], looper, garbage, slow}) {
    EXPECT_THAT(ReadSome(fd, 3000ms), HasSubstr("tick")) << "fd " << fd;
  }
  const std::string log = capture.Finish();
  // Each looping packet, named by its bytes ("loop"), with the limit's text.
  EXPECT_EQ(Count(log, "数据处理脚本执行失败, 接收到的数据 [108 111 111 112], 数据处理脚本运行超过时间限制 500ms, 已中止"), 3u)
      << log.substr(0, 4000);
  EXPECT_THAT(log, HasSubstr("not a frame"));
  EXPECT_THAT(log, HasSubstr("从客户端读取数据异常"));
}

class NoSettings final : public platform::SettingsStore {
 public:
  Status MergeConfigMap(const Json&) override { return Ok(); }
  Json Get(std::string_view) const override { return nullptr; }
};

// A work-table call that waits for a platform that does not answer holds up only its own group:
// another connection keeps publishing and answering commands meanwhile; once the platform answers,
// the waiting connection carries on with the frame behind the call.
TEST_F(ServerFixture, AWorkTableCallThatWaitsHoldsUpOnlyItsOwnGroup) {
  std::string why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_NE(etcd, nullptr) << why;
  auto core = testsupport::FakePlatformCore::Start();
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(etcd->Put("/microservices/core/c1", core->RegistryRecord("c1", "core")));
  platform::EtcdConfig ec;
  ec.Endpoints = {etcd->endpoint()};
  auto etcdClient = platform::EtcdClient::New(ec);
  ASSERT_TRUE(etcdClient) << etcdClient.error().Text();
  platform::Config cfg;
  cfg.Type = "project";
  cfg.Timeout = 30;  // seconds: the longest a held call could wait
  NoSettings store;
  auto platformClient = platform::NewClient(*etcdClient, cfg, store);
  ASSERT_TRUE(platformClient) << platformClient.error().Text();
  apiClient = platformClient->first;
  core->SetTableHandler([](const testsupport::FakeCall&) { return testsupport::FakeReply::Success("[]"); });

  engine.connectionsPerGroup = 1;
  ScriptSet s;
  s.parse = R"(
function handler(client, buf) {
  if (buf[0] === 9) return [{ id: 'c1', values: { t: client.queryWorkTable('rows', { a: 1 }).success ? 1 : 0 } }];
  return [{ id: 'c' + buf[0], values: { t: buf[1] } }];
})";
  Start(s);
  const int waiting = Connect(), other = Connect();
  ASSERT_TRUE(WaitFor([&] { return server->clientCount() == 2; }));
  const auto last = [&] { return std::get<double>(app.Points().back().Fields[0].Value.v); };
  // The platform is found through the registry's watch, which may still be on its first read.
  size_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    Write(waiting, {9, 0, 0, 0});
    ASSERT_TRUE(app.WaitPoints(++seen));
    if (last() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(last(), 1) << "the platform was never reached";

  const int queries = core->CountOf("Query");
  core->HoldTableCalls(true);
  Write(waiting, {9, 0, 0, 0, 1, 7, 0, 0});  // the held call, then a frame behind it
  std::this_thread::sleep_for(200ms);
  for (uint8_t i = 1; i <= 10; ++i) {
    Write(other, {2, i, 0, 0});
    ASSERT_TRUE(app.WaitPoints(seen + i)) << "the waiting call held up another group's connection";
  }
  EXPECT_TRUE(SendCmd("dev2", Json::object()).has_value());
  // All of that happened while the call still waited: nothing of `waiting` came meanwhile.
  size_t fromWaiting = 0;
  for (const auto& p : app.Points()) fromWaiting += p.ID == "dev1";
  EXPECT_EQ(fromWaiting, seen);
  EXPECT_EQ(core->CountOf("Query"), queries + 1);

  core->HoldTableCalls(false);
  ASSERT_TRUE(app.WaitPoints(seen + 12, 20s));
  std::vector<double> fromWaitingAfter;
  for (const auto& p : app.Points()) {
    if (p.ID == "dev1") fromWaitingAfter.push_back(std::get<double>(p.Fields[0].Value.v));
  }
  ASSERT_EQ(fromWaitingAfter.size(), seen + 2);
  EXPECT_EQ(fromWaitingAfter[seen], 1);
  EXPECT_EQ(fromWaitingAfter[seen + 1], 7);
  server->stop(Context::Background());
  platformClient->second();
}

// A broker slower than the devices stops the reads: the device's writes back up in TCP instead of
// piling up in the driver, and every frame is published once the broker takes them again.
TEST_F(ServerFixture, ASlowBrokerStopsTheReadsInsteadOfBuffering) {
  ScriptSet s;
  s.split = R"(
function handler(client, buf) {
  if (buf.length < 1024) return undefined;
  return { package: { start: 0, length: 1024, next: 1024 } };
})";
  app.Hold();
  Start(s, 4096);
  const int fd = Connect();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> frame(1024, 1);  // every byte 1: a frame boundary anywhere reads the same
  size_t written = 0, idle = 0;
  constexpr size_t kCap = 256u << 20;
  // Write until the connection takes nothing for a while (or far more than the driver may hold).
  while (written < kCap && idle < 40) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A frame cut short by a full socket is finished by the next send.
      written += size_t(n);
      idle = 0;
      if (size_t(n) < frame.size()) std::rotate(frame.begin(), frame.begin() + n, frame.end());
    } else {
      ++idle;
      std::this_thread::sleep_for(25ms);
    }
  }
  EXPECT_LT(written, kCap) << "the driver kept reading while the broker took nothing";
  app.Release();
  ASSERT_TRUE(app.WaitPoints(written / 1024, 60s)) << app.Points().size() << " of " << written / 1024;
}

// A device that reads nothing fills only its own bounded queue: a send beyond it fails at once, the
// connection's other work goes on, and after the write timeout the device is closed.
TEST_F(ServerFixture, ADeviceThatReadsNothingIsBoundedAndClosed) {
  engine.writeQueueBytes = 64 * 1024;
  engine.writeTimeout = 1000ms;
  ScriptSet s;
  s.command = R"(
function handler(client, serialNo, table, customId, command) {
  var p = command.params || {};
  if (p.size) return Buffer.alloc(p.size);
  var e = client.send(Buffer.alloc(10));
  return e ? e.message : 'queued';
})";
  Start(s);
  const int fd = Socket(4096);
  Write(fd, {1, 1, 0, 0});
  ASSERT_TRUE(app.WaitPoints(1));
  Status big;
  std::thread bigCommand([&] { big = SendCmd("dev1", Json{{"size", 16 << 20}}); });
  // The big write waits for a device that does not read; the connection still runs commands, and
  // a send that does not fit in the queue fails at once.
  Status probe;
  for (int i = 0; i < 100; ++i) {
    probe = SendCmd("dev1", Json::object(), "s-probe");
    if (!probe && probe.error().Text().rfind("发送队列已满", 0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Text().rfind("发送队列已满", 0), 0u) << probe.error().Text();
  bigCommand.join();
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Text(), HasSubstr("i/o timeout"));
  EXPECT_TRUE(WaitFor([&] { return server->clientCount() == 0; }));
}

TEST(TcpServerBuild, TimerThatDoesNotCompileFailsTheBuild) {
  RecordingApp app;
  auto scripts = script::CompileScripts({kParseByIndex, kSplitFixed4, kCommandEcho, kConnNoop});
  ASSERT_TRUE(scripts.has_value());
  ServerParts parts;
  parts.runCtx = Context::Background();
  parts.app = &app;
  parts.scripts = *scripts;
  parts.timers = {{false, "", ""}, {true, "@every 1s", "function handler( {"}};
  auto built = newTcpServer(std::move(parts));
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().Text(), HasSubstr("创建服务器: 定时器 1 脚本编译失败, "));
}

TEST(TcpServerStart, PortInUseAndInvalidPort) {
  RecordingApp app;
  auto scripts = script::CompileScripts({kParseByIndex, kSplitFixed4, kCommandEcho, kConnNoop});
  ASSERT_TRUE(scripts.has_value());
  auto make = [&] {
    ServerParts parts;
    parts.runCtx = Context::Background();
    parts.app = &app;
    parts.scripts = *scripts;
    return *newTcpServer(std::move(parts));
  };
  auto first = make();
  ASSERT_TRUE(first->start(0, 0, 4096).has_value());
  auto second = make();
  const Status st = second->start(first->boundPort(), 0, 4096);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr(fmt::format("监听地址 :{} 失败", first->boundPort())));
  const Status bad = make()->start(70000, 0, 4096);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("无效的端口 70000, "));
  first->stop(Context::Background());
  second->stop(Context::Background());
}


// The reader takes bytes already waiting in the socket on its own thread: nothing when the socket
// is empty, the bytes, the end of the stream, and after a close never the descriptor again (its
// number may already belong to another connection).
TEST(TcpConnectionTryRead, EmptyBytesEndAndClosed) {
  auto engine = Engine::New(EngineOptions::Defaults());
  engine->Start();
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acceptor(engine->io(), {asio::ip::address_v4::loopback(), 0});
  const auto pair = [&] {
    asio::ip::tcp::socket peer(engine->io());
    peer.connect(acceptor.local_endpoint());
    auto conn = TcpConnection::New(engine, acceptor.accept(), {}, "peer");
    return std::make_pair(std::move(peer), conn);
  };
  const auto waitFor = [](const std::function<bool()>& cond) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  std::array<uint8_t, 16> buf{};
  {
    auto [peer, conn] = pair();
    EXPECT_FALSE(conn->TryRead(buf).has_value());
    asio::write(peer, asio::buffer(std::string("abc")));
    std::optional<TcpConnection::ReadOutcome> got;
    ASSERT_TRUE(waitFor([&] { return (got = conn->TryRead(buf)).has_value(); }));
    EXPECT_EQ(got->n, 3u);
    EXPECT_FALSE(got->eof || got->err);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
    peer.close();
    ASSERT_TRUE(waitFor([&] { return (got = conn->TryRead(buf)).has_value(); }));
    EXPECT_TRUE(got->eof);
    EXPECT_FALSE(got->err);
    conn->Close();
  }
  {
    auto [peer, conn] = pair();
    asio::write(peer, asio::buffer(std::string("left unread")));
    conn->Close();
    const auto got = conn->TryRead(buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->n, 0u);
    ASSERT_TRUE(got->err.has_value());
    EXPECT_THAT(got->err->Text(), HasSubstr("use of closed network connection"));
  }
  engine->Stop();
}
}  // namespace
}  // namespace tsd::driver
