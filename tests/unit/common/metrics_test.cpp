/*
 * Checks the metrics registry mainly through the text it exposes, which is what a scraper sees.
 * The tests fill a Registry through handles obtained with With, call Expose and compare whole
 * lines, picked out by LinesWith where only some matter. Others check concurrent updates, the
 * misuses that must end the process, and the process figures read from the kernel. The last test
 * works on the default registry, shared by the whole process, and has promtool judge the result.
 */
#include "common/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/metric_families.h"
#include "common/process_metrics.h"

namespace tsd::metrics {
namespace {

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& prefix) {
  // Lines are returned without their newline and in the order of the text. A final newline adds no
  // empty line, since `start` then equals the size and the loop ends.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts, up to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(Metrics, HelpAndLabelValuesAreEscaped) {
  Registry r;
  // The help holds a real backslash and a real newline. Both must be escaped, or the newline would
  // split the HELP line in two.
  auto& f = r.Counter("t_events_total", "Events with a \\ backslash\nand a second line.", {"path"});
  struct Case {
    std::string value;
    std::string written;
  };
  // The raw strings hold the exposition's own escapes: a backslash, a quote and a newline in a
  // label value become two characters each, while UTF-8 passes unchanged and an empty value is
  // still written.
  const std::vector<Case> cases = {
      {R"(C:\dir)", R"(t_events_total{path="C:\\dir"} 1)"},
      {R"(say "hi")", R"(t_events_total{path="say \"hi\""} 1)"},
      {"two\nlines", R"(t_events_total{path="two\nlines"} 1)"},
      {"设备", R"(t_events_total{path="设备"} 1)"},
      {"", R"(t_events_total{path=""} 1)"},
  };
  for (const auto& c : cases) f.With({c.value}).Inc();
  const std::string text = r.Expose();
  EXPECT_EQ(LinesWith(text, "# HELP"),
            std::vector<std::string>{
                R"(# HELP t_events_total Events with a \\ backslash\nand a second line.)"});
  const auto samples = LinesWith(text, "t_events_total{");
  for (const auto& c : cases) {
    // Searches instead of comparing by position, because the exposition orders series by label
    // value and not by the order of this table.
    EXPECT_NE(std::find(samples.begin(), samples.end(), c.written), samples.end())
        << "missing " << c.written << " in\n"
        << text;
  }
}

TEST(Metrics, HistogramBucketsAreCumulativeAndInclusive) {
  Registry r;
  auto& h = r.Histogram("t_wait_seconds", "Waits.", {"kind"}, {0.125, 1, 10}).With({"a"});
  // On a bound counts in that bucket; above the last bound only in +Inf. (Binary fractions, so
  // that the sum is exact.)
  for (double v : {0.125, 0.0625, 0.5, 1.0, 10.0, 11.0, 250.0}) h.Observe(v);
  // NaN needs its own case: it compares false with every bound, and adding it would turn the sum
  // into NaN for good.
  h.Observe(std::nan(""));  // neither counted nor summed
  const std::string text = r.Expose();
  // Each bucket includes the ones below it. 0.0625 and 0.125 give 2; 0.5 and 1.0 raise it to 4;
  // 10.0 makes 5; 11.0 and 250.0 appear only in +Inf, making 7. The +Inf bucket must equal the
  // count.
  EXPECT_EQ(LinesWith(text, "t_wait_seconds"),
            (std::vector<std::string>{
                R"(t_wait_seconds_bucket{kind="a",le="0.125"} 2)",
                R"(t_wait_seconds_bucket{kind="a",le="1"} 4)",
                R"(t_wait_seconds_bucket{kind="a",le="10"} 5)",
                R"(t_wait_seconds_bucket{kind="a",le="+Inf"} 7)",
                R"(t_wait_seconds_sum{kind="a"} 272.6875)",
                R"(t_wait_seconds_count{kind="a"} 7)",
            }));
  EXPECT_EQ(LinesWith(text, "# TYPE"), std::vector<std::string>{"# TYPE t_wait_seconds histogram"});
}

