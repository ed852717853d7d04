// The driver-manager link end to end: the real gRPC link and the real driver object against the
// fake driver manager, on a loopback port, with short wait times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "driver/schema.h"
#include "driver/tcp_server_driver.h"
#include "fake_driver_manager.h"
#include "log/log.h"
#include "process.h"
#include "sdk/app.h"
#include "sdk/config.h"
#include "sdk/link.h"
#include "tls_certs.h"

namespace tsd {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriverManager;
using testing::Health;
using testing::StreamKind;

// ThreadSanitizer makes the link's threads several times slower; on a busy machine a health
// check then outlives the one second the plain build gives it, the check fails and a new cycle
// starts (and a request sent meanwhile is lost with the old streams).
#ifdef __SANITIZE_THREAD__
constexpr int kSlow = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlow = 4;
#else
constexpr int kSlow = 1;
#endif
#else
constexpr int kSlow = 1;
#endif
// An upper bound, not a pause: the waits that take it return as soon as their condition holds. It
// is 10 s in a plain build and 4 x 10 s = 40 s under ThreadSanitizer.
constexpr auto kWait = 10s * kSlow;
constexpr std::string_view kNotRunning = "驱动未启动或已停止, 请重启驱动";
// StubServer fails with this text and the tests expect it back in the reply, the run log and the
// platform log, so it has to pass through driver and link unchanged.
constexpr std::string_view kNoConnection = "未找到设备所属客户端连接, 设备未注册或设备未上报实时数据";

// The log of this test process, written as JSON lines to a file the tests read back.
class LogFile : public ::testing::Environment {
 public:
  // Runs once, before the first test. The path is kept in a static member so that the static
  // readers below work without the instance, which gtest holds.
  void SetUp() override {
    log::Config cfg;
    cfg.Level = 4;
    cfg.Format = "json";
    cfg.Output = "file";
    cfg.OutputFile = dir_.path() + "/driver.log";
    path_ = cfg.OutputFile;
    log::InitLogger(cfg);
  }
  // The records written since the last Mark (each test starts with one).
  static std::vector<Json> Records() {
    // The file is opened and read from its beginning on each call, so a polling caller sees the
    // lines written since its last look.
    std::ifstream in(path_);
    std::vector<Json> out;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < mark_) continue;
      // A line that does not parse, such as one read while it is still being written, is left out
      // here; the next call reads it again in full.
      auto j = ParseJson(line);
      if (j) out.push_back(std::move(*j));
    }
    return out;
  }
  // Remembers how many lines the file has now. Nothing is deleted, so the file keeps the records
  // of all tests and only the starting point of Records moves.
  static void Mark() {
    std::ifstream in(path_);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    mark_ = n;
  }
  static int Count(std::string_view msg) {
    int n = 0;
    // The whole message has to be equal; the comparison adds 1 or 0. Messages that end in varying
    // text need a prefix search over Records instead.
    for (const auto& r : Records()) n += r.value("msg", "") == msg;
    return n;
  }
  // Waits until `msg` has been logged at least `n` times.
  static bool WaitFor(std::string_view msg, int n = 1, std::chrono::milliseconds timeout = kWait) {
    // Records already written since the last Mark count as well. To wait for one more occurrence,
    // a caller passes the count it has seen plus one, as the restart test does with cycles + 1.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(msg) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  static inline std::string path_;
  static inline size_t mark_ = 0;
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. gtest takes ownership of the object and deletes it, so nothing here may.
const auto* const kLogFile = ::testing::AddGlobalTestEnvironment(new LogFile);

// Journal of what the application and the servers were asked to do, in order.
struct Journal {
  // Entries come from the link's threads, through the driver, as well as from reads by the test
  // thread; both methods take this lock.
  std::mutex mu;
  std::vector<std::string> entries;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  // Hands over the entries and empties the journal under one lock, so no entry is lost in between
  // and each assertion sees just what happened since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(entries, {});
  }
};

// The application as the driver sees it: the unary services go through the real link; the
// platform log lines (a message-queue matter) are written down.
class LinkApp final : public sdk::App {
 public:
  // Keeps references only. The link and the journal belong to the test and have to exist for as
  // long as calls are made through this object.
  LinkApp(sdk::Client& link, Journal& journal) : link_(link), journal_(journal) {}
  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                    Json& dest) override {
    return link_.FindDevice(ctx, table, id, dest);
  }
  // The same value as cfg_.Project in the fixture's SetUp.
  std::string GetProjectId() const override { return "proj"; }
  void LogDebug(const std::string& t, const std::string& d, const sdk::Value& m) override {
    Log("LogDebug", t, d, m);
  }
  void LogError(const std::string& t, const std::string& d, const sdk::Value& m) override {
    Log("LogError", t, d, m);
  }
  void LogInfo(const std::string& t, const std::string& d, const sdk::Value& m) override {
    Log("LogInfo", t, d, m);
  }
  void LogWarn(const std::string& t, const std::string& d, const sdk::Value& m) override {
    Log("LogWarn", t, d, m);
  }
  Status RunLog(const Context& ctx, const sdk::Log& l) override {
    // Written before the call goes out, so the journal shows the order in which the driver made
    // its calls and has the entry even when the link refuses the log.
    journal_.Add("RunLog " + l.SerialNo + " " + l.Status + " " + l.Desc);
    return link_.RunLog(ctx, l);
  }
  // The tests start the link themselves with Client::Start. The declaration promises not to
  // return, so a call that came here by mistake ends the process.
  [[noreturn]] void Start(sdk::Driver&) override { std::abort(); }
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const std::map<std::string, sdk::Value>& data) override {
    return link_.UpdateTableData(ctx, table, id, data);
  }
  Status WriteEvent(const Context& ctx, const sdk::Event& e) override {
    return link_.WriteEvent(ctx, e);
  }
  // Publishing is the transport's business and is exercised with real brokers elsewhere.
  Status WritePoints(const Context&, const sdk::Point&) override { return Ok(); }
  Status WriteWarning(const Context&, const sdk::Warn&) override { return Ok(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const sdk::WarnRecovery&) override {
    return Ok();
  }

 private:
  void Log(std::string_view level, const std::string& t, const std::string& d, const sdk::Value& m) {
    // The value is journaled in its encoded form, so a text appears in quotes: LogError t1/d1
    // "...". A value that cannot be encoded shows as "?".
    journal_.Add(std::string(level) + " " + t + "/" + d + " " + sdk::EncodeValue(m).value_or("?"));
  }
  sdk::Client& link_;
  Journal& journal_;
};

// The real driver, with its calls counted and an optional hold in Run.
class CountingDriver final : public sdk::Driver {
 public:
  explicit CountingDriver(driver::TcpServerDriver& real) : real_(real) {}
  // These count calls that come in through this wrapper, which is what the link holds. A test that
  // calls real_->Stop directly leaves stops unchanged, so stops == 0 means the link itself asked
  // for none.
  std::atomic<int> starts{0}, stops{0};
  // Set by the test thread while the link's workers may be running requests. The request that
  // reaches Run was handed over inside gRPC, whose synchronization ThreadSanitizer cannot see, so
  // the hook and whatever it captures are published through this lock instead.
  void SetOnRun(std::function<void(const Context&)> f) {
    std::lock_guard lock(onRunMu_);
    // Passing nullptr stores an empty function, which Run skips. A hook that captures locals of a
    // test by reference has to be finished before those locals go out of scope.
    onRun_ = std::move(f);
  }

