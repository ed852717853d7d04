// The driver binary's start-up and shutdown as an operator sees them: exit statuses, the lines on
// standard error, the records on standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "driver_settings.h"
#include "etcd_fixture.h"
#include "mosquitto_fixture.h"
#include "process.h"
#include "tsd_version.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

// Runs the driver binary as a child process and checks what it leaves behind: exit status,
// standard output and standard error. Valid() yields settings that point at a broker and an etcd
// shared by the tests; a test changes a few keys, writes the YAML into a temporary directory and
// passes that directory with -config. Runs that end by themselves go through RunToEnd. The others
// hold a Process, wait for a known log line, send SIGTERM and collect the exit status before they
// judge the output as a whole.
const std::string kBinary = TSD_DRIVER_BINARY;
// One broker for the whole binary: the driver connects its transport before it runs.
testsupport::MosquittoBroker& Broker() {
  // Started on the first call and kept until the test binary exits, so a run that selects no test
  // needing it starts no broker.
  static std::unique_ptr<testsupport::MosquittoBroker> broker = [] {
    std::string why;
    auto b = testsupport::MosquittoBroker::Start(&why);
    if (!b) ADD_FAILURE() << "mosquitto: " << why;
    return b;
  }();
  return *broker;
}

// One etcd for the whole binary: the entry reads the configuration centre and the registry there.
testsupport::EtcdServer& Etcd() {
  static std::unique_ptr<testsupport::EtcdServer> etcd = [] {
    std::string why;
    auto e = testsupport::EtcdServer::Start(&why);
    if (!e) ADD_FAILURE() << "etcd: " << why;
    return e;
  }();
  return *etcd;
}

// Settings that start: a service, a driver, the broker above and etcd. No driver manager: these
// tests end before the link matters.
testsupport::DriverSettings Valid() {
  // Port 0 does not count as a configured port: the "no port" case uses these settings unchanged
  // and expects the port lookup to fail. A test that must get further has to pass CONFIG_PORT. The
  // password is a marker that the log checks search for.
  return testsupport::DriverSettings()
      .Etcd(Etcd().endpoint())
      .Remove("driverGrpc")
      .Set("server.port", "0")
      .Set("log.level", "5")
      .Remove("mq.type")
      .Mqtt(Broker().port())
      .Set("mq.mqtt.password", "hunter2");
}