TEST(Metrics, ConcurrentIncrementsSumExactly) {
  Registry r;
  // The handles are fetched once, before the threads start, so the threads contend on the updates
  // alone and not on the lookup in With.
  Counter& c = r.Counter("t_hits_total", "Hits.").With();
  Histogram& h = r.Histogram("t_size_bytes", "Sizes.", {}, {1, 2}).With();
  Gauge& g = r.Gauge("t_open", "Open.").With();
  // More threads than the machine has cores, so that they are preempted in mid-update too.
  const size_t threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  constexpr uint64_t kPerThread = 100000;
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        c.Inc();
        h.Observe(double(i % 3));  // 0, 1, 2: one observation in each bucket per three
        // This pair cancels out, so a lost update in either direction shows as a wrong final
        // value. The single Inc after the loop leaves exactly one per thread.
        g.Inc();
        g.Dec();
      }
      g.Inc();
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(c.Value(), threads * kPerThread);
  EXPECT_EQ(g.Value(), int64_t(threads));
  const auto snap = h.Read();
  EXPECT_EQ(snap.count, threads * kPerThread);
  // Counted with the same rule the threads use. For 100000 steps there are 33333 ones and 33333
  // twos, so each thread adds 33333 + 66666 = 99999 to the sum. These are small whole numbers, so
  // the double sum is exact and can be compared with ==.
  uint64_t ones = 0, twos = 0;
  for (uint64_t i = 0; i < kPerThread; ++i) {
    if (i % 3 == 1) ++ones;
    if (i % 3 == 2) ++twos;
  }
  EXPECT_EQ(snap.sum, double(threads * (ones + 2 * twos)));
  // Nothing above 2: the +Inf bucket holds what the bucket of 2 holds.
  const std::string n = std::to_string(threads * kPerThread);
  const auto buckets = LinesWith(r.Expose(), "t_size_bytes_bucket");
  // Two bounds and +Inf make three lines. The assertion is fatal because the lines below index
  // into the vector.
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[1], R"(t_size_bytes_bucket{le="2"} )" + n);
  EXPECT_EQ(buckets[2], R"(t_size_bytes_bucket{le="+Inf"} )" + n);
}

// The whole text of a small registry: families by name, each family's labels in the order it
// names them (not alphabetical), series by label values, families without a series left out, and
// the collectors' families after the registered ones.
TEST(Metrics, ExpositionIsWrittenInTheFamiliesOwnOrder) {
  Registry r;
  auto& failed = r.Counter("t_points_failed_total", "Failed.", {"transport", "reason"});
  // Series are created with mqtt first so that the expected text, which has kafka first, proves
  // the sorting.
  failed.With({"mqtt", "publish"}).Inc(2);
  failed.With({"kafka", "invalid"}).Inc();
  // The value does not fit in 32 bits, and it must be printed in full digits without an exponent.
  failed.With({"kafka", "publish"}).Inc(12345678901);
  // Defined but never given a series, so not even its HELP and TYPE lines may appear.
  r.Counter("t_empty_total", "Nothing counted yet.", {"kind"});
  r.Gauge("t_open", "Open now.").With().Set(-3);
  r.Histogram("t_run_seconds", "Runs.", {"handler"}, {0.0001, 2.5}).With({"split"}).Observe(0.5);
  // The name sorts before all the t_ families, so finding it last in the text shows that collected
  // families follow the registered ones instead of being merged in by name.
  r.AddCollector([] {
    prometheus::ClientMetric m;
    m.gauge.value = 0.25;
    return std::vector<prometheus::MetricFamily>{{.name = "a_collected",
                                                  .help = "Read at the scrape.",
                                                  .type = prometheus::MetricType::Gauge,
                                                  .metric = {m}}};
  });
  // For the histogram, 0.5 lies above the bound 0.0001 and below 2.5, hence the bucket counts 0, 1
  // and 1.
  EXPECT_EQ(r.Expose(),
            "# HELP t_open Open now.\n"
            "# TYPE t_open gauge\n"
            "t_open -3\n"
            "# HELP t_points_failed_total Failed.\n"
            "# TYPE t_points_failed_total counter\n"
            "t_points_failed_total{transport=\"kafka\",reason=\"invalid\"} 1\n"
            "t_points_failed_total{transport=\"kafka\",reason=\"publish\"} 12345678901\n"
            "t_points_failed_total{transport=\"mqtt\",reason=\"publish\"} 2\n"
            "# HELP t_run_seconds Runs.\n"
            "# TYPE t_run_seconds histogram\n"
            "t_run_seconds_bucket{handler=\"split\",le=\"0.0001\"} 0\n"
            "t_run_seconds_bucket{handler=\"split\",le=\"2.5\"} 1\n"
            "t_run_seconds_bucket{handler=\"split\",le=\"+Inf\"} 1\n"
            "t_run_seconds_sum{handler=\"split\"} 0.5\n"
            "t_run_seconds_count{handler=\"split\"} 1\n"
            "# HELP a_collected Read at the scrape.\n"
            "# TYPE a_collected gauge\n"
            "a_collected 0.25\n");
}

