// The driver object with its real server: starts, restarts, stops and commands over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/metric_families.h"
#include "driver/tcp_server_driver.h"
#include "common/instance_file.h"
#include "sdk/readiness.h"
#include "process.h"
#include "recording_app.h"
#include "socket_read.h"

namespace tsd::driver {
namespace {

using ::testing::HasSubstr;

// Builds a driver configuration with one table and two devices. The split handler cuts two-byte
// packets; the parse handler takes the first byte as the custom ID and the second as tag t. The
// bytes 01 05 thus give ID M1 and t = 5, which belongs to dev1.
std::string Config(const std::string& commandScript) {
  const Json cfg = {
      {"id", "inst"},
      {"device",
       {{"settings",
         {{"splitHandler",
           "function handler(c, b) { return b.length < 2 ? undefined : {package:{start:0,length:2,next:2}}; }"},
          {"parseHandler", "function handler(c, b) { return [{ id: 'M' + b[0], values: { t: b[1] } }]; }"},
          {"commandHandler", commandScript},
          {"connectionHandler", "function handler(c, s) {}"}}}}},
      {"tables",
       {{{"id", "tbl"},
         {"device", {{"tags", {{{"id", "t"}, {"name", "T"}}}}}},
         {"devices",
          {{{"id", "dev1"}, {"device", {{"settings", {{"customID", "M1"}}}}}},
           {{"id", "dev2"}, {"device", {{"settings", {{"customID", "M2"}}}}}}}}}}}};
  return cfg.dump();
}

// For 'report' the script files the run log itself and returns undefined if that worked. Any other
// command name returns bytes for the device, such as "M1:set" for dev1, so a test can tell from
// the reply which device was addressed.
constexpr const char* kCommandScript = R"(
function handler(client, serialNo, table, customId, command) {
  if (command.name === 'report') {
    var e = client.reportCommand(serialNo, table, customId, 'Success', 'done 100%');
    return e ? e.message : undefined;
  }
  return Buffer.from(customId + ':' + command.name);
})";

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::FreePort();
    drv = NewTcpServer(nullptr, port);
  }
  // Stop also runs after a test that has already stopped the driver or whose start failed, so its
  // result is dropped.
  void TearDown() override {
    (void)drv->Stop(Context::Background(), app);
    for (int fd : fds) ::close(fd);
  }
  // Retries for about two seconds (100 tries, 20 ms apart), with a new socket for each try because
  // a socket whose connect failed can't portably be reused. Failure returns -1 without ending the
  // test; the caller's asserted send then fails.
  int Connect() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fds.push_back(fd);
        return fd;
      }
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no listener on " << port;
    return -1;
  }
  // A poll that gives up after three seconds without data.
  static std::string Read(int fd, bool* closed = nullptr) {
    return ReadSome(fd, std::chrono::milliseconds(3000), closed);
  }
  // The device argument is the configured id ("dev1"), not the custom ID ("M1") that the packets
  // carry.
  Result<Json> Run(const std::string& device, const std::string& name, const std::string& serial) {
    return drv->Run(Context::Background(), app,
                    sdk::Command{"tbl", device, serial, Json{{"name", name}}.dump()});
  }

  int port = 0;
  // Declared before drv and so destroyed after it, which keeps the application alive while the
  // driver is torn down.
  RecordingApp app;
  std::unique_ptr<TcpServerDriver> drv;
  std::vector<int> fds;
};

