// The recording format that captures write and the replay command reads: one read per line, an
// optional RFC 3339 time, hex pairs with blanks between them, comments and a header.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broker_process.h"

#include "driver/capture.h"
#include "driver/replay.h"

namespace tsd::driver::replay {
namespace {

TEST(ReplayFormat, ReadsTimesBytesHeaderAndComments) {
  auto rec = ParseHexLines(
      "# tcp-server-driver capture\n"
      "# peer: [::1]:40312\n"
      "# project: p1\n"
      "\n"
      "2026-12-16T02:51:31.200Z 68 0A ff\r\n"
      "   680aFF\t01   \n"
      "2026-12-16T10:51:31.2+08:00 00\n"
      "# note: comments after the first read are not header\n"
      "2026-12-16T02:51:31Z\n");  // a time alone is no read
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  EXPECT_EQ(rec->header.at("peer"), "[::1]:40312");
  EXPECT_EQ(rec->header.at("project"), "p1");
  EXPECT_EQ(rec->header.count("note"), 0u);
  ASSERT_EQ(rec->reads.size(), 3u);
  EXPECT_EQ(rec->reads[0].bytes, (std::vector<uint8_t>{0x68, 0x0a, 0xff}));
  EXPECT_EQ(rec->reads[0].line, 5u);
  ASSERT_TRUE(rec->reads[0].unixMillis);
  EXPECT_EQ(CaptureTime(*rec->reads[0].unixMillis), "2026-12-16T02:51:31.200Z");
  EXPECT_EQ(rec->reads[1].bytes, (std::vector<uint8_t>{0x68, 0x0a, 0xff, 0x01}));
  EXPECT_FALSE(rec->reads[1].unixMillis);
  // The same instant written with an offset.
  EXPECT_EQ(rec->reads[2].unixMillis, rec->reads[0].unixMillis);
}

TEST(ReplayFormat, MalformedLinesNameTheLineAndTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"68 0", "line 1: odd number of hex digits"},
      {"# header\n6 8", "line 2: odd number of hex digits"},
      {"68 zz", "line 1: 'z' is not a hex digit"},
      {"0x68", "line 1: 'x' is not a hex digit"},
      {"\n\n2026-13-16T02:51:31Z 01", "line 3: bad time '2026-13-16T02:51:31Z'"},
      {"2026-12-16T02:51:31 01", "line 1: bad time '2026-12-16T02:51:31'"},  // no zone
      {"2026-12-16 02:51:31Z 01", "line 1: '-' is not a hex digit"},
  };
  for (const auto& c : cases) {
    auto rec = ParseHexLines(c.text);
    ASSERT_FALSE(rec.has_value()) << c.text;
    EXPECT_EQ(rec.error().Text(), c.error) << c.text;
  }
}

TEST(ReplayFormat, CaptureTimesReadBack) {
  for (int64_t ms : {int64_t(0), int64_t(1765853491200), int64_t(1765853491007)}) {
    EXPECT_EQ(ParseTime(CaptureTime(ms)), ms) << ms;
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a capture writes reads back as the same reads; each file stops at its own limit, all files
// together at the total, and a connection that comes after the total was used up gets no file.
TEST(Capture, WritesTheReplayFormatWithinItsLimits) {
  testsupport::TempDir dir;
  CaptureOptions o;
  o.dir = dir.path() + "/captures";
  o.maxBytes = 10;
  o.maxTotalBytes = 15;
  o.project = "p1";
  std::string why;
  auto capture = Capture::New(o, &why);
  ASSERT_TRUE(capture) << why;

  const std::vector<uint8_t> eight = {0x68, 0x0a, 0x00, 0x01, 0x00, 0x07, 0x01, 0x2c};
  auto first = capture->Open("c-1", "127.0.0.1:4000");
  ASSERT_TRUE(first);
  first->Record(eight);
  first->Record(eight);  // only two of these fit in the file
  first->Record(eight);
  first->End("peer_closed");
  auto second = capture->Open("c-2", "[::1]:4001");
  ASSERT_TRUE(second);
  second->Record(eight);  // five bytes are left of the total
  second->End("driver_stop");
  EXPECT_EQ(capture->totalWritten(), 15u);
  EXPECT_FALSE(capture->Open("c-3", "127.0.0.1:4002"));

  struct stat st {};
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "capture files hold device data";

  const std::string one = Slurp(first->path());
  auto rec = ParseHexLines(one);
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  EXPECT_EQ(rec->header.at("peer"), "127.0.0.1:4000");
  EXPECT_EQ(rec->header.at("connection"), "c-1");
  EXPECT_EQ(rec->header.at("project"), "p1");
  ASSERT_EQ(rec->reads.size(), 2u);
  EXPECT_EQ(rec->reads[0].bytes, eight);
  EXPECT_EQ(rec->reads[1].bytes, std::vector<uint8_t>(eight.begin(), eight.begin() + 2));
  EXPECT_TRUE(rec->reads[0].unixMillis);
  EXPECT_NE(one.find("# truncated: capture.maxBytes (10 bytes) reached\n# end: peer_closed\n"),
            std::string::npos)
      << one;

  const std::string two = Slurp(second->path());
  auto rec2 = ParseHexLines(two);
  ASSERT_TRUE(rec2.has_value()) << rec2.error().Text();
  EXPECT_EQ(rec2->header.at("peer"), "[::1]:4001");
  ASSERT_EQ(rec2->reads.size(), 1u);
  EXPECT_EQ(rec2->reads[0].bytes.size(), 5u);
  EXPECT_NE(two.find("# truncated: capture.maxTotalBytes (15 bytes) reached"), std::string::npos) << two;
}

}  // namespace
}  // namespace tsd::driver::replay
