// The replay command of the driver binary, and captures made by a running driver.
//
// The first suite runs `tcp-server-driver replay` on small recordings: what it prints for a clean
// run, and how it reports bad input and failing scripts (exit status, handler, line). The second
// runs the demo instance the way scripts/demo does - the driver with capturing on, the device
// simulator with the demo's frames, mosquitto, etcd and the fake driver manager - and replays
// the captured bytes: the replay must print exactly the point messages the broker received.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/instance_file.h"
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
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json DemoInstance() {
  auto text = LoadInstanceFile(std::string(TSD_SOURCE_DIR) + "/etc/demo/instance.json");
  if (!text) throw std::runtime_error(text.error().Text());
  return Json::parse(*text);
}

uint16_t Crc16Modbus(const std::string& bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// A frame of the demo's protocol as hex: 0x68, length 10, address, counter, value, CRC.
std::string DemoFrameHex(uint16_t address, uint16_t counter, uint16_t value) {
  std::string f = {char(0x68), char(10)};
  for (uint16_t v : {address, counter, value}) {
    f.push_back(char(v >> 8));
    f.push_back(char(v & 0xFF));
  }
  const uint16_t crc = Crc16Modbus(f);
  f.push_back(char(crc & 0xFF));
  f.push_back(char(crc >> 8));
  std::string hex;
  for (unsigned char c : f) hex += fmt::format("{:02x} ", c);
  return hex;
}

struct Outcome {
  int status = -1;
  std::vector<Json> lines;  // standard output, one JSON document per line
  std::string out, err;

  std::vector<Json> Of(const std::string& type) const {
    std::vector<Json> r;
    for (const auto& l : lines)
      if (l.value("type", "") == type) r.push_back(l);
    return r;
  }
};

Outcome Replay(const std::vector<std::string>& args) {
  Process p(TSD_DRIVER_BINARY, [&] {
    std::vector<std::string> all = {"replay"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }(), {});
  Outcome o;
  auto status = p.Wait(60s);
  o.status = status.value_or(-1);
  o.out = p.Stdout();
  o.err = p.Stderr();
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    auto j = ParseJson(line);
    o.lines.push_back(j ? *j : Json{{"type", "not-json"}, {"text", line}});
  }
  return o;
}

class ReplayCommand : public ::testing::Test {
 protected:
  // The demo instance with some handlers replaced, written to the temporary directory.
  std::string Instance(const std::map<std::string, std::string>& handlers = {}) {
    Json inst = DemoInstance();
    for (const auto& [key, script] : handlers) inst["device"]["settings"][key] = script;
    const std::string name = "instance-" + std::to_string(++instances_) + ".json";
    dir_.Write(name, inst.dump());
    return dir_.path() + "/" + name;
  }
  std::string Recording(const std::string& text) {
    const std::string name = "rec-" + std::to_string(++recordings_) + ".hex";
    dir_.Write(name, text);
    return dir_.path() + "/" + name;
  }

  TempDir dir_;
  int instances_ = 0, recordings_ = 0;
};

TEST_F(ReplayCommand, PrintsPacketsRecordsPointsAndWhatScriptsSend) {
  // Noise before the first header, a meter frame split over two reads, a frame with a broken
  // checksum, a sensor frame; the connection script greets the device.
  std::string bad = DemoFrameHex(2, 1, 1);
  bad.replace(bad.size() - 3, 2, "00");
  const std::string meter = DemoFrameHex(1, 7, 300);
  const std::string rec = "# peer: 10.1.2.3:5000\n# project: p9\n"
                          "2026-12-16T02:51:31.200Z 01 02 " + meter.substr(0, 12) + "\n"
                          "2026-12-16T02:51:31.250Z " + meter.substr(12) + bad + "\n"
                          "2026-12-16T02:51:32.000Z " + DemoFrameHex(3, 1, 2500) + "\n";
  const auto o = Replay({"--instance", Instance({{"connectionHandler",
                                                  "function handler(client, state) {\n"
                                                  "  if (state) client.send(Buffer.from(client.getRemoteAddr()));\n"
                                                  "}"}}),
                         "--connection", Recording(rec)});
  ASSERT_EQ(o.status, 0) << o.out << o.err;

  const auto sends = o.Of("send");
  ASSERT_EQ(sends.size(), 1u) << o.out;
  EXPECT_EQ(sends[0]["handler"], "connection");
  EXPECT_EQ(sends[0]["hex"], "31302e312e322e333a35303030");  // "10.1.2.3:5000" from the header

  // The broken frame is dropped byte by byte by the split script, so only two packets come out.
  const auto packets = o.Of("packet");
  ASSERT_EQ(packets.size(), 2u) << o.out;
  std::string meterHex = meter;
  std::erase(meterHex, ' ');
  EXPECT_EQ(packets[0]["hex"], meterHex);
  EXPECT_EQ(packets[0]["read"], 4);  // the line of the read that completed it

  const auto records = o.Of("record");
  ASSERT_EQ(records.size(), 2u) << o.out;
  EXPECT_EQ(records[0]["record"], Json::parse(R"({"table":"meter","id":"M1","values":{"reading":30,"counter":7}})"));

  const auto points = o.Of("point");
  ASSERT_EQ(points.size(), 2u) << o.out;
  EXPECT_EQ(points[0]["topic"], "data/p9/meter/meter-1");
  EXPECT_EQ(points[0]["packet"], 1);
  EXPECT_EQ(points[0]["payload"],
            Json::parse(R"({"id":"meter-1","cid":"","source":"device","fields":{"counter":7,"reading":30},)"
                        R"("time":1797389491250,"fieldTypes":{}})"));
  EXPECT_EQ(points[1]["topic"], "data/p9/sensor/sensor-3");
  EXPECT_EQ(points[1]["payload"]["fields"], Json::parse(R"({"temp":25})"));
  EXPECT_EQ(points[1]["payload"]["time"], 1797389492000);
  EXPECT_TRUE(o.Of("error").empty()) << o.out;
}

TEST_F(ReplayCommand, CommandsPrintTheBytesTheyWouldSend) {
  const auto o = Replay({"--instance", Instance(), "--command", "meter", "meter-1",
                         R"({"id":"setRegister","name":"写寄存器","ops":[{"value":"16"}],"params":{"value":258}})",
                         "--command", "meter", "meter-1", R"({"id":"setRegister","ops":[{"value":"300"}]})",
                         "--command", "meter", "no-such-meter", R"({"id":"setRegister"})"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;  // the second command fails, the third finds no device
  const auto commands = o.Of("command");
  ASSERT_EQ(commands.size(), 1u) << o.out;
  EXPECT_EQ(commands[0]["customId"], "M1");
  // The demo's command frame: 0x68, 8, 0x06, register 16, value 258, CRC-16/MODBUS low byte first.
  const std::string frame = {char(0x68), char(8), char(6), char(0x10), char(1), char(2)};
  const uint16_t crc = Crc16Modbus(frame);
  EXPECT_EQ(commands[0]["hex"], fmt::format("680806100102{:02x}{:02x}", crc & 0xFF, crc >> 8));
  const auto errors = o.Of("error");
  ASSERT_EQ(errors.size(), 2u) << o.out;
  EXPECT_EQ(errors[0]["handler"], "command");
  EXPECT_EQ(errors[0]["message"], "无效的寄存器: 300");
  EXPECT_EQ(errors[1]["message"], "未找到设备的自定义标识");
}

// Bad input ends the replay before any script runs (status 2); a failing script is reported with
// its handler, its line and the message, and makes the status 1.
TEST_F(ReplayCommand, BadInputAndFailingScripts) {
  const std::string frame = DemoFrameHex(1, 1, 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string stderrHas;   // for status 2
    Json error;              // the error line expected for status 1 (its keys must match)
  };
  const std::string throwing = "function handler(client, buf) {\n  var x = 1;\n  throw new Error('boom');\n}";
  const std::vector<Case> cases = {
      {"missing recording", {"--instance", Instance(), dir_.path() + "/nothing.hex"}, 2, "cannot read", {}},
      {"bad hex", {"--instance", Instance(), Recording("68 0a\n6\n")}, 2, "line 2: odd number of hex digits", {}},
      {"no instance", {Recording(frame)}, 2, "--instance FILE is required", {}},
      {"unknown option", {"--instance", Instance(), "--frobnicate"}, 2, "unknown option --frobnicate", {}},
      {"instance not JSON", {"--instance", Recording("{"), Recording(frame)}, 2, "解析配置失败", {}},
      {"parse throws",
       {"--instance", Instance({{"parseHandler", throwing}}), Recording(frame)},
       1,
       "",
       {{"handler", "parse"}, {"line", 3}, {"message", "Error: boom"}, {"packet", 1}, {"read", 1}}},
      {"split throws",
       {"--instance", Instance({{"splitHandler", throwing}}), Recording(frame)},
       1,
       "",
       {{"handler", "split"}, {"line", 3}, {"message", "Error: boom"}}},
      {"connection throws",
       {"--instance", Instance({{"connectionHandler", throwing}}), "--connection"},
       1,
       "",
       {{"handler", "connection"}, {"line", 3}, {"message", "Error: boom"}}},
      {"syntax error",
       {"--instance", Instance({{"parseHandler", "function handler(client, buf) {\n  return [;\n}"}}), Recording(frame)},
       1,
       "",
       {{"handler", "parse"}, {"line", 2}}},
      {"runaway parse script",
       {"--instance", Instance({{"parseHandler", "function handler(client, buf) {\n  while (true) {}\n}"}}),
        "--time-limit", "200ms", Recording(frame)},
       1,
       "",
       {{"handler", "parse"}, {"message", "数据处理脚本运行超过时间限制 200ms, 已中止"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = Replay(c.args);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    if (c.status == 2) {
      EXPECT_NE(o.err.find(c.stderrHas), std::string::npos) << o.err;
      EXPECT_TRUE(o.lines.empty()) << o.out;
      continue;
    }
    const auto errors = o.Of("error");
    ASSERT_FALSE(errors.empty()) << o.out << o.err;
    for (const auto& [k, v] : c.error.items()) EXPECT_EQ(errors[0][k], v) << k << ": " << errors[0];
  }
}

// ---- capture at a running driver, replay at a desk --------------------------------------------

class Inbox {
 public:
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
      std::lock_guard lock(mu_);
      got_[topic].push_back(std::string(payload));
      cv_.notify_all();
    };
  }
  bool WaitEach(const std::vector<std::string>& topics, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::all_of(topics.begin(), topics.end(), [&](const auto& t) { return got_[t].size() >= n; });
    });
  }
  std::map<std::string, std::vector<std::string>> All() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> got_;
};

Json WithoutTime(Json payload) {
  payload.erase("time");
  return payload;
}

TEST(CaptureAndReplay, ReplayReproducesTheDemoInstancesPoints) {
  std::string why;
  auto broker = testsupport::MosquittoBroker::Start(&why);
  ASSERT_TRUE(broker) << why;
  auto etcd = testsupport::EtcdServer::Start(&why);
  ASSERT_TRUE(etcd) << why;
  FakeDriverManager dm;
  auto dmPort = dm.Start("127.0.0.1", 0);
  ASSERT_TRUE(dmPort.has_value()) << dmPort.error().Text();

  Inbox inbox;
  mq::MQTTConfig mc;
  mc.Host = broker->host();
  mc.Port = broker->port();
  mc.ConnectTimeout = 5;
  auto sub = mq::NewMQTTClient(mc);
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  ASSERT_TRUE(sub->mq->Consume(Context::Background(), {"data", "#"}, -1, inbox.handler()).has_value());

  TempDir dir;
  const std::string captures = dir.path() + "/captures";
  const int port = FreePort();
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(etcd->endpoint())
                               .DriverManager(*dmPort)
                               .Remove("driverGrpc.health")
                               .Mqtt(broker->port())
                               .Set("capture.dir", captures)
                               .Yaml());
  Process driver(TSD_DRIVER_BINARY, {"-config", dir.path()}, {{"CONFIG_PORT", std::to_string(port)}});
  ASSERT_TRUE(dm.WaitAllStreams(20s)) << driver.Stdout() << driver.Stderr();
  const std::string instance = std::string(TSD_SOURCE_DIR) + "/etc/demo/instance.json";
  auto startId = dm.SendStart(DemoInstance().dump());
  ASSERT_TRUE(startId.has_value());
  auto reply = dm.WaitReply(*startId, 20s);
  ASSERT_TRUE(reply.has_value()) << driver.Stdout();
  ASSERT_EQ(ParseJson(reply->message).value_or(Json())["code"], 200) << reply->message;

  // The demo's devices (scripts/demo): meters 1 and 2, temperature sensor 3, with random values.
  constexpr size_t kFrames = 12;
  Process devices("/usr/bin/stdbuf",
                  {"-oL", TSD_DEVSIM_BINARY, "--port", std::to_string(port), "--connections", "3", "--first-id",
                   "1", "--rate", "20", "--count", std::to_string(kFrames), "--no-reconnect", "--frame",
                   "68 {len:1} {id:2} {counter:2} {rand:2} {crc16}"},
                  {});
  const std::vector<std::string> topics = {"data/p1/meter/meter-1", "data/p1/meter/meter-2",
                                           "data/p1/sensor/sensor-3"};
  ASSERT_TRUE(inbox.WaitEach(topics, kFrames, 30s)) << driver.Stdout() << devices.Stdout();
  ASSERT_TRUE(devices.Wait(30s).has_value()) << devices.Stdout();

  // Every connection has ended once its file has its last line.
  std::vector<std::string> files;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    files.clear();
    size_t ended = 0;
    for (const auto& e : fs::directory_iterator(captures)) {
      files.push_back(e.path().string());
      if (Slurp(e.path().string()).find("\n# end: ") != std::string::npos) ++ended;
    }
    if ((files.size() == 3 && ended == 3) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    EXPECT_NE(Slurp(f).find("\n# end: peer_closed\n"), std::string::npos) << f << "\n" << Slurp(f);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  driver.Signal(SIGTERM);
  driver.Wait(20s);

  std::map<std::string, std::vector<Json>> replayed;
  for (const auto& f : files) {
    const auto o = Replay({"--instance", instance, f});
    ASSERT_EQ(o.status, 0) << f << "\n" << o.out << o.err;
    for (const auto& p : o.Of("point")) replayed[p["topic"]].push_back(p["payload"]);
  }
  const auto published = inbox.All();
  for (const auto& topic : topics) {
    SCOPED_TRACE(topic);
    const auto& broker = published.at(topic);
    const auto& replay = replayed[topic];
    ASSERT_EQ(replay.size(), broker.size());
    for (size_t i = 0; i < broker.size(); ++i) {
      const Json got = ParseJson(broker[i]).value_or(Json());
      // Values, devices and order are the same; the time is the read's time in the replay and the
      // publishing time at the broker, a few milliseconds apart.
      EXPECT_EQ(WithoutTime(replay[i]), WithoutTime(got)) << i;
      EXPECT_LT(std::abs(replay[i]["time"].get<int64_t>() - got["time"].get<int64_t>()), 2000) << i;
    }
  }
  if (sub->clean) sub->clean();
}

}  // namespace
}  // namespace tsd::testing
