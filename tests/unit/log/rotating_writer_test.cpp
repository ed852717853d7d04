/*
 * Exercises a log writer that moves its file aside once a record would push it past a byte limit,
 * then compresses and prunes the moved files in the background. Most tests write records of known
 * length into a directory of their own, wait for that background work, and compare the directory's
 * sorted names and unpacked contents with the expected rotation. The wait must come before the
 * listing, or files not yet compressed or deleted could show up. Separate tests cover the naming
 * of rotated files and the conversion of the configuration into options.
 */
#include "log/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "log/encoding.h"

namespace tsd::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("log-rotate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would add names to the listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Zero for backups or age_days means no limit of that kind, so a test that leaves them out keeps
  // every rotated file.
  RotatingWriter::Options Opts(int64_t max_bytes, uint64_t backups = 0, int64_t age_days = 0) {
    return {(dir_ / "app.log").string(), max_bytes, backups, age_days};
  }

  // File names in the directory, sorted.
  std::vector<std::string> Names() const {
    // '-' sorts before '.', so each "app-<stamp>" file comes ahead of "app.log", and the tests can
    // index rotated files oldest first with the live file last.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string Read(const std::string& name) const {
    if (name.ends_with(".gz")) {
      gzFile gz = gzopen((dir_ / name).c_str(), "rb");
      std::string out;
      char buf[4096];
      // gzread returns 0 at the end and -1 on an error; both end the loop with what was unpacked
      // so far.
      for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
      gzclose(gz);
      return out;
    }
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A rotated-file name for a moment.
  static std::string BackupAt(system_clock::time_point t) {
    // The result has no ".gz"; callers append it when they mean the compressed file.
    return fs::path(BackupName("app.log", t)).filename().string();
  }

  fs::path dir_;
};

// The pattern requires ".gz", so a match also shows that the file's compression has finished.
const std::regex kBackup(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");

TEST(BackupName, BaseStampExtension) {
  // The stamp has milliseconds only, and the extra 999us must be cut off, not rounded up: .123,
  // not .124.
  const auto t = sys_days(2026y / December / 15) + 11h + 47min + 29s + 123ms + 999us;
  EXPECT_EQ(BackupName("/var/log/app.log", t), "/var/log/app-2026-12-15T11-47-29.123.log");
  EXPECT_EQ(BackupName("logs/driver", t), "logs/driver-2026-12-15T11-47-29.123");
  // Only the last extension moves behind the stamp, and the dot in the directory name doesn't
  // count as one.
  EXPECT_EQ(BackupName("a.b/app.tar.gz", t), "a.b/app.tar-2026-12-15T11-47-29.123.gz");
}

TEST(RotatingWriterConfig, MegabytesCountAndAge) {
  Config cfg;
  cfg.OutputFile = "x.log";
  // With no size configured the limit is 100 MiB.
  EXPECT_EQ(RotatingWriter::FromConfig(cfg).max_bytes, 100 * 1048576);
  cfg.RotationSize = 3;
  cfg.RotationCount = 7;
  cfg.MaxAge = 30;
  const auto o = RotatingWriter::FromConfig(cfg);
  EXPECT_EQ(o.path, "x.log");
  EXPECT_EQ(o.max_bytes, 3 * 1048576);
  EXPECT_EQ(o.max_backups, 7u);
  EXPECT_EQ(o.max_age_days, 30);
}

TEST_F(RotatingWriterTest, RotatesBeforeTheLimitAndCompressesBackups) {
  const auto before = system_clock::now();
  {
    RotatingWriter w(Opts(25));
    EXPECT_THAT(Names(), ElementsAre("app.log"));  // there from the start
    w.Write("first record....\n");                 // 17 bytes
    w.Write("second record...\n");                 // 17 + 17 > 25: rotates first
    w.Write("third\n");                            // 17 + 6 fits
    w.Write("fourth record...\n");                 // rotates again
    RotatingWriter::WaitForHousekeeping();
  }
  const auto names = Names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "app.log");
  EXPECT_EQ(Read("app.log"), "fourth record...\n");
  // Names sort by time, oldest first; both rotations happened now (UTC) and got distinct names.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::regex_match(names[i], kBackup)) << names[i];
    // Comparing names as strings compares times, because the stamp's fields have fixed widths and
    // run from year down to milliseconds. The bounds are widened to whole seconds.
    EXPECT_GE(names[i], BackupAt(floor<seconds>(before)) + ".gz");
    EXPECT_LE(names[i], BackupAt(system_clock::now() + 1s) + ".gz");
  }
  EXPECT_EQ(Read(names[0]), "first record....\n");
  EXPECT_EQ(Read(names[1]), "second record...\nthird\n");
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFile) {
  std::ofstream(dir_ / "app.log") << "old\n";
  {
    // The 4 bytes already in the file count towards the limit from the start.
    RotatingWriter w(Opts(10));
    w.Write("new\n");    // 4 + 4 fits
    w.Write("later\n");  // 8 + 6 does not
    RotatingWriter::WaitForHousekeeping();
  }
  const auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Read(names[0]), "old\nnew\n");
  EXPECT_EQ(Read("app.log"), "later\n");
}