  Result<Json> BatchRun(const Context& c, sdk::App& a, const sdk::BatchCommand& b) override {
    return real_.BatchRun(c, a, b);
  }
  Result<Json> Debug(const Context& c, sdk::App& a, const std::string& d) override {
    return real_.Debug(c, a, d);
  }
  Result<Json> HttpProxy(const Context& c, sdk::App& a, const std::string& t,
                         const std::map<std::string, std::vector<std::string>>& h,
                         const std::string& b) override {
    return real_.HttpProxy(c, a, t, h, b);
  }
  Result<Json> Run(const Context& c, sdk::App& a, const sdk::Command& cmd) override {
    // The hook is copied under the lock and called outside it. Hooks here sleep or block; calling
    // one with the lock held would let only one request run at a time and would make SetOnRun wait
    // for it.
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lock(onRunMu_);
      hook = onRun_;
    }
    // The hook comes before the real driver, so an exception thrown in it leaves Run without real_
    // being called. That is how a test produces a failure that escapes the driver.
    if (hook) hook(c);
    return real_.Run(c, a, cmd);
  }
  Result<std::string> Schema(const Context& c, sdk::App& a) override { return real_.Schema(c, a); }
  Status Start(const Context& c, sdk::App& a, const std::string& config) override {
    // Counted on entry, so a start that is still waiting out its delay is already included. The
    // test of queued starts relies on this to tell that the second one has not begun.
    ++starts;
    return real_.Start(c, a, config);
  }
  Status Stop(const Context& c, sdk::App& a) override {
    ++stops;
    return real_.Stop(c, a);
  }
  Result<Json> WriteTag(const Context& c, sdk::App& a, const sdk::Command& cmd) override {
    return real_.WriteTag(c, a, cmd);
  }

 private:
  driver::TcpServerDriver& real_;
  std::mutex onRunMu_;
  std::function<void(const Context&)> onRun_;
};

// A server that routes commands only to the device "online".
class StubServer final : public driver::Server {
 public:
  // n is the running number of the build, which lets the journal tell which server was started or
  // stopped when a later start replaces an earlier one.
  StubServer(Journal& journal, int n) : journal_(journal), n_(n) {}
  // Returns at once without waiting out the delay. It records the values as the driver passes them
  // on, after any default has been applied: a configured bufferSize of 0 arrives here as 4096.
  Status start(int64_t, int64_t delayMs, int64_t bufferSize) override {
    journal_.Add("start#" + std::to_string(n_) + " delay=" + std::to_string(delayMs) +
                 " buffer=" + std::to_string(bufferSize));
    return Ok();
  }
  void stop(const Context&) override { journal_.Add("stop#" + std::to_string(n_)); }
  Status sendCommand(const Context&, const std::string&, const std::string&,
                     const std::string& device, const driver::Command&) override {
    // Only the device name decides; table, serial number and command are ignored. This gives a
    // test one device whose send succeeds and any number whose send fails.
    if (device == "online") return Ok();
    return Fail(std::string(kNoConnection));
  }

 private:
  Journal& journal_;
  int n_;
};

// Joins raw JSON text without escaping or checking, which lets tests pass broken settings. `extra`
// lands in front of "device" and so needs its own trailing comma: Config("{}", "[]", "\"debug\":
// true,") gives {"debug": true,"device": {"settings": {}}, "tables": []}.
std::string Config(std::string settings, std::string tables = "[]", std::string extra = "") {
  return R"({)" + extra + R"("device": {"settings": )" + settings + R"(}, "tables": )" + tables + "}";
}
// Has no surrounding braces, so that a test can put further keys in front: "{\"delayStart\": 5, "
// + kScripts + "}". All four scripts are filled in because a start with a blank one is refused.
const std::string kScripts =
    R"("parseHandler": "p", "splitHandler": "s", "commandHandler": "c", "connectionHandler": "k")";
const std::string kGood = Config("{" + kScripts + "}");

// One fake driver manager and at most one running link per test. SetUp starts the manager and
// points the process-wide configuration at it, a test adjusts that configuration, Connect then
// builds driver, link and application, and the requests sent through dm_ come back as replies
// matched by their identifier.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free one; the port actually bound is returned and goes into
    // the configuration below.
    auto port = dm_.Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    cfg_.ServiceID = "svc";
    cfg_.Project = "proj";
    cfg_.Driver = {"ab", "TCP服务"};
    cfg_.DriverGrpc.Host = "127.0.0.1";
    cfg_.DriverGrpc.Port = *port;
    // Together with Retry = 1 this puts the stream check of the health loop about 200 ms into a
    // cycle, short enough for tests to see several cycles within kWait.
    cfg_.DriverGrpc.WaitTime = 200ms;
    cfg_.DriverGrpc.Health.RequestTime = 1s * kSlow;
    cfg_.DriverGrpc.Health.Retry = 1;
    cfg_.DriverGrpc.Timeout = 10s;
    cfg_.DriverGrpc.Workers = 16;
    cfg_.DriverGrpc.Limit = 4;
    // cfg_ refers to the process-wide configuration, so what an earlier test changed is still
    // there. TLS, group and log level are therefore put back here, along with the limits set
    // above.
    cfg_.DriverGrpc.Tls = {};
    cfg_.SetGroupID("");
    log::SetLevel(4);
    // Last, so that Records and Count see nothing of earlier tests.
    LogFile::Mark();
  }

  void TearDown() override {
    // The link goes first, while the driver and the application it was started with still exist.
    // Leaving it to member destruction would destroy app_ before link_, since members go in
    // reverse order of declaration.
    link_.reset();
    dm_.Stop();
  }

  // Starts the link with a driver that builds stub servers when `stub` is set.
  void Connect(bool stub = false) {
    driver::ServerFactory factory;
    if (stub) {
      // The journal line names the tables the driver handed over, not those in the request:
      // "build#1 A B" for a request with A, empty and B shows that the table without devices was
      // left out.
      factory = [this](driver::ServerParts parts) -> Result<std::shared_ptr<driver::Server>> {
        std::string tables;
        for (const auto& m : parts.tables) tables += " " + m.Id;
        journal_.Add("build#" + std::to_string(++built_) + tables);
        return std::make_shared<StubServer>(journal_, built_);
      };
    }
    // Built from the inside out, since each object keeps a reference to an earlier one: driver_ to
    // real_, app_ to *link_. A test that changes cfg_ for its link does so before calling Connect.
    real_ = std::make_unique<driver::TcpServerDriver>(nullptr, 17001, factory);
    driver_ = std::make_unique<CountingDriver>(*real_);
    link_ = std::make_unique<sdk::Client>(cfg_);
    app_ = std::make_unique<LinkApp>(*link_, journal_);
    link_->Start(*app_, *driver_);
    WaitConnected();
  }

  // Waits until both ends hold the seven streams of one connection. The driver manager sees a
  // stream as soon as its opening reaches it, the link counts it only once its own open call has
  // returned, and a stream check of the health loop in between (WaitTime x Retry into the cycle)
  // ends the cycle: a request sent on those streams is lost with it. Waiting for the driver
  // manager's side alone let a slow machine (ThreadSanitizer under load) lose a test's first
  // request that way. Once the link counts seven, no later stream check ends the cycle.
  void WaitConnected() {
    // Counts the cycles ended by a stream check since the last Mark. A prefix is compared because
    // the message goes on with the expected and the actual number.
    auto tooFew = [] {
      int n = 0;
      for (const auto& r : LogFile::Records()) {
        n += r.value("msg", "").starts_with("健康检查: 找到流数量不匹配");
      }
      return n;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Taken before the waiting starts. If the count is the same afterwards, no stream check
      // ended a cycle meanwhile and the seven streams just seen are still the current ones.
      const int ended = tooFew();
      // A failing ASSERT leaves only this function, not the test that called it; the test goes on
      // and reports its own failures after this one.
      ASSERT_TRUE(dm_.WaitAllStreams(kWait));
      const auto end = std::chrono::steady_clock::now() + kWait;
      while (link_->StreamCount() < 7 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(link_->StreamCount(), 7);
      // The manager's side is asked again after the link's count is reached, since its streams may
      // have been replaced while the link was still counting.
      ASSERT_TRUE(dm_.WaitAllStreams(kWait));
      // A check that found fewer just before the count reached seven ends this cycle anyway;
      // the next cycle's streams are then the ones to wait for.
      if (tooFew() == ended) return;
    }
    FAIL() << "every connection cycle ended before its streams were counted";
  }

  // Sends a request and returns its reply's GrpcResult.
  Json Reply(const Result<std::string>& id) {
    // ADD_FAILURE with a return is used because gtest's fatal assertions work only in functions
    // that return void. The caller gets a null value and its own comparisons run against that.
    if (!id) {
      ADD_FAILURE() << id.error().Text();
      return nullptr;
    }
    auto r = dm_.WaitReply(*id, kWait);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return nullptr;
    }
    EXPECT_EQ(r->request, *id);
    auto j = ParseJson(r->message);
    EXPECT_TRUE(j) << r->message;
    return j ? *j : Json();
  }
  // Gives the reply as the exact text that was sent, for tests that pin key order, spacing and the
  // explicit null result. A request that was not sent or not answered gives "", which equals none
  // of the expected texts.
  std::string RawReply(const Result<std::string>& id) {
    auto r = id ? dm_.WaitReply(*id, kWait) : Fail(id.error());
    return r ? r->message : "";
  }

  // A reference, so assignments in a test change the configuration of the whole process and last
  // beyond the test until SetUp overwrites them.
  sdk::Config& cfg_ = sdk::ProcessConfig();
  FakeDriverManager dm_;
  Journal journal_;
  int built_ = 0;
  std::unique_ptr<driver::TcpServerDriver> real_;
  std::unique_ptr<CountingDriver> driver_;
  std::unique_ptr<sdk::Client> link_;
  std::unique_ptr<LinkApp> app_;
};

