/*
 * Exercises the public logging interface: tests set up the process-wide logger with InitLogger,
 * capture a standard descriptor or read a log file, and compare whole records once the time stamp
 * is replaced by "T". Others skip the output and look at the fields that getFields derives from a
 * Context. The logger and its threshold outlive the test that set them, so a test that depends on
 * a setting has to call InitLogger itself.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "capture.h"

namespace tsd::log {
namespace {

using test::CaptureFd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Level 4 lets INFO and above through. No syslog values are set, so tests that need them wrap the
// result in WithSyslog.
Config Cfg(std::string format, std::string output = "stdout", LogLevel level = 4) {
  Config cfg;
  cfg.Level = level;
  cfg.Format = std::move(format);
  cfg.Output = std::move(output);
  return cfg;
}

// Initialises the logger with `cfg`, runs `body` and returns what reached descriptor `fd`.
std::string Output(const Config& cfg, int fd, const std::function<void()>& body) {
  // Set up first and captured afterwards, so the result holds just what `body` causes. The logger
  // stays configured after the return.
  InitLogger(cfg);
  CaptureFd capture(fd);
  body();
  return capture.Finish();
}

std::vector<std::string> JsonRecords(const Config& cfg, const std::function<void()>& body) {
  return test::Stamped(Output(cfg, STDOUT_FILENO, body), test::kJsonStamp);
}

std::vector<std::string> TextRecords(const Config& cfg, const std::function<void()>& body) {
  return test::Stamped(Output(cfg, STDOUT_FILENO, body), test::kTextStamp);
}

Config WithSyslog(Config cfg) {
  cfg.Syslog = {"proj-svc-drv", "proj"};
  return cfg;
}

TEST(Layout, Json) {
  const Context bg;
  const auto records = JsonRecords(WithSyslog(Cfg("json")), [&] {
    Infof("hello {} <b>&\"\n", 1);
    Default()
        .WithField({{"s", "x y"}, {"n", int64_t{-3}}, {"f", 1.5}, {"b", true}})
        .NewData(RawJson{R"({"v":1})"})
        .WarnContext(NewFocusContext(NewModuleContext(bg, "TCP服务器"), 3), "ctrl\x01 bad\xff");
  });
  EXPECT_THAT(records,
              ElementsAre(R"({"time":"T","level":"INFO","msg":"hello 1 <b>&\"\n"})",
                          R"({"time":"T","level":"WARN","msg":"ctrl\u0001 bad\ufffd",)"
                          R"("s":"x y","n":-3,"f":1.5,"b":true,"data":{"v":1},)"
                          R"("logType":"__syslog__","service":"proj-svc-drv","module":"TCP服务器",)"
                          R"("projectId":"proj","focus":3})"));
}

TEST(Layout, Text) {
  const Context bg;
  const auto records = TextRecords(WithSyslog(Cfg("text")), [&] {
    Infof("hello");
    Default()
        .WithField({{"s", "x y"}, {"empty", ""}, {"n", int64_t{7}}, {"f", 1e6}, {"b", false}})
        .NewData(RawJson{R"({"v":"a b"})"})
        .ErrorContext(NewFocusContext(NewModuleContext(bg, "TCP服务器"), 3), "a=b \"q\"\n");
  });
  EXPECT_THAT(records,
              ElementsAre("time=T level=INFO msg=hello",
                          R"(time=T level=ERROR msg="a=b \"q\"\n" s="x y" empty="" n=7 f=1e+06 )"
                          R"(b=false data="{\"v\":\"a b\"}" logType=__syslog__ )"
                          R"(service=proj-svc-drv module=TCP服务器 projectId=proj focus=3)"));
}

TEST(Layout, JsonTimeIsNow) {
  const auto before = std::chrono::system_clock::now();
  const std::string out = Output(Cfg("json"), STDOUT_FILENO, [] { Infof("x"); });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, test::kJsonStamp)) << out;
  // Seconds and zone are checked by the encoding tests; here the date must be today's or
  // yesterday's/tomorrow's (zone) date.
  const auto days = std::chrono::floor<std::chrono::days>(before);
  // For a run on 2026-12-15 in UTC the set holds the 14th, 15th and 16th, which covers a local
  // zone on either side of UTC.
  std::set<std::string> dates;
  for (int d = -1; d <= 1; ++d) {
    const std::chrono::year_month_day ymd{days + std::chrono::days(d)};
    dates.insert(fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                             unsigned(ymd.day())));
  }
  EXPECT_TRUE(dates.contains(m.str().substr(0, 10))) << m.str();
}

TEST(Levels, ThresholdTable) {
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  };
  // Thresholds 0 to 2 act alike because ERROR is written at each of them. Values above 5 are not
  // extra verbose: the two tried here act like 4, even 4000000000, which does not fit a signed
  // 32-bit integer.
  const Case cases[] = {
      {0, {"ERROR"}},
      {1, {"ERROR"}},
      {2, {"ERROR"}},
      {3, {"WARN", "ERROR"}},
      {4, {"INFO", "WARN", "ERROR"}},
      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, {"INFO", "WARN", "ERROR"}},
      {4000000000u, {"INFO", "WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    const auto records = TextRecords(Cfg("text", "stdout", c.level), [] {
      Debugf("m");
      Infof("m");
      Warnf("m");
      Errorf("m");
    });
    std::vector<std::string> levels;
    for (const std::string& r : records) {
      const size_t at = r.find("level=") + 6;
      levels.push_back(r.substr(at, r.find(' ', at) - at));
    }
    EXPECT_EQ(levels, c.written) << "LogLevel " << c.level;
    EXPECT_EQ(IsLevelEnabled(5), c.level == 5) << "LogLevel " << c.level;
    EXPECT_EQ(Default().IsLevelEnabled(0), true);
  }
}

TEST(Levels, SetLevelReachesLoggersDerivedAfterInit) {
  const Context bg;
  const auto records = JsonRecords(Cfg("json"), [&] {
    // Derived while the threshold is 4 and kept across SetLevel(5). It then writes its debug
    // record, so it reads the shared threshold at the time of the call and holds no copy.
    const Logger derived = WithContext(NewModuleContext(bg, "m"));
    derived.Debugf("hidden");
    SetLevel(5);
    EXPECT_TRUE(IsLevelEnabled(5));
    derived.Debugf("shown {}", 1);
    Debugf("shown {}", 2);
    derived.SetLevel(0);  // the same threshold, seen by the default logger too
    Warnf("hidden");
    derived.Errorf("shown {}", 3);
  });
  EXPECT_THAT(records, ElementsAre(R"({"time":"T","level":"DEBUG","msg":"shown 1","module":"m"})",
                                   R"({"time":"T","level":"DEBUG","msg":"shown 2"})",
                                   R"({"time":"T","level":"ERROR","msg":"shown 3","module":"m"})"));
}

TEST(Init, OutputAndFormatSelection) {
  struct Case {
    std::string format, output;
    int fd;
    bool json;
  };
  // Names are matched by exact case: "JSON" falls to the text layout and "Stderr" to standard
  // output. An unknown output, or "file" with OutputFile left at its default, goes to standard
  // output too.
  const Case cases[] = {
      {"json", "stdout", STDOUT_FILENO, true},  {"JSON", "stdout", STDOUT_FILENO, false},
      {"text", "stdout", STDOUT_FILENO, false}, {"", "", STDOUT_FILENO, true},
      {"json", "stderr", STDERR_FILENO, true},  {"json", "Stderr", STDOUT_FILENO, true},
      {"json", "file", STDOUT_FILENO, true},    {"json", "syslog", STDOUT_FILENO, true},
  };
  for (const Case& c : cases) {
    Config cfg = Cfg(c.format, c.output);
    if (c.format.empty()) cfg.Format = "json";  // the default of the settings
    InitLogger(cfg);
    CaptureFd out(STDOUT_FILENO);
    CaptureFd err(STDERR_FILENO);
    Infof("x");
    const std::string on_err = err.Finish();
    const std::string on_out = out.Finish();
    const std::string& got = c.fd == STDOUT_FILENO ? on_out : on_err;
    const std::string& other = c.fd == STDOUT_FILENO ? on_err : on_out;
    SCOPED_TRACE(c.format + "/" + c.output);
    EXPECT_EQ(got.starts_with(R"({"time":")"), c.json) << got;
    EXPECT_EQ(got.starts_with("time="), !c.json) << got;
    EXPECT_THAT(other, IsEmpty());
  }
}

TEST(Init, FileOutputCreatesDirectory) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("log-init-" + std::to_string(::getpid())) / "nested";
  // Clears leftovers of an earlier run with the same process id, so that InitLogger has to create
  // both directory levels itself.
  std::filesystem::remove_all(dir.parent_path());
  Config cfg = Cfg("json", "file");
  cfg.OutputFile = (dir / "app.log").string();
  InitLogger(cfg);
  Infof("to file {}", 1);
  Errorln("and", "more");
  // The file is read with the logger still set up on it, so records must reach it without waiting
  // for a shutdown.
  std::ifstream in(cfg.OutputFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(test::Stamped(text.str(), test::kJsonStamp),
              ElementsAre(R"({"time":"T","level":"INFO","msg":"to file 1"})",
                          R"({"time":"T","level":"ERROR","msg":"and more"})"));
  // Points the logger elsewhere before its directory is deleted.
  InitLogger(Cfg("json"));
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Fields, EmptyContextAndSyslog) {
  const Context bg;
  EXPECT_THAT(JsonRecords(Cfg("json"), [&] { InfoContext(bg, "m"); }),
              ElementsAre(R"({"time":"T","level":"INFO","msg":"m"})"));
  EXPECT_THAT(JsonRecords(WithSyslog(Cfg("json")),
                          [&] {
                            // An empty context still yields the syslog fields here, because the
                            // call takes the context path; the record above, without syslog
                            // values, has none.
                            InfoContext(bg, "m");
                            Infof("plain");  // the plain forms carry no fields
                          }),
              ElementsAre(R"({"time":"T","level":"INFO","msg":"m","logType":"__syslog__",)"
                          R"("service":"proj-svc-drv","projectId":"proj"})",
                          R"({"time":"T","level":"INFO","msg":"plain"})"));
}

TEST(Fields, TdmContextOrder) {
  // The arguments are table, table data and module in that order, as the record shows. projectId
  // is not in the context: it comes from the syslog values and lands between module and table.
  const Context ctx = NewTDMContext(Context(), "t", "d", "m");
  EXPECT_THAT(JsonRecords(WithSyslog(Cfg("json")), [&] { InfoContext(ctx, "m"); }),
              ElementsAre(R"({"time":"T","level":"INFO","msg":"m","logType":"__syslog__",)"
                          R"("service":"proj-svc-drv","module":"m","projectId":"proj",)"
                          R"("table":"t","tableData":"d"})"));
}

TEST(Fields, FixedOrderWhateverTheStoringOrder) {
  // No syslog values are configured, yet logType appears in the result, so it does not depend on
  // the configuration alone.
  InitLogger(Cfg("json"));
  Context ctx;
  SpanContext span;
  // Bytes print as two hex digits each in index order: 0xab opens the 32-digit traceId, 0x01 ends
  // it, and 0xff ends the 16-digit spanId.
  span.trace_id[0] = 0xab;
  span.trace_id[15] = 0x01;
  span.span_id[7] = 0xff;
  ctx = ctx.WithValue(detailKey, std::string("detail"));
  ctx = ctx.WithValue(flowKey, std::string("flow"));
  ctx = NewTableDataContext(ctx, "dev");
  ctx = NewFocusContext(ctx, 2);
  ctx = NewSuggestContext(ctx, "suggest");
  ctx = NewGroupContext(ctx, "group");
  ctx = NewTableContext(ctx, "table");
  ctx = NewProjectContext(ctx, "project");
  ctx = NewModuleContext(ctx, "module");
  ctx = ctx.WithValue(serviceKey, std::string("service"));
  ctx = ctx.WithValue(spanKey, span);
  ctx = ctx.WithValue(stackKey, Error::Wrap("outer", Error("inner")));
  ctx = ctx.WithValue(tagKey, std::string("tag"));
  ctx = ctx.WithValue(userIDKey, std::string("user"));
  ctx = ctx.WithValue(traceIDKey, std::string("trace"));
  std::vector<std::string> got;
  // focus is the one field held as int64_t here; the others must be strings, since std::get throws
  // on a different type.
  for (const Field& f : getFields(ctx)) {
    got.push_back(f.key + "=" +
                  (std::holds_alternative<int64_t>(f.value)
                       ? std::to_string(std::get<int64_t>(f.value))
                       : std::get<std::string>(f.value)));
  }
  EXPECT_THAT(got,
              ElementsAre("trace_id=trace", "user_id=user", "tag=tag", "stack=outer, inner",
                          "traceId=ab000000000000000000000000000001", "spanId=00000000000000ff",
                          "logType=__syslog__", "service=service", "module=module",
                          "projectId=project", "table=table", "group=group", "suggest=suggest",
                          "focus=2", "tableData=dev", "flow=flow", "detail=detail"));
}

TEST(Fields, SkippedValues) {
  InitLogger(Cfg("json"));
  // An empty module and the default span below are stored, yet they leave no field, just as a
  // missing value would.
  Context ctx = NewModuleContext(Context(), "");
  ctx = ctx.WithValue(spanKey, SpanContext{});
  ctx = ctx.WithValue(groupKey, 42);  // wrong type: absent
  EXPECT_THAT(getFields(ctx), IsEmpty());
  for (Focus focus : {Focus{0}, Focus{-4}}) {
    EXPECT_THAT(getFields(NewFocusContext(Context(), focus)), IsEmpty()) << focus;
  }
  EXPECT_EQ(FromGroupContext(ctx), "");
  EXPECT_EQ(FromFocusContext(Context().WithValue(focusKey, 3)), 0);  // an int, not a Focus
  EXPECT_EQ(FromFocusContext(NewFocusContext(Context(), 3)), 3);
}

TEST(Fields, ErrorContext) {
  InitLogger(Cfg("json"));
  const Context bg;
  const Error plain("connection refused");
  auto keys = [](const Context& ctx) {
    std::vector<std::string> out;
    for (const Field& f : getFields(ctx)) out.push_back(f.key);
    return out;
  };
  EXPECT_THAT(keys(NewErrorContext(bg, &plain)), ElementsAre("detail"));
  EXPECT_EQ(FromDetailContext(NewErrorContext(bg, &plain)), "connection refused");
  const LogError hinted{"check the port", 2, Error("bind failed")};
  const Context hinted_ctx = NewErrorContext(bg, &hinted);
  EXPECT_THAT(keys(hinted_ctx), ElementsAre("suggest", "focus", "detail"));
  EXPECT_EQ(FromSuggestContext(hinted_ctx), "check the port");
  EXPECT_EQ(FromFocusContext(hinted_ctx), 2);
  EXPECT_EQ(FromDetailContext(hinted_ctx), "bind failed");
  // The casts give the null pointer a type, as a bare nullptr does not say which kind of error is
  // meant. In both cases the context gains no field.
  EXPECT_THAT(keys(NewErrorContext(bg, static_cast<const Error*>(nullptr))), IsEmpty());
  EXPECT_THAT(keys(NewErrorContext(bg, static_cast<const LogError*>(nullptr))), IsEmpty());
}

TEST(Fields, ServiceAndProjectFallBackToSyslog) {
  InitLogger(WithSyslog(Cfg("json")));
  const Context bg;
  EXPECT_EQ(FromServiceContext(bg), "proj-svc-drv");
  EXPECT_EQ(FromProjectContext(bg), "proj");
  EXPECT_EQ(FromProjectContext(NewProjectContext(bg, "other")), "other");
  EXPECT_EQ(FromServiceContext(bg.WithValue(serviceKey, std::string("svc"))), "svc");
  EXPECT_EQ(FromModuleContext(NewModuleContext(bg, "m")), "m");
  EXPECT_EQ(FromTableContext(NewTableContext(bg, "t")), "t");
  EXPECT_EQ(FromTableDataContext(NewTableDataContext(bg, "d")), "d");
  EXPECT_EQ(FromStackContext(bg), nullptr);
  // Configured again without syslog values, the same context now yields an empty service: the
  // fallback comes from the current configuration and is not stored in the context.
  InitLogger(Cfg("json"));
  EXPECT_EQ(FromServiceContext(bg), "");
}

TEST(Derive, WithContextIsFixedAndFieldsKeepAttachmentOrder) {
  const Context bg;
  const auto records = JsonRecords(Cfg("json"), [&] {
    const Context ctx = NewModuleContext(bg, "m1");
    // The module is added when the context is attached, after `a`, and so stays ahead of what
    // later calls add.
    const Logger first = Default().WithField({{"a", "1"}}).WithContext(ctx);
    const Context later = NewTableContext(ctx, "t");  // does not reach `first`
    (void)later;
    // Builds a new logger from `first`; the second record has neither z nor group, so `first` is
    // unchanged. The context passed to the call adds to the fixed module and does not replace it.
    first.WithField({{"z", "2"}}).InfoContext(NewGroupContext(bg, "g"), "one");
    first.Infoln("two");
  });
  EXPECT_THAT(records,
              ElementsAre(R"({"time":"T","level":"INFO","msg":"one","a":"1","module":"m1",)"
                          R"("z":"2","group":"g"})",
                          R"({"time":"T","level":"INFO","msg":"two","a":"1","module":"m1"})"));
}

TEST(Messages, LnFormsJoinWithSingleSpaces) {
  const auto records = JsonRecords(Cfg("json", "stdout", 5), [] {
    const Logger l;
    l.Infoln("text", 42, true);
    // The empty first argument still gets its separator, hence the message " x 1.5 1e+06" with a
    // leading blank.
    l.Println("", "x", 1.5, 1e6);
    l.Warnln(Error("boom"));
    l.Debugln("d");
    Errorln("e", std::string_view("v"));
  });
  EXPECT_THAT(records, ElementsAre(R"({"time":"T","level":"INFO","msg":"text 42 true"})",
                                   R"({"time":"T","level":"INFO","msg":" x 1.5 1e+06"})",
                                   R"({"time":"T","level":"WARN","msg":"boom"})",
                                   R"({"time":"T","level":"DEBUG","msg":"d"})",
                                   R"({"time":"T","level":"ERROR","msg":"e v"})"));
}

TEST(Messages, StdLogBecomesInfoRecord) {
  EXPECT_THAT(JsonRecords(Cfg("json"),
                          [] {
                            StdLogPrintln("from the console\n");
                            // Level 0 lets ERROR through and the record would be INFO, so the next
                            // call writes nothing.
                            SetLevel(0);
                            StdLogPrintln("dropped");
                          }),
              ElementsAre(R"({"time":"T","level":"INFO","msg":"from the console"})"));
}

TEST(Concurrency, RecordsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  const std::string out = Output(Cfg("json"), STDOUT_FILENO, [] {
    // Destroyed at the end of the body, which joins the threads, so their records are written
    // before the capture is finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const Logger l = Default().WithField({{"thread", int64_t{t}}});
        // Some records are longer than a pipe's atomic write size.
        const std::string pad(size_t(t) * 1500, char('a' + t));
        for (int i = 0; i < kRecords; ++i) l.Infof("{} {} {}", t, i, pad);
      });
    }
  });
  // Holds the next number expected from each thread. Threads may mix freely, but the records of
  // one must appear as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const std::string& line : test::Stamped(out, test::kJsonStamp)) {
    int t = -1, i = -1;
    // Reads just the two numbers to learn which record this is; the full line is then rebuilt and
    // compared, so a mixed-in piece fails.
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"time":"T","level":"INFO","msg":"%d %d)", &t, &i), 2)
        << line.substr(0, 200);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::string want =
        fmt::format(R"({{"time":"T","level":"INFO","msg":"{} {} {}","thread":{}}})", t, i,
                    std::string(size_t(t) * 1500, char('a' + t)), t);
    ASSERT_EQ(line, want);
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(Fatal, WritesThenExitsWithOne) {
  // Makes the child start the test program afresh rather than carry on from a fork, which matters
  // once a process has used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so its exit and its setup do not touch this one. The
  // pattern is matched against the child's standard error, which is why the logger is sent there.
  EXPECT_EXIT(
      {
        InitLogger(Cfg("json", "stderr"));
        Fatalf("cannot start: {}", "port in use");
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"cannot start: port in use"\})");
  EXPECT_EXIT(
      {
        InitLogger(Cfg("text", "stderr"));
        Default().Fatalln("lost", 2);
      },
      ::testing::ExitedWithCode(1), "level=ERROR msg=\"lost 2\"");
}

}  // namespace
}  // namespace tsd::log