// A dated console line: "2026/12/15 11:47:29 ...".
const std::regex kDated(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

struct RunResult {
  // -1 when the process was still running at the end of the wait.
  int status;
  std::string out, err;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so need
// a void function. After a timeout the status is -1, which no caller expects, so the caller's own
// status check fails too.
RunResult RunToEnd(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  Process p(kBinary, args, env);
  auto st = p.Wait(30s);
  EXPECT_TRUE(st.has_value()) << "the driver did not exit";
  return {st.value_or(-1), p.Stdout(), p.Stderr()};
}

TEST(Entry, StartUpFailuresEndWithTheirStatusAndMessage) {
  // Nothing is ever written here; it stands for a directory without a settings file.
  TempDir empty;
  TempDir dir;
  struct Case {
    // Also selects a check: "flag" in the name together with status 2 makes the loop require the
    // usage text, so renaming such a case can drop that check.
    const char* name;
    std::string config;  // empty: no file at all
    std::vector<std::string> extra_args;
    // An entry with an empty value differs from no entry: CONFIG_PORT="" is reported as
    // unparsable, while an absent CONFIG_PORT is reported as not found.
    std::map<std::string, std::string> env;
    int status;
    // A fragment that must occur somewhere in standard error, not the full message.
    const char* text;
    // True requires at least one dated line; false checks nothing about dates.
    bool dated;
  } cases[] = {
      {"no config file", "", {}, {}, 1, "读取配置错误, Config File \"config\" Not Found", true},
      {"malformed yaml", "serviceId: [s1\n", {}, {}, 1, "读取配置错误, While parsing config", true},
      {"bad duration", Valid().Set("driverGrpc.waitTime", "5 parsecs").Yaml(), {}, {}, 1,
       "配置解析错误:  1 error(s) decoding", true},
      {"unknown flag", Valid().Yaml(), {"-bogus", "1"}, {}, 2, "flag provided but not defined: -bogus", false},
      {"missing flag value", Valid().Yaml(), {"-serviceId"}, {}, 2, "flag needs an argument: -serviceId", false},
      {"port letters", Valid().Yaml(), {}, {{"CONFIG_PORT", "abc"}}, 1,
       "解析环境变量监听端口 [CONFIG_PORT=abc] 失败, strconv.Atoi: parsing \"abc\": invalid syntax", false},
      {"port empty", Valid().Yaml(), {}, {{"CONFIG_PORT", ""}}, 1, "解析环境变量监听端口 [CONFIG_PORT=] 失败", false},
      {"no port", Valid().Yaml(), {}, {}, 1, "未找到驱动监听端口配置", false},
      {"broker unreachable", Valid().Mqtt(1).Yaml(), {},
       {{"CONFIG_PORT", "9000"}}, 2, "初始化消息队列错误,", false},
      {"unknown broker type", Valid().Yaml(), {}, {{"CONFIG_PORT", "9000"}, {"MQ.TYPE", "zeromq"}}, 2,
       "初始化消息队列错误,未知mq类型", false},
      {"empty service id", Valid().Yaml(), {"-serviceId", ""}, {{"CONFIG_PORT", "9000"}}, 2, "服务id不能为空", false},
      {"no etcd endpoints", Valid().Remove("etcd").Yaml(), {}, {{"CONFIG_PORT", "9000"}}, 1,
       "创建 etcd 客户端失败, config = {Endpoints:[] ", false},
      {"etcd settings undecodable", Valid().Remove("etcd").Set("etcd.dialTimeout", "soon").Yaml(), {},
       {{"CONFIG_PORT", "9000"}}, 1, "读取 etcd 配置失败, ", false},
      {"etcd unreachable",
       Valid()
           .Etcd("127.0.0.1:1")
           .Set("etcd.dialTimeout", "200ms")
           .Set("etcd.username", "u")
           .Set("etcd.password", "etcdpw")
           .Yaml(),
       {}, {{"CONFIG_PORT", "9000"}}, 1, "创建 etcd 客户端失败, config = {Endpoints:[127.0.0.1:1]", false},
      {"grpcClient undecodable", Valid().Set("grpcClient.timeout", "soon").Yaml(), {}, {{"CONFIG_PORT", "9000"}},
       1, "读取 grpc 客户端配置失败, ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config_dir = empty.path();
    if (!c.config.empty()) {
      dir.Write("config.yaml", c.config);
      config_dir = dir.path();
    }
    // The extra arguments go last. "-serviceId" without a value has to end the command line, or
    // the next argument would be taken as its value.
    std::vector<std::string> args{"-config", config_dir};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    RunResult r = RunToEnd(args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // In this table only the unreachable etcd case sets this password, and its expected message
    // prints the client configuration, which is where the password could show up.
    EXPECT_EQ(r.err.find("etcdpw"), std::string::npos) << "the etcd password reached the log";
    // The version line comes first, before anything is read.
    EXPECT_NE(r.err.find("版本:  " + std::string(kVersionText)), std::string::npos) << r.err;
    if (c.dated) {
      EXPECT_TRUE(std::regex_search(r.err, kDated)) << r.err;
    }
    // Holds for "unknown flag" and "missing flag value"; the other cases with status 2 come from
    // settings, not from the command line.
    if (c.status == 2 && std::string(c.name).find("flag") != std::string::npos) {
      EXPECT_NE(r.err.find("Usage of"), std::string::npos);
    }
  }

  // Whole sections are absent here instead of holding bad values. The expected message is about
  // the driver's id or name, so start-up has to get that far without them.
  dir.Write("config.yaml", testsupport::DriverSettings()
                               .Etcd(Etcd().endpoint())
                               .Remove("project")
                               .Remove("driver.name")
                               .Remove("driverGrpc")
                               .Remove("log")
                               .Remove("mq")
                               .Yaml());
  RunResult r = RunToEnd({"-config", dir.path()}, {{"CONFIG_PORT", "9000"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("驱动id或name不能为空"), std::string::npos) << r.err;
}

// What an operator asks for is an answer on standard output with status 0, with no settings file
// needed; a mistake is the usage on standard error with status 2.
TEST(Entry, VersionAndHelpAnswerOnStandardOutput) {
  TempDir empty;
  // The commit is twelve lower-case hex digits, optionally followed by "-dirty", or the word
  // "unknown" alone. regex_match covers the entire output, so an additional line fails the test.
  const std::regex version_line("^tcp-server-driver " + std::string(kVersionText) +
                                R"( \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)\n$)");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"-config", empty.path(), "-version"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = RunToEnd(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, version_line)) << r.out;
    // A normal start writes a version line to standard error; the version flag must answer without
    // it.
    EXPECT_EQ(r.err, "");
  }

  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    RunResult r = RunToEnd({help});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Usage of ")) << r.out;
    // Each flag in both languages, the version flag and the subcommands.
    for (const char* text :
         {"-config string", "配置文件 (default \"./etc/\")",
          "the directory that holds the settings file", "-serviceId string", "服务id",
          "service id of this driver process", "-project string", "项目id (default \"default\")",
          "project id", "-groupId string", "组id", "group id", "-version\n", "print the version",
          "Subcommands:", " replay --instance FILE", " check-config [-config DIR]"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_EQ(r.err.find("Usage of"), std::string::npos) << r.err;
  }

  // A prefix of a real flag is not accepted as an abbreviation.
  RunResult r = RunToEnd({"-versio"});
  EXPECT_EQ(r.status, 2);
  // The newline in the pattern pins the usage directly below the error.
  EXPECT_NE(r.err.find("flag provided but not defined: -versio\nUsage of "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Entry, RunsUntilTerminatedAndLogsStructuredRecords) {
  TempDir dir;
  // The other tests write config.yaml; this one covers the .yml extension.
  dir.Write("config.yml", Valid().Yaml());
  // The blanks around the number must be tolerated, and the log line checked below shows the value
  // with its blanks kept.
  Process p(kBinary, {"-config", dir.path()}, {{"CONFIG_PORT", " 9000 "}});
  // SIGTERM kills a process that has not yet installed a handler, so the signal waits until
  // start-up has logged its configuration.
  ASSERT_TRUE(p.WaitForOutput("配置: ", 20s)) << p.Stderr() << p.Stdout();
  p.Signal(SIGTERM);
  auto st = p.Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << p.Stderr();

  const std::string err = p.Stderr();
  EXPECT_NE(err.find("从环境变量读取到监听端口:  9000 "), std::string::npos) << err;
  EXPECT_NE(err.find("驱动启动配置, map["), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << "a password reached the log";

  // Without these flags the loop would pass on empty output, having checked nothing.
  bool saw_config = false, saw_shutdown = false;
  std::istringstream lines(p.Stdout());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which the next
    // check reports along with the line.
    auto rec = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << "not a JSON record: " << line;
    const std::string msg = rec["msg"];
    // Records written through a log context name the service and project; plain lines (the
    // transport's connection notices) carry no fields at all.
    if (rec.contains("module") || msg.starts_with("配置: ") || msg.starts_with("关闭服务")) {
      EXPECT_EQ(rec["logType"], "__syslog__") << line;
      EXPECT_EQ(rec["service"], "p1-s1-d1") << line;
      EXPECT_EQ(rec["projectId"], "p1") << line;
    }
    if (msg.starts_with("配置: ")) saw_config = true;
    if (msg == "关闭服务: 信号=terminated") saw_shutdown = true;
  }
  EXPECT_TRUE(saw_config);
  EXPECT_TRUE(saw_shutdown);
  EXPECT_EQ(p.Stdout().find("hunter2"), std::string::npos) << "a password reached the log";
}

// A minimal HTTP GET against 127.0.0.1; returns the status line and body.
std::string HttpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    // An empty result tells the caller that nothing accepted the connection, so it can try again.
    return "";
  }
  // An HTTP/1.0 request without keep-alive lets the server close the connection after its reply,
  // and that close ends the read loop.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, req.data(), req.size()) < 0) return "";
  std::string resp;
  char buf[4096];
  // Appending by length keeps NUL bytes, which the cmdline check depends on.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  return resp;
}

TEST(Entry, DiagnosticListenerServesOnlyItsRoutesAndSurvivesListenFailure) {
  TempDir dir;
  const int port = FreePort();
  dir.Write("config.yaml", Valid()
                               .Set("pprof.enable", "true")
                               .Set("pprof.host", "127.0.0.1")
                               .Set("pprof.port", "\"" + std::to_string(port) + "\"")
                               .Yaml());
  {
    Process p(kBinary, {"-config", dir.path()}, {{"CONFIG_PORT", "9000"}});
    ASSERT_TRUE(p.WaitForOutput("pprof启动: 地址=127.0.0.1:" + std::to_string(port), 20s)) << p.Stdout();
    std::string cmdline;
    // The start-up line may be logged before the port accepts connections, so this retries up to
    // 100 times with 50 ms pauses, about 5 s.
    for (int i = 0; i < 100 && cmdline.empty(); ++i) {
      cmdline = HttpGet(port, "/debug/pprof/cmdline");
      if (cmdline.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(cmdline.find("200 OK"), std::string::npos) << cmdline;
    // Arguments are separated by NUL bytes. The explicit length 8 covers the seven characters of
    // "-config" plus the NUL; without it the string would stop before the NUL.
    EXPECT_NE(cmdline.find(std::string("-config\0", 8) + dir.path()), std::string::npos) << cmdline;
    EXPECT_NE(HttpGet(port, "/debug/pprof/threads").find("threads: "), std::string::npos);
    EXPECT_NE(HttpGet(port, "/debug/pprof/memory").find("VmRSS"), std::string::npos);
    EXPECT_NE(HttpGet(port, "/debug/pprof/").find("profile"), std::string::npos);
    EXPECT_NE(HttpGet(port, "/").find("404"), std::string::npos);
    // This path shares the prefix of the served routes, so it shows that the prefix does not
    // answer for unknown names.
    EXPECT_NE(HttpGet(port, "/debug/pprof/heap").find("404"), std::string::npos);
    p.Signal(SIGTERM);
    // Wait returns an optional, and an empty one never equals 0, so this also fails on a timeout.
    EXPECT_EQ(p.Wait(20s), 0);
  }
  {
    // The port is taken: the failure is logged and the driver keeps running.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    dir.Write("config.yaml", Valid()
                                 .Set("pprof.enable", "true")
                                 .Set("pprof.host", "127.0.0.1")
                                 .Set("pprof.port", "\"" + std::to_string(port) + "\"")
                                 .Yaml());
    Process p(kBinary, {"-config", dir.path()}, {{"CONFIG_PORT", "9000"}});
    // The text after the address tells the failure apart from the plain start line, which begins
    // the same way.
    EXPECT_TRUE(p.WaitForOutput("pprof启动: 地址=127.0.0.1:" + std::to_string(port) + ". listen tcp", 20s))
        << p.Stdout();
    // No status after 300 ms means the process is still running.
    EXPECT_FALSE(p.Wait(300ms).has_value()) << "the driver ended when its diagnostic listener failed";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0);
    // Held open until the driver has exited, so the port stays taken for the whole run.
    close(blocker);
  }
}

TEST(Entry, DiagnosticListenerIsOffByDefault) {
  TempDir dir;
  dir.Write("config.yaml", Valid().Yaml());
  Process p(kBinary, {"-config", dir.path()}, {{"CONFIG_PORT", "9000"}});
  ASSERT_TRUE(p.WaitForOutput("配置: ", 20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  // Checked after the exit, when no later line can still appear.
  EXPECT_EQ(p.Stdout().find("pprof启动"), std::string::npos);
}

}  // namespace
}  // namespace tsd::testing