// The metadata values are the hexadecimal digits of the identity's bytes: "svc" is 73 76 63,
// "proj" is 70 72 6f 6a and "ab" is 61 62. The name has characters outside ASCII, which shows why
// plain text is not used for it.
TEST_F(LinkTest, StreamsAreOpenedWithTheIdentityInHexadecimal) {
  Connect();
  const auto history = dm_.StreamHistory();
  std::set<StreamKind> kinds;
  for (const auto& s : history) {
    kinds.insert(s.kind);
    auto value = [&](const char* key) {
      // A missing key yields a marker text, so that the failure message tells it apart from a key
      // with an empty value.
      auto it = s.metadata.find(key);
      return it == s.metadata.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(value("serviceid"), "737663");
    EXPECT_EQ(value("projectid"), "70726f6a");
    EXPECT_EQ(value("driverid"), "6162");
    EXPECT_EQ(value("drivername"), HexEncode("TCP服务"));
  }
  // The history may hold a kind more than once if a cycle was repeated; the set counts the
  // distinct kinds.
  EXPECT_EQ(kinds.size(), 7u);
  ASSERT_TRUE(dm_.WaitAllStreams(kWait));
  // The driver counts a stream once it has opened it, which the other side may see first.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (link_->StreamCount() < 7 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(link_->StreamCount(), 7);
  while (dm_.HealthCalls().empty()) std::this_thread::sleep_for(10ms);
  const auto health = dm_.HealthCalls();
  // The health request carries the identity as plain text, unlike the metadata of the streams.
  EXPECT_EQ(health[0].service, "svc");
  EXPECT_EQ(health[0].projectId, "proj");
  EXPECT_EQ(health[0].driverId, "ab");
}

TEST_F(LinkTest, SchemaAndStartAnswerWithTheRequestIdentifier) {
  Connect();
  const Json schema = Reply(dm_.SendSchema());
  EXPECT_EQ(schema["code"], 200);
  EXPECT_EQ(schema["error"], "");
  EXPECT_EQ(schema["result"], driver::SchemaDocument());

  // Compared as text: a successful answer has all three keys in this order, with an empty error
  // and a null result.
  EXPECT_EQ(RawReply(dm_.SendStart(kGood)), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(driver_->starts, 1);
  EXPECT_EQ(driver_->stops, 0);
}

TEST_F(LinkTest, StartRequestSetsCachesGroupAndDebugLevel) {
  Connect();
  const std::string tables =
      R"([{"id": "A", "devices": [{"id": "d1"}, {"id": "d2"}]}, {"id": "B", "devices": [{"id": "d1"}]}])";
  auto reply = Reply(dm_.SendStart(Config("{" + kScripts + "}", tables, R"("debug": true, "groupId": "g-1",)")));
  EXPECT_EQ(reply["code"], 200) << reply;
  // The same handle is read again after the second start below, so the test also requires that a
  // new request becomes visible through a handle obtained earlier.
  const auto tablesCache = link_->Tables();
  // d1 is listed under A and then under B: TableOf names the later table, while TablesOf and
  // TableCount keep both. d2 is only under A, and d3, which no table lists, gives an empty result.
  EXPECT_EQ(tablesCache->TableOf("d1"), "B");
  EXPECT_EQ(tablesCache->TablesOf("d1"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(tablesCache->TableCount("d1"), 2u);
  EXPECT_EQ(tablesCache->TableOf("d2"), "A");
  EXPECT_FALSE(tablesCache->TableOf("d3"));
  EXPECT_EQ(cfg_.GroupID(), "g-1");
  EXPECT_TRUE(log::IsLevelEnabled(5));

  // Without "debug" the level stays; an empty group keeps the previous one; the caches follow
  // the latest request.
  reply = Reply(dm_.SendStart(Config("{" + kScripts + "}", R"([{"id": "C", "devices": [{"id": "d1"}]}])")));
  EXPECT_EQ(reply["code"], 200);
  EXPECT_TRUE(log::IsLevelEnabled(5));
  EXPECT_EQ(cfg_.GroupID(), "g-1");
  EXPECT_EQ(tablesCache->TableOf("d1"), "C");
  // d2 was only in the first request. Its count of 0 shows that the tables are replaced by a new
  // start and not merged.
  EXPECT_EQ(tablesCache->TableCount("d2"), 0u);

  // An explicit false lowers the level again, whereas the request before it, without the key, left
  // level 5 on.
  reply = Reply(dm_.SendStart(Config("{" + kScripts + "}", "[]", R"("debug": false,)")));
  EXPECT_FALSE(log::IsLevelEnabled(5));

  // Lines of a request carry its module and the group.
  reply = Reply(dm_.SendRun("t1", "d1", "sn-1", "{}"));
  // Without this flag the loop would pass even when no record matched and none of its checks ran.
  bool found = false;
  for (const auto& r : LogFile::Records()) {
    if (r.value("msg", "").starts_with("执行指令: 设备表=t1,设备=d1,serialNo=sn-1.")) {
      found = true;
      EXPECT_EQ(r.value("module", ""), "执行指令") << r;
      EXPECT_EQ(r.value("group", ""), "g-1") << r;
      EXPECT_EQ(r.value("table", ""), "t1") << r;
      EXPECT_EQ(r.value("tableData", ""), "d1") << r;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LinkTest, StartWithTextThatIsNotJsonNeverReachesTheDriver) {
  Connect();
  // A valid start comes first, so that there is a cache entry and a start count whose staying the
  // same can be checked after the refused requests.
  ASSERT_EQ(Reply(dm_.SendStart(Config("{" + kScripts + "}", R"([{"id": "A", "devices": [{"id": "d1"}]}])")))["code"], 200);

  const Json reply = Reply(dm_.SendStart("not json at all"));
  EXPECT_EQ(reply["code"], 400);
  // The expected text is produced by the same parser, so the test requires that its message is
  // passed on unchanged without fixing the wording.
  EXPECT_EQ(reply["error"], ParseJson("not json at all").error().Text());
  EXPECT_TRUE(reply["result"].is_null());
  EXPECT_EQ(driver_->starts, 1);
  EXPECT_EQ(link_->Tables()->TableOf("d1"), "A");

  // A value of the wrong type for a key the link reads is the link's refusal as well.
  const Json wrong = Reply(dm_.SendStart(R"({"debug": "yes"})"));
  EXPECT_EQ(wrong["code"], 400);
  EXPECT_NE(wrong["error"].get<std::string>().find("debug"), std::string::npos) << wrong;
  EXPECT_EQ(driver_->starts, 1);
}

TEST_F(LinkTest, ConfigurationTheDriverCannotDecodeStopsTheOldServer) {
  Connect(/*stub=*/true);
  const std::string tables =
      R"([{"id": "A", "devices": [{"id": "d1"}]}, {"id": "empty", "devices": []}, {"id": "B", "devices": [{"id": "d2"}]}])";
  // The second table has no devices: it is missing from the build line and is logged instead. The
  // bufferSize of 0 reaches the server as 4096, the delay of 5 as it was given.
  ASSERT_EQ(Reply(dm_.SendStart(Config("{\"bufferSize\": 0, \"delayStart\": 5, " + kScripts + "}", tables)))["code"], 200);
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"build#1 A B", "start#1 delay=5 buffer=4096"}));
  EXPECT_EQ(LogFile::Count("启动驱动: 设备表=empty. 设备表中没有任何设备"), 1);

  // 1.5 is not a whole number, so decoding fails. The journal then holds stop#1 and no build#2:
  // the refused configuration ends the running server and nothing takes its place.
  const Json reply = Reply(dm_.SendStart(Config(R"({"bufferSize": 1.5})")));
  EXPECT_EQ(reply["code"], 400);
  const std::string error = reply["error"];
  EXPECT_TRUE(error.starts_with("解析配置失败, ")) << error;
  EXPECT_NE(error.find("bufferSize"), std::string::npos) << error;
  // The stub would accept a command for "online", so the answer to the command that follows can
  // only mean that no server is left.
  EXPECT_EQ(journal_.Take(), std::vector<std::string>{"stop#1"});

  // Nothing runs any more.
  EXPECT_EQ(Reply(dm_.SendRun("A", "online", "sn-9", "{}"))["error"], kNotRunning);
}

TEST_F(LinkTest, BlankScriptsAreCheckedInOrder) {
  Connect();
  struct Case {
    std::string settings;
    std::string error;
  };
  // Each case leaves several scripts blank, or the last remaining one, and names the one reported
  // first: split, parse, connection, command. Empty text, white space and a missing key all count
  // as blank; the third case has a blank command script and no connection script, and the
  // connection script is named.
  const Case cases[] = {
      {R"({"splitHandler": " ", "parseHandler": ""})", "解析实例配置失败, 拆包处理脚本不能为空"},
      {R"({"splitHandler": "s", "parseHandler": "\t\n"})", "解析实例配置失败, 数据处理脚本不能为空"},
      {R"({"splitHandler": "s", "parseHandler": "p", "commandHandler": ""})",
       "解析实例配置失败, 连接处理脚本不能为空"},
      {R"({"splitHandler": "s", "parseHandler": "p", "connectionHandler": "k"})",
       "解析实例配置失败, 指令处理脚本不能为空"},
  };
  for (const auto& c : cases) {
    const Json reply = Reply(dm_.SendStart(Config(c.settings)));
    EXPECT_EQ(reply["code"], 400) << c.settings;
    EXPECT_EQ(reply["error"], c.error) << c.settings;
  }
  // Scripts are compiled once they are all there.
  const Json broken = Reply(dm_.SendStart(Config(
      R"({"parseHandler": "p", "splitHandler": "function handler( {", "commandHandler": "c",
          "connectionHandler": "k"})")));
  // All four scripts are present here, so the blank check passes and the syntax error in
  // splitHandler is what gets reported, under a different opening text.
  EXPECT_EQ(broken["code"], 400);
  EXPECT_TRUE(broken["error"].get<std::string>().starts_with(
      "解析脚本内容失败, 解析拆包处理脚本失败, splitHandler: "))
      << broken;
  // Takes the opening text off the reply's error and puts it back behind the module name, so the
  // log has to carry the same error as the reply, and carry it once.
  EXPECT_EQ(LogFile::Count("启动驱动: 解析脚本内容失败, " +
                           broken["error"].get<std::string>().substr(std::string("解析脚本内容失败, ").size())),
            1);
  // An empty table list is allowed, and said.
  EXPECT_EQ(Reply(dm_.SendStart(kGood))["code"], 200);
  // At least one and not exactly one, because the refused starts above came with an empty table
  // list too.
  EXPECT_GE(LogFile::Count("启动驱动: 驱动关联的表列表为空, 请检查表的驱动实例配置是否正确"), 1);
}

TEST_F(LinkTest, BackToBackStartsRunOneAfterTheOtherWithoutALinkStop) {
  Connect(/*stub=*/true);
  // Both requests are sent before a reply is awaited, so the second can arrive while the first is
  // still being handled.
  auto first = dm_.SendStart(Config("{\"delayStart\": 1, " + kScripts + "}"));
  auto second = dm_.SendStart(Config("{\"delayStart\": 2, " + kScripts + "}"));
  EXPECT_EQ(Reply(first)["code"], 200);
  EXPECT_EQ(Reply(second)["code"], 200);
  EXPECT_EQ(driver_->starts, 2);
  // The stop#1 in the journal therefore comes from inside the driver's own Start; the link did not
  // call Stop between the two.
  EXPECT_EQ(driver_->stops, 0);
  const auto entries = journal_.Take();
  // Five entries are two builds, two starts and one stop, which means the second server is still
  // running. The delays are not compared, as either request may be handled first.
  ASSERT_EQ(entries.size(), 5u);
  // Whichever ran first, the later start stopped its server before building its own.
  EXPECT_EQ(entries[0], "build#1");
  EXPECT_TRUE(entries[1].starts_with("start#1"));
  EXPECT_EQ(entries[2], "stop#1");
  EXPECT_EQ(entries[3], "build#2");
  EXPECT_TRUE(entries[4].starts_with("start#2"));
}

TEST_F(LinkTest, StopEndsAStartThatWaitsOutItsDelay) {
  Connect();
  // A delay of 60 s is longer than kWait in either build, so a reply that arrives within kWait
  // shows that the stop cut the waiting short.
  auto id = dm_.SendStart(Config("{\"delayStart\": 60000, " + kScripts + "}"));
  ASSERT_TRUE(LogFile::WaitFor("启动服务: 启动延时 60000ms"));
  // Called on the real driver from the test thread while its Start is blocked on a thread of the
  // link. The interrupted start is still answered with code 200.
  ASSERT_TRUE(real_->Stop(Context::Background(), *app_));
  EXPECT_EQ(Reply(id)["code"], 200);
  EXPECT_EQ(LogFile::Count("启动服务: 延迟启动中, 但接收到退出信号, 结束启动"), 1);
  EXPECT_TRUE(real_->Stop(Context::Background(), *app_));  // twice is fine
}

TEST_F(LinkTest, RunWithoutServerIsReportedEvenBeforeTheFirstStartAndAfterStop) {
  Connect();
  // No start has been sent yet, so this checks the state of a fresh driver. The second half of the
  // test reaches the same answer after a start and a stop.
  Json reply = Reply(dm_.SendRun("t1", "d1", "sn-1", R"({"id": "c1"})"));
  EXPECT_EQ(reply["code"], 400);
  EXPECT_EQ(reply["error"], kNotRunning);
  EXPECT_TRUE(reply["result"].is_null());
  // Platform log first, then the run log.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"LogError t1/d1 \"驱动未启动或已停止, 请重启驱动\"",
                                      "RunLog sn-1 Failure 驱动未启动或已停止, 请重启驱动"}));
  auto logs = dm_.UnaryCalls("CommandLog");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].project, "proj");
  const Json entry = *ParseJson(logs[0].data);
  EXPECT_EQ(entry["serialNo"], "sn-1");
  EXPECT_EQ(entry["status"], "Failure");
  EXPECT_EQ(entry["desc"], kNotRunning);
  // The lower bound requires milliseconds since the epoch; a time in seconds would be a thousand
  // times smaller and fail.
  EXPECT_GT(entry["time"].get<int64_t>(), 1600000000000);

  EXPECT_EQ(Reply(dm_.SendStart(kGood))["code"], 200);
  ASSERT_TRUE(real_->Stop(Context::Background(), *app_));
  reply = Reply(dm_.SendRun("t1", "d1", "sn-2", "{}"));
  EXPECT_EQ(reply["error"], kNotRunning);
  // The fake manager's list covers the whole test: one run log for sn-1 and one for sn-2.
  EXPECT_EQ(dm_.UnaryCalls("CommandLog").size(), 2u);
}

TEST_F(LinkTest, RunWithACommandThatIsNotAnObjectHasNoSideEffects) {
  Connect();
  // One command is valid JSON but an array, the other is no JSON at all. No server is running
  // either, so getting this error and not kNotRunning shows that the command is decoded first.
  for (const char* command : {"[1, 2]", "not json"}) {
    const Json reply = Reply(dm_.SendRun("t1", "d1", "sn-1", command));
    EXPECT_EQ(reply["code"], 400);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
        "解析指令配置失败, 指令配置不是个有效的对象, "))
        << reply;
  }
  EXPECT_TRUE(journal_.Take().empty());
  EXPECT_TRUE(dm_.UnaryCalls("CommandLog").empty());
}

