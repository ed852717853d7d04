// Every example of examples/ live, as `scripts/demo --example NAME` runs it: the driver binary with
// mosquitto, etcd and the fake driver manager, which starts the example's instance, and devsim
// playing the example's device with its devsim.args. The points on the broker are the ones the
// example's expected.jsonl lists (the replay of its capture), all of them and no others; the
// commands of its replay-args reach devsim as the bytes the replay printed, and where devsim
// answers them (a devsim.rules) the scripts confirm them.
//
// Two things differ from the demo, to keep the test short: the timers fire every second instead
// of every two or five, and a played capture pauses at most 50 ms between reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/instance_file.h"
#include "driver_settings.h"
#include "etcd_fixture.h"
#include "fake_driver_manager.h"
#include "mosquitto_fixture.h"
#include "mq/mq.h"
#include "process.h"

namespace tsd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 20s;
const fs::path kExamples = fs::path(TSD_SOURCE_DIR) / "examples";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The examples devsim can play: folders with a devsim.args.
std::vector<std::string> Examples() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kExamples)) {
    if (fs::exists(e.path() / "devsim.args")) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A point as the test compares it: where it went below the project, and its fields.
std::string PointKey(const std::string& topic, const json& payload) {
  const auto third = topic.find('/', topic.find('/') + 1);  // data/<project>/<table>/<device>
  return topic.substr(third + 1) + " " + payload.value("fields", json::object()).dump();
}

struct Command {
  std::string table, device, json, hex;
};

// What the example's replay says: its points and the bytes of each command of replay-args.
struct Expected {
  std::set<std::string> points;
  std::vector<Command> commands;
};

Expected ReadExpected(const fs::path& dir) {
  Expected e;
  for (const auto& line : Lines(dir / "expected.jsonl")) {
    const json event = json::parse(line);
    if (event["type"] == "point") e.points.insert(PointKey(event["topic"], event["payload"]));
    if (event["type"] == "command") {
      // devsim prints received bytes as upper-case pairs with blanks.
      std::string hex;
      const std::string raw = event["hex"].is_string() ? event["hex"].get<std::string>() : "";
      for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        hex += (hex.empty() ? "" : " ") + raw.substr(i, 2);
      }
      std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
      e.commands.push_back({event["table"], event["device"], "", hex});
    }
  }
  const auto args = Lines(dir / "replay-args");
  size_t n = 0;
  for (size_t i = 0; i + 3 < args.size(); ++i) {
    if (args[i] == "--command" && n < e.commands.size()) e.commands[n++].json = args[i + 3];
  }
  return e;
}

// The manifest as the demo sends it: devices named after the capture's peer address are named
// after 127.0.0.1, where devsim connects from; and, for the test, timers every second.
std::string LiveInstance(const fs::path& dir) {
  auto built = LoadInstanceFile((dir / "instance.json").string());
  if (!built) return "";
  json doc = json::parse(*built);
  std::string peer;
  for (const auto& line : Lines(dir / "capture.hex")) {
    if (line.starts_with("# peer: ")) peer = line.substr(8, line.rfind(':') - 8) + "/";
  }
  for (auto& table : doc["tables"]) {
    for (auto& device : table["devices"]) {
      auto& id = device["device"]["settings"]["customID"];
      if (!peer.empty() && id.is_string() && id.get<std::string>().starts_with(peer)) {
        id = "127.0.0.1/" + id.get<std::string>().substr(peer.size());
      }
    }
  }
  if (doc["device"]["settings"].contains("timers")) {
    for (auto& timer : doc["device"]["settings"]["timers"]) timer["cron"] = "* * * * * *";
  }
  return doc.dump();
}

class PointInbox {
 public:
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&,
                  std::string_view payload) {
      const json body = json::parse(payload, nullptr, false);
      std::lock_guard lock(mu_);
      got_.push_back(PointKey(topic, body.is_object() ? body : json::object()));
      cv_.notify_all();
    };
  }

  // Waits until the points since `from` include all of `want`; returns those points.
  std::vector<std::string> WaitFor(size_t from, const std::set<std::string>& want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] {
      std::set<std::string> seen(got_.begin() + ptrdiff_t(std::min(from, got_.size())), got_.end());
      return std::includes(seen.begin(), seen.end(), want.begin(), want.end());
    });
    return {got_.begin() + ptrdiff_t(std::min(from, got_.size())), got_.end()};
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

struct Stack {
  std::unique_ptr<testsupport::MosquittoBroker> broker;
  std::unique_ptr<testsupport::EtcdServer> etcd;
  FakeDriverManager dm;
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> driver;
  mq::Connection subscriber;
  PointInbox points;
  std::string failure;
};