TEST(Metrics, SeriesAreOrderedAndHandlesStable) {
  Registry r;
  auto& f = r.Counter("t_by_kind_total", "By kind.", {"kind"});
  // This reference is held while a hundred more series are added. Callers keep such handles for
  // long, so growth must not move the counter they refer to.
  Counter& b = f.With({"b"});
  for (int i = 0; i < 100; ++i) f.With({"k" + std::to_string(i)});  // the map grows
  Counter& a = f.With({"a"});
  b.Inc(2);
  a.Inc();
  // Compares addresses: asking again for the same label value must give the existing counter and
  // not a new one.
  EXPECT_EQ(&f.With({"b"}), &b);
  const auto lines = LinesWith(r.Expose(), "t_by_kind_total{");
  ASSERT_GE(lines.size(), 2u);
  // "a" was created last yet comes first, and the line for "b" shows that the increment made
  // through the old reference reached the exposed series.
  EXPECT_EQ(lines[0], R"(t_by_kind_total{kind="a"} 1)");
  EXPECT_EQ(lines[1], R"(t_by_kind_total{kind="b"} 2)");
}

TEST(MetricsDeathTest, MisuseEndsTheProcess) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing after a plain fork, which matters in a binary whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> misuse;
  };
  // Each lambda builds its own Registry, so the names reused between cases cannot collide and only
  // the intended misuse can end the process.
  const std::vector<Case> cases = {
      {"counter without _total", [] { Registry().Counter("t_hits", "x"); }},
      {"invalid name", [] { Registry().Gauge("t-open", "x"); }},
      {"invalid label", [] { Registry().Gauge("t_open", "x", {"__name"}); }},
      {"le on a histogram", [] { Registry().Histogram("t_s", "x", {"le"}, {1}); }},
      {"unsorted buckets",
       [] {
         Registry().Histogram("t_s", "x", {}, {2, 1});
       }},
      {"redefined labels",
       [] {
         Registry r;
         // The first definition is valid. It is the second one, with the same name and different
         // labels, that must be fatal; the other redefinition cases follow the same pattern.
         r.Counter("t_x_total", "x", {"a"});
         r.Counter("t_x_total", "x", {"b"});
       }},
      {"redefined help",
       [] {
         Registry r;
         r.Counter("t_x_total", "x");
         r.Counter("t_x_total", "y");
       }},
      {"redefined buckets",
       [] {
         Registry r;
         r.Histogram("t_s", "x", {}, {1, 2});
         r.Histogram("t_s", "x", {}, {1, 3});
       }},
      {"redefined type",
       [] {
         Registry r;
         r.Gauge("t_x", "x");
         r.Histogram("t_x", "x", {}, {1});
       }},
      {"wrong arity",
       [] {
         // The family has one label and is given two values.
         Registry().Counter("t_x_total", "x", {"a"}).With({"1", "2"});
       }},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so the loop goes on after each death. The child's
    // error output must contain "metrics: ", which tells a deliberate end from an unrelated crash.
    EXPECT_DEATH(c.misuse(), "metrics: ") << c.what;
  }
}