TEST_F(LinkTest, FailedSendIsReportedRunLogFirst) {
  Connect(/*stub=*/true);
  ASSERT_EQ(Reply(dm_.SendStart(kGood))["code"], 200);
  // Drops the entries of the build and the start, so that the next Take shows only what the
  // commands caused.
  journal_.Take();

  EXPECT_EQ(RawReply(dm_.SendRun("t1", "online", "sn-1", "{}")), R"({"code":200,"error":"","result":null})");
  // A send that succeeds leaves no run log and no platform log; only the failed one below writes
  // both.
  EXPECT_TRUE(journal_.Take().empty());

  const Json reply = Reply(dm_.SendRun("t1", "offline", "sn-2", "{}"));
  EXPECT_EQ(reply["code"], 400);
  EXPECT_EQ(reply["error"], kNoConnection);
  // Here the run log comes before the platform log, the reverse of the order used when no server
  // is running.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"RunLog sn-2 Failure " + std::string(kNoConnection),
                                      "LogError t1/offline \"" + std::string(kNoConnection) + "\""}));
  ASSERT_EQ(dm_.UnaryCalls("CommandLog").size(), 1u);
}

TEST_F(LinkTest, RefusedOperationsAnswerTheirFixedTexts) {
  Connect();
  struct Case {
    const char* name;
    // The request is sent while the array is being initialized, so all eight are under way before
    // the first reply is read. Each reply is found by its identifier, so their order of arrival
    // does not matter.
    Result<std::string> id;
    std::string error;  // a prefix
  };
  Case cases[] = {
      {"write tag", dm_.SendWriteTag("t1", "d1", "sn", "{}"), "不支持数据点写入"},
      {"batch run", dm_.SendBatchRun("t1", {"d1", "d2"}, "sn", "{}"), "不支持批量写入指令"},
      {"debug", dm_.SendDebug("anything"), "不支持 debug"},
      {"http proxy", dm_.SendHttpProxy("GET", R"({"Accept": ["a", "b"]})", "body"), "不支持 http 代理"},
      {"http proxy without headers", dm_.SendHttpProxy("GET", "", ""), "不支持 http 代理"},
      {"headers not an object", dm_.SendHttpProxy("GET", "[1]", ""), "httpProxy流错误:"},
      {"header values not lists", dm_.SendHttpProxy("GET", R"({"a": "b"})", ""), "httpProxy流错误:"},
      {"headers not JSON", dm_.SendHttpProxy("GET", "{", ""), "httpProxy流错误:"},
  };
  // Missing headers count as none and the request gets as far as the driver's refusal. Headers
  // that are not an object of lists are answered with the stream's own error text instead.
  for (auto& c : cases) {
    const Json reply = Reply(c.id);
    EXPECT_EQ(reply["code"], 400) << c.name;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << reply;
    EXPECT_TRUE(reply["result"].is_null()) << c.name;
  }
}