TEST_F(RotatingWriterTest, RefusesARecordLargerThanTheLimit) {
  RotatingWriter w(Opts(10));
  // The refused record must not count towards the size either: the next one, 10 bytes, fits only
  // because the file is still at 0.
  w.Write("0123456789A\n");  // 12 bytes: lost, and no rotation for it
  w.Write("012345678\n");    // exactly the limit
  RotatingWriter::WaitForHousekeeping();
  EXPECT_THAT(Names(), ElementsAre("app.log"));
  EXPECT_EQ(Read("app.log"), "012345678\n");
}

TEST_F(RotatingWriterTest, CreatesTheDirectory) {
  const fs::path path = dir_ / "a" / "b" / "app.log";
  RotatingWriter w({path.string(), 100, 0, 0});
  w.Write("x\n");
  EXPECT_TRUE(fs::exists(path));
  // Read while the writer is still open, so the record has to reach the file without waiting for
  // the destructor.
  EXPECT_EQ(Read("a/b/app.log"), "x\n");
}

TEST_F(RotatingWriterTest, KeepsTheNewestRotatedFiles) {
  // Earlier rotations, one of them compressed already, and files that only look similar.
  const auto old = sys_days(2026y / January / 1);
  for (int d = 0; d < 4; ++d) std::ofstream(dir_ / BackupAt(old + days(d))) << d;
  // Only the name changes; the content stays plain text, which is enough because this file is
  // checked by name alone.
  fs::rename(dir_ / BackupAt(old + days(3)), dir_ / (BackupAt(old + days(3)) + ".gz"));
  for (const char* other : {"other.log", "app-notastamp.log", "app-2026-01-01T00-00-00.000.txt"}) {
    std::ofstream(dir_ / other) << "keep";
  }
  {
    RotatingWriter w(Opts(10, /*backups=*/2));
    w.Write("0123456789");
    // 10 + 4 > 10 makes the single rotation. That gives five rotated files, and a limit of 2 keeps
    // the new one and 4 January, deleting 1 to 3 January.
    w.Write("next");
    RotatingWriter::WaitForHousekeeping();
  }
  auto names = Names();
  EXPECT_THAT(names, ::testing::Contains("other.log"));
  EXPECT_THAT(names, ::testing::Contains("app-notastamp.log"));
  EXPECT_THAT(names, ::testing::Contains("app-2026-01-01T00-00-00.000.txt"));
  std::erase_if(names, [](const std::string& n) { return !std::regex_match(n, kBackup); });
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], BackupAt(old + days(3)) + ".gz");  // the newest earlier one
  EXPECT_EQ(Read(names[1]), "0123456789");               // the one just rotated
}

TEST_F(RotatingWriterTest, DeletesRotatedFilesOlderThanMaxAge) {
  const auto now = system_clock::now();
  const std::string stale = BackupAt(now - days(3));
  const std::string recent = BackupAt(now - hours(1));
  std::ofstream(dir_ / stale) << "stale";
  // All three files are written just now, so their modification times are fresh; the age has to
  // come from the stamp in the name, with or without ".gz".
  std::ofstream(dir_ / (BackupAt(now - days(2)) + ".gz")) << "stale too";
  std::ofstream(dir_ / recent) << "recent";
  {
    RotatingWriter w(Opts(10, /*backups=*/0, /*age_days=*/1));
    w.Write("0123456789");
    w.Write("next");
    RotatingWriter::WaitForHousekeeping();
  }
  auto names = Names();
  EXPECT_THAT(names, ::testing::Not(::testing::Contains(stale)));
  ASSERT_EQ(names.size(), 3u);
  // The recent file was planted uncompressed, so housekeeping also compresses files left from
  // before this writer.
  EXPECT_EQ(names[0], recent + ".gz");
  EXPECT_EQ(Read(names[0]), "recent");
  EXPECT_EQ(Read(names[1]), "0123456789");
  EXPECT_EQ(names[2], "app.log");
}

TEST_F(RotatingWriterTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  {
    // The records add up to 39,560 bytes, at least 20 files of 2048, so rotation happens many
    // times while the threads compete.
    RotatingWriter w(Opts(2048));
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kRecords; ++i) {
          w.Write("thread " + std::to_string(t) + " record " + std::to_string(i) + "\n");
        }
      });
    }
    // Destroying a jthread joins it, so every Write has returned before the wait for housekeeping.
    threads.clear();
    RotatingWriter::WaitForHousekeeping();
  }
  // Oldest first: each thread's records appear in order, every line whole.
  std::vector<int> next(kThreads, 0);
  const auto names = Names();
  EXPECT_GT(names.size(), 10u);
  for (const std::string& name : names) {
    const std::string text = Read(name);
    EXPECT_LE(text.size(), 2048u) << name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d record %d", &t, &i), 2) << line;
      // sscanf ignores anything after the second number; rebuilding the line catches fragments of
      // another record stuck to it.
      ASSERT_EQ(line, "thread " + std::to_string(t) + " record " + std::to_string(i));
      EXPECT_EQ(i, next[t]++);
    }
  }
  EXPECT_THAT(next, ::testing::Each(kRecords));
}

}  // namespace
}  // namespace tsd::log