TEST(Metrics, FormatValue) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(12345678901), "12345678901");
  EXPECT_EQ(FormatValue(0.25), "0.25");
  EXPECT_EQ(FormatValue(1e-7), "1e-07");
  // Dividing doubles by zero gives the IEEE special values, which the exposition format spells
  // +Inf, -Inf and NaN.
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
}

TEST(ProcessMetrics, FiguresComeFromTheKernel) {
  // Taken before the descriptor and the thread below exist, as the baseline for the two
  // differences at the end.
  const ProcessFigures before = ReadProcessFigures();
  EXPECT_GT(before.resident_bytes, 0);
  EXPECT_GE(before.virtual_bytes, before.resident_bytes);
  EXPECT_GE(before.threads, 1);
  EXPECT_GE(before.cpu_seconds, 0);
  const double now = double(std::time(nullptr));
  // std::time gives whole seconds, so a start time with a fraction could lie slightly ahead of it;
  // the extra second allows for that. The lower bound assumes that the test process is less than
  // an hour old.
  EXPECT_LE(before.start_time_seconds, now + 1);
  EXPECT_GT(before.start_time_seconds, now - 3600);
  // The count is of this process's descriptors, not off by the one used to list them.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The sleep keeps the thread alive while the figures are read, so the reading has to happen
  // within these 200 ms.
  std::thread t([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  const ProcessFigures during = ReadProcessFigures();
  // Joined before the checks, since destroying a thread that is still joinable would end the
  // process.
  t.join();
  ::close(fd);
  EXPECT_EQ(during.open_fds, before.open_fds + 1);
  EXPECT_EQ(during.threads, before.threads + 1);
}

// The exposition of every family the driver defines, with series in each and the process figures,
// as the real Prometheus tooling reads it.
TEST(Metrics, ExpositionPassesPromtool) {
  // Fails the test when promtool is not installed, instead of skipping it, and says how to get it.
  ASSERT_EQ(::access("/usr/bin/promtool", X_OK), 0) << "promtool missing: run scripts/install-deps";
  const DriverMetrics& m = Families();
  // Families without a series are left out of the text, so the calls from here on create series
  // for promtool to see.
  ForTransport("MQTT").publish_seconds->Observe(0.003);
  ForTransport("kafka").points_published->Inc();
  SetBuildInfo("v1.2.3");
  m.Script(HandlerKind::kParse).seconds.Observe(0.0004);
  m.ConnectionsClosed(CloseReason::kBufferOverflow).Inc();
  // Label values that need escaping, in a registry of their own and in the default one.
  DefaultRegistry()
      .Counter("t_escaped_total", "Help with \\ and\nnewline.", {"v"})
      .With({"a\"b\\c\nd"})
      .Inc();
  const std::string text = DefaultRegistry().Expose();
  // The names are used as prefixes of sample lines. HELP and TYPE lines begin with "#" and do not
  // match, so a family that has only its headings would count as missing.
  for (const char* family :
       {"tcp_driver_connections_open", "tcp_driver_connections_closed_total",
        "tcp_driver_script_run_seconds_bucket", "tcp_driver_publish_latency_seconds_bucket",
        "tcp_driver_points_failed_total", "tcp_driver_etcd_failures_total",
        "tcp_driver_platform_api_failures_total", "tcp_driver_commands_received_total",
        "tcp_driver_link_streams_open", "tcp_driver_timer_overlaps_skipped_total",
        "process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
        "process_start_time_seconds", "process_virtual_memory_bytes", "process_threads"}) {
    EXPECT_FALSE(LinesWith(text, family).empty()) << family << " missing";
  }

  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place with the name it chose.
  char path[] = "/tmp/tsd-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
  // The redirection folds the error output of promtool into the pipe, so its messages reach `out`
  // and the failure text.
  const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipe has been read to its end before this, so the child cannot block on a full pipe.
  // pclose returns a wait status, not an exit code, hence the macros below.
  const int status = ::pclose(p);
  ::unlink(path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "\n---\n" << text;
  // Stricter than the exit status: a remark printed by promtool fails the test even when it exits
  // with 0.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tsd::metrics