TEST_F(LinkTest, AFailureThatEscapesTheDriverIsAnsweredAndTheStreamGoesOn) {
  Connect();
  // The text of the exception becomes the error of a 400 reply. The next command then has to get
  // its ordinary answer, which shows that the stream still takes requests.
  driver_->SetOnRun([](const Context&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(RawReply(dm_.SendRun("t1", "d1", "sn-1", "{}")), R"({"code":400,"error":"boom","result":null})");
  driver_->SetOnRun(nullptr);
  EXPECT_EQ(Reply(dm_.SendRun("t1", "d1", "sn-2", "{}"))["error"], kNotRunning);
}

// A loopback relay to the driver manager that answers a new connection only after `delay`: a
// driver manager whose connection handshake is slower than the link's WaitTime.
class SlowRelay {
 public:
  // Listening begins here, before the thread starts, so a client may connect as soon as the
  // constructor has returned; until the thread accepts it, the connection waits in the backlog.
  SlowRelay(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so bind picks a free one and getsockname writes it back
    // into `a`, from which port_ is taken.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread sees stop_ at its next pass, after at most one 50 ms poll unless it is busy
  // accepting. It is joined before the listening socket is closed, because run polls that socket.
  ~SlowRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int Port() const { return port_; }

 private:
  // Gives a connected socket or -1. After -1 the relay does not add a pair, so pairs holds only
  // connections with both ends open.
  static int Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // One connection at a time is enough: every cycle of the link uses one.
  void run() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      // Rebuilt on every pass in a fixed layout: the listener at index 0, and pair k at 2k + 1 for
      // the client and 2k + 2 for the driver manager. The loop below depends on this layout.
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto [c, s] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({s, POLLIN, 0});
      }
      // The 50 ms limit makes the loop look at stop_ even when there is no traffic.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listen_, nullptr, nullptr);
        // The TCP connection is already accepted at this point, so the client's connect succeeds
        // and only the handshake on top of it has to wait. The sleep halts the whole relay,
        // including pairs that are already open.
        std::this_thread::sleep_for(delay_);  // the client's first bytes wait in the kernel
        const int s = Dial(target_);
        // A new pair has no entry in fds yet. The loop below runs over fds, not over pairs, so it
        // meets the new pair on the next pass.
        if (c >= 0 && s >= 0) pairs.emplace_back(c, s);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Undoes the layout above: indexes 1 and 2 give pair 0, indexes 3 and 4 give pair 1.
        auto& [c, s] = pairs[(i - 1) / 2];
        const int from = fds[i].fd, to = from == c ? s : c;
        char buf[16384];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // End of stream, a read error and an incomplete send all end the pair in both directions.
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
        // the test process.
        if (n <= 0 || ::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) {
          ::shutdown(c, SHUT_RDWR);
          ::shutdown(s, SHUT_RDWR);
        }
      }
    }
    // Sockets are closed only here, so a descriptor number cannot be reused by the system while
    // pairs still holds it.
    for (auto [c, s] : pairs) {
      ::close(c);
      ::close(s);
    }
  }

  int target_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reconnect pace is WaitTime, but one connection attempt may take longer than that: a