TEST_F(DriverFixture, CommandsRouteToTheReportingConnectionAndFailuresAreReported) {
  ASSERT_TRUE(drv->Start(Context::Background(), app, Config(kCommandScript)).has_value());

  // Nothing has connected yet, so no connection is known for dev1. The command must fail and also
  // leave a run log under its own serial number.
  auto r = Run("dev1", "set", "s-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "未找到设备所属客户端连接, 设备未注册或设备未上报实时数据");
  {
    // The lock must end with this block: WaitPoints below takes the same non-recursive mutex.
    std::lock_guard l(app.mu);
    ASSERT_EQ(app.runLogs.size(), 1u);
    EXPECT_EQ(app.runLogs[0].Status, "Failure");
    EXPECT_EQ(app.runLogs[0].SerialNo, "s-1");
    EXPECT_EQ(app.errors.size(), 1u);
  }

  const int a = Connect();
  const int b = Connect();
  ASSERT_EQ(::send(a, "\x01\x05", 2, 0), 2);
  ASSERT_EQ(::send(b, "\x02\x06", 2, 0), 2);
  // Commands find their connection through reported data, so both reports must have arrived before
  // the first command is sent.
  ASSERT_TRUE(app.WaitPoints(2));
  ASSERT_TRUE(Run("dev2", "set", "s-2").has_value());
  EXPECT_EQ(Read(b), "M2:set");
  ASSERT_TRUE(Run("dev1", "set", "s-3").has_value());
  EXPECT_EQ(Read(a), "M1:set");

  // The script reports the outcome itself.
  ASSERT_TRUE(Run("dev1", "report", "s-4").has_value());
  std::lock_guard l(app.mu);
  // The two successful "set" commands add no run log. Entry 0 is still the failure of s-1, and
  // entry 1 comes from the script's own report.
  ASSERT_EQ(app.runLogs.size(), 2u);
  EXPECT_EQ(app.runLogs[1].SerialNo, "s-4");
  EXPECT_EQ(app.runLogs[1].Status, "Success");
  EXPECT_EQ(app.runLogs[1].Desc, "done 100%");
}

// What the connection engine counts, read back as differences (the counters are the process's).
struct EngineCounts {
  // Signed, because the number of open connections can fall between two snapshots.
  int64_t open;
  uint64_t accepted, peerClosed, driverStop, received, sent, packets, records;
  uint64_t splitRuns, parseRuns, commandRuns, connectionRuns;
  uint64_t routed, failed, noConnection;

  static EngineCounts Now() {
    const auto& m = metrics::Families();
    using metrics::CloseReason;
    using metrics::HandlerKind;
    // The values fill the fields by position, so their order must match the declarations above.
    // Two swapped counters of the same type would still compile and be compared under the wrong
    // names.
    return {m.connections_open.Value(),
            m.connections_accepted.Value(),
            m.ConnectionsClosed(CloseReason::kPeerClosed).Value(),
            m.ConnectionsClosed(CloseReason::kDriverStop).Value(),
            m.bytes_received.Value(),
            m.bytes_sent.Value(),
            m.packets_cut.Value(),
            m.records_parsed.Value(),
            m.Script(HandlerKind::kSplit).runs.Value(),
            m.Script(HandlerKind::kParse).runs.Value(),
            m.Script(HandlerKind::kCommand).runs.Value(),
            m.Script(HandlerKind::kConnection).runs.Value(),
            m.commands_routed.Value(),
            m.commands_failed.Value(),
            m.commands_no_connection.Value()};
  }
};

TEST_F(DriverFixture, ConnectionsTrafficScriptsAndCommandsAreCounted) {
  // Taken before the start, so that counts left by earlier tests in the same process drop out of
  // the differences.
  const EngineCounts before = EngineCounts::Now();
  ASSERT_TRUE(drv->Start(Context::Background(), app, Config(kCommandScript)).has_value());
  EXPECT_TRUE(sdk::ProcessReadiness().ServerListening());

  const int a = Connect();
  const int b = Connect();
  // Two packets on a, one on b.
  ASSERT_EQ(::send(a, "\x01\x05\x01\x06", 4, 0), 4);
  ASSERT_EQ(::send(b, "\x02\x06", 2, 0), 2);
  ASSERT_TRUE(app.WaitPoints(3));
  ASSERT_TRUE(Run("dev1", "set", "s-1").has_value());
  // Reading each reply before sending the next command keeps the two replies from arriving joined
  // in one read.
  EXPECT_EQ(Read(a), "M1:set");
  ASSERT_TRUE(Run("dev1", "again", "s-2").has_value());
  EXPECT_EQ(Read(a), "M1:again");
  // Neither this table nor this device is in the configuration, so the command counts as having no
  // connection.
  auto none = drv->Run(Context::Background(), app, sdk::Command{"other", "dev9", "s-3", Json{{"name", "x"}}.dump()});
  ASSERT_FALSE(none.has_value());
  // dev1 does have a connection, but the payload can't be decoded. The command counts as failed
  // without a run of the command script, which is why commandRuns grows by two.
  auto bad = drv->Run(Context::Background(), app, sdk::Command{"tbl", "dev1", "s-4", "not json"});
  ASSERT_FALSE(bad.has_value());

  // b hangs up; a is closed by the stop.
  ::close(b);
  // The descriptor is already closed. TearDown must not close the number again, as it could belong
  // to another socket by then.
  fds.erase(std::find(fds.begin(), fds.end(), b));
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Waits until the server has noticed the hang-up. If the stop came first, b could be counted
  // under driverStop instead of peerClosed.
  while (EngineCounts::Now().peerClosed == before.peerClosed && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(drv->Stop(Context::Background(), app).has_value());
  EXPECT_FALSE(sdk::ProcessReadiness().ServerListening());

  const EngineCounts after = EngineCounts::Now();
  EXPECT_EQ(after.accepted - before.accepted, 2u);
  EXPECT_EQ(after.open - before.open, 0);
  EXPECT_EQ(after.peerClosed - before.peerClosed, 1u);
  EXPECT_EQ(after.driverStop - before.driverStop, 1u);
  // Four bytes on a and two on b.
  EXPECT_EQ(after.received - before.received, 6u);
  EXPECT_EQ(after.sent - before.sent, std::string("M1:setM1:again").size());
  EXPECT_EQ(after.packets - before.packets, 3u);
  EXPECT_EQ(after.records - before.records, 3u);
  // Split runs: one per packet, one per "need more" and one at each end of stream at least.
  EXPECT_GE(after.splitRuns - before.splitRuns, 5u);
  EXPECT_EQ(after.parseRuns - before.parseRuns, 3u);
  EXPECT_EQ(after.commandRuns - before.commandRuns, 2u);
  EXPECT_EQ(after.connectionRuns - before.connectionRuns, 4u);  // true and false for each
  EXPECT_EQ(after.routed - before.routed, 2u);
  EXPECT_EQ(after.noConnection - before.noConnection, 1u);
  EXPECT_EQ(after.failed - before.failed, 1u);  // the undecodable command; not the one without a connection
}

TEST_F(DriverFixture, SecondStartReplacesTheServerAndClosesOldConnections) {
  ASSERT_TRUE(drv->Start(Context::Background(), app, Config(kCommandScript)).has_value());
  const int old = Connect();
  ASSERT_EQ(::send(old, "\x01\x05", 2, 0), 2);
  ASSERT_TRUE(app.WaitPoints(1));

  // Started again without a stop in between: the driver itself has to give up the old server and
  // take the same port again.
  ASSERT_TRUE(drv->Start(Context::Background(), app, Config(kCommandScript)).has_value());
  bool closed = false;
  Read(old, &closed);
  EXPECT_TRUE(closed);
  // The new registry knows nothing of the old connection.
  auto r = Run("dev1", "set", "s-1");
  ASSERT_FALSE(r.has_value());

  const int fresh = Connect();
  ASSERT_EQ(::send(fresh, "\x01\x07", 2, 0), 2);
  // The application counts points across restarts, so 2 means the one from the old connection plus
  // this one.
  ASSERT_TRUE(app.WaitPoints(2));
  ASSERT_TRUE(Run("dev1", "set", "s-2").has_value());
  EXPECT_EQ(Read(fresh), "M1:set");

  ASSERT_TRUE(drv->Stop(Context::Background(), app).has_value());
  Read(fresh, &closed);
  EXPECT_TRUE(closed);
  auto after = Run("dev1", "set", "s-3");
  ASSERT_FALSE(after.has_value());
  // A stopped driver gives a different error from a running one that has no connection for the
  // device.
  EXPECT_EQ(after.error().Text(), "驱动未启动或已停止, 请重启驱动");
  EXPECT_TRUE(drv->Stop(Context::Background(), app).has_value());
}

TEST_F(DriverFixture, PortInUseFailsTheStart) {
  // With IPV6_V6ONLY off, a socket on the IPv6 wildcard address takes the port for IPv4 as well,
  // so the driver's listener collides with it.
  const int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int zero = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(uint16_t(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  const Status st = drv->Start(Context::Background(), app, Config(kCommandScript));
  ::close(blocker);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr(fmt::format("启动 tcp server 失败, 监听地址 :{} 失败", port)));
}

// CRC-16 as Modbus uses it: start value 0xFFFF, lowest bit first, reflected polynomial 0xA001. The
// single byte 01 gives 0x807E; empty input gives 0xFFFF.
uint16_t CrcModbus(const std::string& data) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// Appends the checksum low byte first, so 0x807E goes out as 7E 80.
std::string WithCrc(std::string frame) {
  const uint16_t crc = CrcModbus(frame);
  frame.push_back(char(crc & 0xFF));
  frame.push_back(char(crc >> 8));
  return frame;
}

// The example instance of the demo, with frames as devsim builds them: garbage and a frame with a
// bad checksum are skipped, good frames become points of the right table, and a command reaches
// the device as a checksummed frame.
TEST_F(DriverFixture, DemoInstanceScripts) {
  // Built the way dm-sim builds it, from the manifest and the script files beside it.
  auto instance = LoadInstanceFile(std::string(TSD_SOURCE_DIR) + "/etc/demo/instance.json");
  ASSERT_TRUE(instance.has_value()) << instance.error().Text();
  ASSERT_TRUE(drv->Start(Context::Background(), app, *instance).has_value());
  const int fd = Connect();
  // The length is given explicitly because the frame contains zero bytes; without it the string
  // would end at the first one.
  const std::string meter = WithCrc(std::string("\x68\x0A\x00\x01\x00\x07\x01\x2C", 8));
  std::string bad = WithCrc(std::string("\x68\x0A\x00\x02\x00\x01\x00\x01", 8));
  // Flipping bits in the last byte makes sure that the checksum no longer matches.
  bad.back() ^= 0x55;
  const std::string sensor = WithCrc(std::string("\x68\x0A\x00\x03\x00\x01\x09\xC4", 8));
  const std::string stream = "\x01\x02" + meter + bad + sensor;
  ASSERT_EQ(::send(fd, stream.data(), stream.size(), 0), ssize_t(stream.size()));
  ASSERT_TRUE(app.WaitPoints(2));
  // WaitPoints returns as soon as two points are there. The pause gives a wrongly accepted third
  // one time to show up in the size check.
  std::this_thread::sleep_for(50ms);
  const auto points = app.Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Table, "meter");
  EXPECT_EQ(points[0].ID, "meter-1");
  ASSERT_EQ(points[0].Fields.size(), 2u);
  // The frame's last two data bytes, 01 2C, are 300 and are expected as 30.0; 00 07 is expected as
  // 7.0.
  EXPECT_EQ(std::get<double>(points[0].Fields[0].Value.v), 30.0);
  EXPECT_EQ(std::get<double>(points[0].Fields[1].Value.v), 7.0);
  EXPECT_EQ(points[1].Table, "sensor");
  EXPECT_EQ(points[1].ID, "sensor-3");
  // 09 C4 is 2500, expected as 25.0.
  EXPECT_EQ(std::get<double>(points[1].Fields[0].Value.v), 25.0);

  const Json cmd = {{"id", "setRegister"}, {"name", "写寄存器"}, {"ops", {{{"value", "16"}}}},
                    {"params", {{"value", 258}}}};
  ASSERT_TRUE(drv->Run(Context::Background(), app, sdk::Command{"meter", "meter-1", "s-1", cmd.dump()})
                  .has_value());
  // The instance's timer polls every device each 10 s and may do so in the middle of the test:
  // its poll frames are not what this test looks for.
  const std::string poll = WithCrc(std::string("\x68\x05\x01", 3));
  std::string got;
  // A read that held nothing but poll frames is empty after the erasing, so the loop reads again,
  // three times at most.
  for (int i = 0; i < 3 && got.empty(); ++i) {
    got = Read(fd);
    for (size_t at; (at = got.find(poll)) != std::string::npos;) got.erase(at, poll.size());
  }
  // The op value "16" appears as 10 hex, and the parameter 258 as the bytes 01 02.
  EXPECT_EQ(got, WithCrc(std::string("\x68\x08\x06\x10\x01\x02", 6)));
}

}  // namespace
}  // namespace tsd::driver