class ExamplesLive : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    stack_ = new Stack;
    Stack& s = *stack_;
    std::string why;
    s.broker = testsupport::MosquittoBroker::Start(&why);
    if (!s.broker) return Fail("mosquitto: " + why);
    s.etcd = testsupport::EtcdServer::Start(&why);
    if (!s.etcd) return Fail("etcd: " + why);
    auto dmPort = s.dm.Start("127.0.0.1", 0);
    if (!dmPort) return Fail("driver manager: " + dmPort.error().Text());
    mq::MQTTConfig mc;
    mc.Host = s.broker->host();
    mc.Port = s.broker->port();
    mc.ConnectTimeout = 5;
    auto conn = mq::NewMQTTClient(mc);
    if (!conn) return Fail("subscriber: " + conn.error().Text());
    s.subscriber = *conn;
    if (auto st =
            s.subscriber.mq->Consume(Context::Background(), {"data", "#"}, -1, s.points.handler());
        !st) {
      return Fail("subscribe: " + st.error().Text());
    }
    s.port = FreePort();
    s.dir.Write("config.yaml", testsupport::DriverSettings()
                                   .Etcd(s.etcd->endpoint())
                                   .DriverManager(*dmPort)
                                   .Mqtt(s.broker->port())
                                   .Yaml());
    s.driver = std::make_unique<Process>(
        TSD_DRIVER_BINARY, std::vector<std::string>{"-config", s.dir.path()},
        std::map<std::string, std::string>{{"CONFIG_PORT", std::to_string(s.port)}});
    if (!s.dm.WaitAllStreams(kWait))
      return Fail("the driver never opened its streams:\n" + s.driver->Stderr());
  }

  static void TearDownTestSuite() {
    if (stack_->driver) {
      stack_->driver->Signal(SIGTERM);
      stack_->driver->Wait(kWait);
    }
    if (stack_->subscriber.clean) stack_->subscriber.clean();
    delete stack_;
    stack_ = nullptr;
  }

  static void Fail(const std::string& why) { stack_->failure = why; }

  static json Reply(const Result<std::string>& id) {
    if (!id) return {{"sendError", id.error().Text()}};
    auto r = stack_->dm.WaitReply(*id, kWait);
    if (!r) return {{"waitError", r.error().Text()}};
    return json::parse(r->message, nullptr, false);
  }

  static std::string RunLogStatus(const std::string& serialNo) {
    std::string status;
    for (const auto& call : stack_->dm.UnaryCalls("CommandLog")) {
      const json log = json::parse(call.data, nullptr, false);
      if (log.is_object() && log.value("serialNo", "") == serialNo)
        status = log.value("status", "");
    }
    return status;
  }

  static Stack* stack_;
};

Stack* ExamplesLive::stack_ = nullptr;

TEST_P(ExamplesLive, PointsAndCommandsAsTheReplaySays) {
  ASSERT_TRUE(stack_->failure.empty()) << stack_->failure;
  Stack& s = *stack_;
  const fs::path dir = kExamples / GetParam();
  const Expected expected = ReadExpected(dir);
  ASSERT_FALSE(expected.points.empty());

  const std::string instance = LiveInstance(dir);
  ASSERT_FALSE(instance.empty());
  const json started = Reply(s.dm.SendStart(instance));
  ASSERT_EQ(started.value("code", 0), 200) << started.dump() << "\n" << s.driver->Stdout();

  std::vector<std::string> args = {"-oL", TSD_DEVSIM_BINARY, "--port", std::to_string(s.port),
                                   "--print"};
  const auto file = Lines(dir / "devsim.args");
  args.insert(args.end(), file.begin(), file.end());
  const bool plays = std::find(args.begin(), args.end(), "--play") != args.end();
  if (auto pause = std::find(args.begin(), args.end(), "--max-pause");
      pause != args.end() && pause + 1 != args.end()) {
    pause[1] = "0.05";
  } else if (plays) {
    args.insert(args.end(), {"--max-pause", "0.05"});
  }
  const size_t from = s.points.size();
  Process devsim("/usr/bin/stdbuf", args, {}, dir.string());

  const auto live = s.points.WaitFor(from, expected.points);
  const std::set<std::string> seen(live.begin(), live.end());
  for (const auto& want : expected.points) {
    EXPECT_TRUE(seen.count(want)) << "never published: " << want << "\n" << devsim.Stdout();
  }
  for (const auto& got : seen) {
    EXPECT_TRUE(expected.points.count(got)) << "not in expected.jsonl: " << got;
  }

  const bool answers = fs::exists(dir / "devsim.rules");
  for (size_t i = 0; i < expected.commands.size(); ++i) {
    const auto& c = expected.commands[i];
    SCOPED_TRACE(c.json);
    const std::string serialNo = GetParam() + "-" + std::to_string(i + 1);
    const json reply = Reply(s.dm.SendRun(c.table, c.device, serialNo, c.json));
    EXPECT_EQ(reply.value("code", 0), 200) << reply.dump();
    EXPECT_TRUE(devsim.WaitForOutput("<- " + c.hex, kWait)) << devsim.Stdout();
    if (answers) {
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (RunLogStatus(serialNo) != "Success" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(RunLogStatus(serialNo), "Success") << devsim.Stdout();
    }
  }
  EXPECT_EQ(devsim.Stdout().find("no rule matches"), std::string::npos) << devsim.Stdout();
  devsim.Signal(SIGTERM);
  EXPECT_TRUE(devsim.Wait(kWait).has_value());
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplesLive, ::testing::ValuesIn(Examples()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tsd::testing