// handshake of three WaitTimes still gives a working link on the first connection.
TEST_F(LinkTest, AHandshakeSlowerThanWaitTimeStillConnects) {
  // Three times the 200 ms WaitTime: the first bytes of a connection are answered after 600 ms.
  SlowRelay relay(int(cfg_.DriverGrpc.Port),
                  std::chrono::duration_cast<std::chrono::milliseconds>(3 * cfg_.DriverGrpc.WaitTime));
  cfg_.DriverGrpc.Port = relay.Port();
  Connect();
  EXPECT_EQ(Reply(dm_.SendSchema())["code"], 200);
  // One start record means that the first connection was used. An attempt given up after WaitTime
  // would not have led to a working first cycle.
  EXPECT_EQ(LogFile::Count("健康检查: 启动"), 1);
  // The relay is a local and ends before TearDown runs, so the link that connects through it is
  // dropped first.
  link_.reset();
}

TEST_F(LinkTest, RestartedDriverManagerGetsANewCycle) {
  Connect();
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 启动", 1));
  // Usually 1, but read from the log so that a repeated cycle during Connect does not upset the
  // wait for one more.
  const int cycles = LogFile::Count("健康检查: 启动");
  // The restarted manager has to take the same port, because the link goes on using the one in its
  // configuration.
  const int port = dm_.Port();
  dm_.Stop();
  // Every attempt of one health check fails, and the cycle ends.
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 健康检查第 2 次错误"));
  ASSERT_TRUE(dm_.Start("127.0.0.1", port));
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 启动", cycles + 1));
  WaitConnected();
  EXPECT_EQ(Reply(dm_.SendSchema())["code"], 200);
}

TEST_F(LinkTest, ServiceUnknownEndsTheCycleAndNotServingDoesNot) {
  Connect();
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 启动", 1));
  dm_.SetHealth(Health::NotServing);
  // Waits for four more health calls after the status changed. If NotServing ended a cycle, a
  // second start record would follow; the count is still 1.
  const size_t checks = dm_.HealthCalls().size();
  while (dm_.HealthCalls().size() < checks + 4) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(LogFile::Count("健康检查: 启动"), 1);

  dm_.SetHealth(Health::ServiceUnknown);
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 服务端未找到本驱动服务"));
  // A healthy answer can carry error items. The item with code 1 has to appear in the log as
  // code=Start with its text.
  dm_.SetHealth(Health::Serving, {{int(1), "start failed"}});
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 启动", 2));
  ASSERT_TRUE(dm_.WaitAllStreams(kWait));
  EXPECT_TRUE(LogFile::WaitFor("健康检查: code=Start,错误=start failed"));
}

TEST_F(LinkTest, TooFewStreamsEndTheCycle) {
  // Connect cannot be used here: it waits for seven streams, and with one refused there are never
  // more than six. The objects are therefore built by hand.
  dm_.RefuseStream(StreamKind::Debug, true);
  driver::TcpServerDriver real(nullptr, 17001);
  CountingDriver counting(real);
  link_ = std::make_unique<sdk::Client>(cfg_);
  app_ = std::make_unique<LinkApp>(*link_, journal_);
  link_->Start(*app_, counting);
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 找到流数量不匹配,应为=7,实际为=6"));
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 启动", 2));
  EXPECT_GE(LogFile::Count("调试: stream创建错误"), 1);
  // The link was started with `counting`, a local of this test, so it is dropped before that
  // object goes out of scope.
  link_.reset();
}

TEST_F(LinkTest, RequestInFlightOutlivesItsCycle) {
  Connect();
  std::mutex mu;
  std::condition_variable cv;
  // `cancelled` starts as true, so the final check passes only if the hook ran to its end and saw
  // a live context.
  bool entered = false, release = false, cancelled = true;
  // The hook holds the request inside Run until the test lets it go. The wait gives up the mutex,
  // so the test can lock it, and the context is read only after the release, when the old cycle
  // has ended.
  driver_->SetOnRun([&](const Context& ctx) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    cancelled = ctx.Done();
  });
  ASSERT_TRUE(dm_.SendRun("t1", "d1", "sn-1", "{}"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  }
  dm_.SetHealth(Health::ServiceUnknown);
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 服务端未找到本驱动服务"));
  dm_.SetHealth(Health::Serving);
  // The new cycle has to be running before the request is released; otherwise the check would not
  // show that the request outlived the old one.
  ASSERT_TRUE(LogFile::WaitFor("健康检查: 启动", 2));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The call finished under a live context; its stream is gone, so the reply is lost and said.
  ASSERT_TRUE(LogFile::WaitFor("执行指令: 执行指令结果返回到驱动管理错误"));
  std::lock_guard lock(mu);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(dm_.UnaryCalls("CommandLog").size(), 1u);  // the run log still went out
}

TEST_F(LinkTest, UnaryServicesCheckArgumentsAndReadTheAnswer) {
  Connect();
  const Context ctx = Context::Background();

  // Run logs.
  EXPECT_EQ(app_->RunLog(ctx, sdk::Log{"", "Failure", 1, "x"}).error().Text(), "流水号为空");
  // An empty serial number is refused before anything is sent, so this refusal does not add to the
  // calls counted at the end.
  EXPECT_TRUE(dm_.UnaryCalls("CommandLog").empty());
  EXPECT_TRUE(app_->RunLog(ctx, sdk::Log{"sn", "Success", 1, "ok"}));
  // In these answers the first value is success, the second the error text and the third the
  // result. A failure with an empty text has to stay a failure, which is why the status itself is
  // tested as well as the text.
  dm_.SetAnswer("CommandLog", {false, "", ""});
  auto st = app_->RunLog(ctx, sdk::Log{"sn", "Success", 1, "ok"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "");
  dm_.SetAnswer("CommandLog", {false, "流水号不存在", ""});
  EXPECT_EQ(app_->RunLog(ctx, sdk::Log{"sn", "Success", 1, "ok"}).error().Text(), "流水号不存在");

  // Events.
  EXPECT_EQ(app_->WriteEvent(ctx, sdk::Event{"t", "", "e", 1, {}}).error().Text(), "表、设备或事件ID为空");
  ASSERT_TRUE(app_->WriteEvent(ctx, sdk::Event{"t", "d", "e", 7, sdk::Value("v")}));
  auto events = dm_.UnaryCalls("Event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, R"({"table":"t","id":"d","eventId":"e","time":7,"data":"v"})");

  // Device lookups.
  Json dest;
  EXPECT_EQ(app_->FindDevice(ctx, "t", "", dest).error().Text(), "设备ID为空");
  dm_.SetAnswer("FindTableData", {true, "", R"({"id": "d1", "name": "电表"})"});
  ASSERT_TRUE(app_->FindDevice(ctx, "t", "d1", dest));
  EXPECT_EQ(dest["name"], "电表");
  auto finds = dm_.UnaryCalls("FindTableData");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].projectId, "proj");
  EXPECT_EQ(finds[0].service, "svc");
  EXPECT_EQ(finds[0].driverId, "ab");
  EXPECT_EQ(finds[0].tableId, "t");
  EXPECT_EQ(finds[0].tableDataId, "d1");
  // A successful answer with no result has nothing to decode, so the lookup reports a decoding
  // error and does not count as found.
  dm_.SetAnswer("FindTableData", {true, "", ""});
  EXPECT_TRUE(app_->FindDevice(ctx, "t", "d1", dest).error().Text().starts_with("解析请求结果错误: "));

  // Table updates.
  EXPECT_EQ(app_->UpdateTableData(ctx, "t", "", {}).error().Text(), "表或记录id为空");
  ASSERT_TRUE(app_->UpdateTableData(ctx, "t", "r", {{"b", sdk::Value(2)}, {"a", sdk::Value("x")}}));
  auto updates = dm_.UnaryCalls("UpdateTableData");
  ASSERT_EQ(updates.size(), 1u);
  // The keys are given as b, a and come out as a, b, because the data travels in a std::map, which
  // is sorted by key.
  EXPECT_EQ(updates[0].data, R"({"table":"t","id":"r","data":{"a":"x","b":2}})");
  // Success alone is not enough for an update: an empty result, an array and broken JSON are each
  // turned into a failure.
  for (const char* result : {"", "[1]", "{"}) {
    dm_.SetAnswer("UpdateTableData", {true, "", result});
    EXPECT_FALSE(app_->UpdateTableData(ctx, "t", "r", {})) << result;
  }

  // A context that has already ended makes no call.
  auto [expired, cancel] = ctx.WithCancel();
  cancel();
  EXPECT_FALSE(app_->RunLog(expired, sdk::Log{"sn", "Success", 1, "ok"}));
  // The three calls are the RunLog calls above that had a serial number. Neither the one without a
  // number nor the one with the cancelled context reached the manager.
  EXPECT_EQ(dm_.UnaryCalls("CommandLog").size(), 3u);
}

// Threads of this process now.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "Threads:" followed by a tab and the number. Taking off the 8 characters
    // of the label leaves the tab, which stoi skips.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(LinkTest, AFloodOfSlowRequestsQueuesOnTheBoundedPoolAndEveryOneIsAnswered) {
  cfg_.DriverGrpc.Workers = 4;
  Connect();
  std::atomic<int> running{0}, most{0}, runs{0};
  driver_->SetOnRun([&](const Context&) {
    const int now = ++running;
    int seen = most.load();
    // Raises `most` to `now` unless another thread has stored more. A failed exchange reloads
    // `seen`: with now = 3, if another thread stores 4 first, seen becomes 4 and the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each request busy long enough for a queue to form: 300 requests of 20 ms on 4 workers
    // take at least 1.5 s.
    std::this_thread::sleep_for(20ms);
    ++runs;
    --running;
  });
  // Taken after Connect, so the threads of the link itself are part of the baseline and only
  // growth under load is measured.
  const int before = ThreadCount();
  constexpr int kRequests = 300;
  std::vector<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    auto id = dm_.SendRun("t1", "d" + std::to_string(i), "sn-" + std::to_string(i), "{}");
    ASSERT_TRUE(id) << id.error().Text();
    ids.push_back(*id);
  }
  int peak = ThreadCount();
  bool queued = false;
  for (const auto& id : ids) {
    peak = std::max(peak, ThreadCount());
    // Sampled while replies are still being collected; one look that finds a waiting request is
    // enough.
    queued = queued || link_->QueuedRequests() > 0;
    auto r = dm_.WaitReply(id, 60s);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(ParseJson(r->message)->value("error", ""), kNotRunning) << r->message;
  }
  EXPECT_EQ(runs, kRequests);
  EXPECT_LE(most, 4);
  EXPECT_TRUE(queued);
  // A thread per request would have added hundreds; the pool adds none (gRPC may add a few of
  // its own under load).
  EXPECT_LT(peak - before, 16) << "threads before " << before << ", at peak " << peak;
  std::cout << "flood of " << kRequests << " requests: threads before " << before << ", at peak "
            << peak << ", most running at once " << most << "\n";
  // The hook refers to the counters of this test, so it is taken out before they go out of scope.
  driver_->SetOnRun(nullptr);
}

TEST_F(LinkTest, ARequestWhoseDeadlinePassedInTheQueueIsAnsweredNotRun) {
  // With a single worker the first request blocks the second completely, so the 500 ms run out
  // while the second is still in the queue.
  cfg_.DriverGrpc.Workers = 1;
  cfg_.DriverGrpc.Timeout = 500ms;
  Connect();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  driver_->SetOnRun([&](const Context&) {
    ++runs;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  auto first = dm_.SendRun("t1", "d1", "sn-1", "{}");
  ASSERT_TRUE(first);
  while (runs == 0) std::this_thread::sleep_for(5ms);
  auto second = dm_.SendRun("t1", "d2", "sn-2", "{}");
  ASSERT_TRUE(second);
  // The second waits behind the first for longer than its Timeout.
  std::this_thread::sleep_for(800ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(Reply(first)["error"], kNotRunning);
  // The first request also stayed longer than 500 ms, yet inside Run, and it gets the driver's own
  // answer. Only the one that had not been taken up yet is answered with the deadline error.
  EXPECT_EQ(RawReply(second), R"({"code":400,"error":"context deadline exceeded","result":null})");
  // Counts entries into the hook, so 1 shows that the second request did not reach the driver at
  // all.
  EXPECT_EQ(runs, 1);
  bool logged = false;
  for (const auto& r : LogFile::Records()) {
    if (r.value("msg", "") == "执行指令: 请求等待处理超时, 未执行") {
      logged = true;
      EXPECT_EQ(r.value("tableData", ""), "d2") << r;
      EXPECT_EQ(r.value("level", ""), "ERROR") << r;
    }
  }
  EXPECT_TRUE(logged);
  driver_->SetOnRun(nullptr);
}

TEST_F(LinkTest, StartsWaitForEachOtherButNotForCommands) {
  cfg_.DriverGrpc.Workers = 2;
  Connect();
  // A start that waits out a long delay holds only the start thread: commands still run.
  auto slow = dm_.SendStart(Config("{\"delayStart\": 60000, " + kScripts + "}"));
  // The first start has to be inside its delay before the command and the schema request are sent;
  // otherwise they could be answered before it began.
  ASSERT_TRUE(LogFile::WaitFor("启动服务: 启动延时 60000ms"));
  EXPECT_EQ(Reply(dm_.SendRun("t1", "d1", "sn-1", "{}"))["error"], kNotRunning);
  EXPECT_EQ(Reply(dm_.SendSchema())["code"], 200);
  // The next start runs once the first is done (here: ended by a stop).
  auto next = dm_.SendStart(kGood);
  // Gives the second start time to begin if nothing held it back. The driver counts a start on
  // entry, so a count of 1 means it is still waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(driver_->starts, 1);
  ASSERT_TRUE(real_->Stop(Context::Background(), *app_));
  EXPECT_EQ(Reply(slow)["code"], 200);
  EXPECT_EQ(Reply(next)["code"], 200);
  EXPECT_EQ(driver_->starts, 2);
}

TEST_F(LinkTest, AStopCancelsTheStreamsWithoutAnErrorRecord) {
  Connect();
  link_->Stop();
  ASSERT_TRUE(LogFile::WaitFor("schema: 通过上下文关闭stream检查"));
  link_.reset();
  int cancelled = 0;
  for (const auto& r : LogFile::Records()) {
    // Each stream logs under its own module name, so the records are found by their common ending.
    // All seven have to be at INFO level and carry the Canceled code.
    if (!r.value("msg", "").ends_with(": stream创建错误")) continue;
    EXPECT_EQ(r.value("level", ""), "INFO") << r;
    cancelled += r.value("detail", "").find("code = Canceled") != std::string::npos;
  }
  EXPECT_EQ(cancelled, 7);
}

// The link with TLS against a driver manager that asks for a client certificate of its CA.
class LinkTlsTest : public LinkTest {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // Made once for the whole suite. The raw pointer takes over ownership from the unique_ptr, and
    // TearDownTestSuite deletes it.
    ca_ = testsupport::TestCa::Make(&why).release();
    ASSERT_NE(ca_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    // The base class starts a manager without TLS and fills in the configuration. That manager is
    // then replaced by one with TLS on the same port, so the configured port stays right.
    LinkTest::SetUp();
    // If the certificates could not be made, the test ends here before ca_ is used.
    ASSERT_NE(ca_, nullptr);
    const int port = dm_.Port();
    dm_.Stop();
    const testsupport::ServerTls tls{ca_->ServerCert(), ca_->ServerKey(), ca_->CaFile()};
    ASSERT_TRUE(dm_.Start("127.0.0.1", port, &tls));
    auto& t = cfg_.DriverGrpc.Tls;
    t.Enable = true;
    t.CaFile = ca_->CaFile();
    t.CertFile = ca_->ClientCert();
    t.KeyFile = ca_->ClientKeyEncrypted();
    t.KeyPassword = testsupport::TestCa::kKeyPassphrase;
  }
  void TearDown() override {
    LinkTest::TearDown();
    // The link is already gone at this point. The settings are cleared because the configuration
    // outlives the test.
    cfg_.DriverGrpc.Tls = {};
  }
  static inline testsupport::TestCa* ca_ = nullptr;
};

TEST_F(LinkTlsTest, TheSevenStreamsOpenAndACommandRoundTrips) {
  Connect(/*stub=*/true);
  EXPECT_EQ(dm_.OpenStreams().size(), 7u);
  ASSERT_EQ(Reply(dm_.SendStart(kGood))["code"], 200);
  EXPECT_EQ(RawReply(dm_.SendRun("t1", "online", "sn-1", "{}")),
            R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(Reply(dm_.SendRun("t1", "offline", "sn-2", "{}"))["error"], kNoConnection);
  // The unary calls ride the same connection.
  ASSERT_TRUE(dm_.WaitUnary("CommandLog", 1, kWait));
}

TEST_F(LinkTlsTest, ACertificateProblemIsLoggedWithItsReasonAndTheLinkKeepsTrying) {
  struct Case {
    std::string name;
    std::function<void(TlsConfig&)> change;
    std::string want;  // in the failed health check's detail
  } cases[] = {
      {"another CA", [&](TlsConfig& t) { t.CaFile = ca_->OtherCaFile(); },
       "(TLS to 127.0.0.1:" + std::to_string(dm_.Port()) + ": certificate verify failed ("},
      {"another name", [](TlsConfig& t) { t.ServerName = "wrong.example"; },
       "the server's certificate is not valid for wrong.example"},
      {"no client certificate",
       [](TlsConfig& t) {
         t.CertFile.clear();
         t.KeyFile.clear();
       },
       "the server requires a client certificate and none is set"},
      {"plain", [](TlsConfig& t) { t = TlsConfig{}; }, "speaks TLS: enable tls"},
  };
  // Each case changes a fresh copy of the working settings, so a failure has exactly one cause and
  // no case carries over into the next.
  const TlsConfig good = cfg_.DriverGrpc.Tls;
  for (const auto& c : cases) {
    LogFile::Mark();
    cfg_.DriverGrpc.Tls = good;
    c.change(cfg_.DriverGrpc.Tls);
    // Built by hand, since Connect would wait for streams that cannot open. Both locals last for
    // one pass of the loop, and link_.reset() below drops the link before they go.
    driver::TcpServerDriver real(nullptr, 17001);
    CountingDriver counting(real);
    link_ = std::make_unique<sdk::Client>(cfg_);
    app_ = std::make_unique<LinkApp>(*link_, journal_);
    link_->Start(*app_, counting);
    ASSERT_TRUE(LogFile::WaitFor("健康检查: 健康检查第 1 次错误")) << c.name;
    link_.reset();
    bool found = false;
    for (const auto& r : LogFile::Records()) {
      if (r.value("msg", "") == "健康检查: 健康检查第 1 次错误") {
        // The first error is logged again in every new cycle, so one record with the wanted reason
        // is enough.
        found = found || r.value("detail", "").find(c.want) != std::string::npos;
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
  // Verification off: the same driver manager is accepted whatever its certificate says.
  cfg_.DriverGrpc.Tls = good;
  // Wrong CA and wrong name together, each of which was refused on its own above, now have to be
  // accepted.
  cfg_.DriverGrpc.Tls.CaFile = ca_->OtherCaFile();
  cfg_.DriverGrpc.Tls.ServerName = "wrong.example";
  cfg_.DriverGrpc.Tls.InsecureSkipVerify = true;
  LogFile::Mark();
  Connect();
  EXPECT_EQ(Reply(dm_.SendSchema())["code"], 200);
  EXPECT_EQ(LogFile::Count("driverGrpc: TLS certificate verification is off (insecureSkipVerify); "
                           "anyone on the path can impersonate the peer"),
            1);
}

TEST_F(LinkTest, ADriverManagerThatNeverAnswersCostsAnErrorNotAThread) {
  // This becomes the limit for unary calls whose context has no deadline. With the calls held,
  // each one below takes about a second to fail.
  cfg_.DriverGrpc.Timeout = 1s;
  Connect();
  // A caller without a deadline of its own, as a script reporting a command is.
  for (const char* method : {"CommandLog", "Event", "UpdateTableData", "FindTableData"}) {
    // Held only after Connect; the streams and the health checks are not among the held methods,
    // so the link stays up.
    dm_.HoldUnary(method, true);
  }
  const Context ctx = Context::Background();
  const std::string expired = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";
  auto st = app_->RunLog(ctx, sdk::Log{"sn", "Success", 1, "ok"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), expired);
  st = app_->WriteEvent(ctx, sdk::Event{"t", "d", "e", 7, sdk::Value("v")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), expired);
  Json dest;
  st = app_->FindDevice(ctx, "t", "d1", dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), expired);
  st = app_->UpdateTableData(ctx, "t", "r", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), expired);
  // The call did arrive at the manager, so the error is an expired wait and not a refusal before
  // sending.
  EXPECT_EQ(dm_.UnaryCalls("CommandLog").size(), 1u);

  // A caller's own, shorter deadline still wins.
  cfg_.DriverGrpc.Timeout = 600s;
  // 200 ms against a configured 600 s: if the configured limit were used, this call would block
  // for ten minutes.
  auto [short_ctx, release] = ctx.WithTimeout(200ms);
  st = app_->RunLog(short_ctx, sdk::Log{"sn", "Success", 1, "ok"});
  release();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), expired);
  for (const char* method : {"CommandLog", "Event", "UpdateTableData", "FindTableData"}) {
    dm_.HoldUnary(method, false);
  }
  // Once the manager answers again, the same link works without a restart.
  EXPECT_TRUE(app_->RunLog(ctx, sdk::Log{"sn", "Success", 1, "ok"}));
}

}  // namespace
}  // namespace tsd
