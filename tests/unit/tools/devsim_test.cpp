// devsim's devices: the responder's rules and matching, captures, and frame templates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture.h"
#include "frame.h"
#include "process.h"
#include "responder.h"

namespace devsim {
namespace {

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string HexOf(const std::vector<uint8_t>& b) { return Hex(b.data(), b.size()); }

// What a responder with `rules` makes of what the driver sends, read by read: one line per
// exchange, "A <answer>" or "? <unmatched bytes>".
std::vector<std::string> Exchanges(const std::string& rules,
                                   const std::vector<std::string>& reads) {
  std::vector<Rule> parsed;
  std::string why;
  EXPECT_TRUE(ParseRules(rules, parsed, why)) << why;
  Responder responder(&parsed);
  std::mt19937_64 rng(1);
  std::vector<std::string> out;
  for (const auto& read : reads) {
    const auto bytes = Bytes(read);
    for (const auto& ex : responder.Take(bytes, 7, rng)) {
      out.push_back(ex.kind == Exchange::Answer ? "A " + HexOf(ex.answer)
                                                : "? " + HexOf(ex.request));
    }
  }
  return out;
}

// Modbus TCP: the transaction id copied, requests that arrive together or in pieces, a length from
// the header, turns, and bytes no rule matches.
TEST(DevsimResponder, AnswersModbusTcpRequests) {
  const std::string rules = R"(
# a comment line
?? ?? 00 00 00 06 01 03 00 00 00 04 => {req:0:2} 00 00 00 03 01 03 AA   # first turn
?? ?? 00 00 00 06 01 03 00 00 00 04 => {req:0:2} 00 00 00 03 01 03 BB
?? ?? 00 00 {rest:2} ?? 10 => {req:0:4} 00 06 {req:6:6}
?? ?? 00 00 00 06 ?? 06 ?? ?? ?? ?? => {req}
)";
  const struct {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"two polls in one read take turns",
       {"00 01 00 00 00 06 01 03 00 00 00 04 00 02 00 00 00 06 01 03 00 00 00 04"},
       {"A 00 01 00 00 00 03 01 03 AA", "A 00 02 00 00 00 03 01 03 BB"}},
      {"a poll in three pieces",
       {"12", "34 00 00 00 06 01", "03 00 00 00 04"},
       {"A 12 34 00 00 00 03 01 03 AA"}},
      {"a length from the header: function 16 with two registers",
       {"80 02 00 00 00 0b 02 10 00 00 00 02 04 00 be 00 01"},
       {"A 80 02 00 00 00 06 02 10 00 00 00 02"}},
      {"the length field in one read, the rest in the next",
       {"80 02 00 00 00 0b 02 10 00 00", "00 02 04 00 be 00", "01"},
       {"A 80 02 00 00 00 06 02 10 00 00 00 02"}},
      {"stray bytes before a request are reported once, then the request answered",
       {"ff fe 80 01 00 00 00 06 01 06 00 00 00 e6"},
       {"? FF FE", "A 80 01 00 00 00 06 01 06 00 00 00 E6"}},
      // Its last six bytes could begin a function-16 request (a header with a length of 4),
      // so they wait for more.
      {"a request of a unit no rule knows",
       {"00 01 00 00 00 06 09 03 00 00 00 04"},
       {"? 00 01 00 00 00 06"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchanges(rules, c.reads), c.want) << c.what;
  }
}

// Modbus RTU: the CRC of the answer computed, the request's ignored; an empty answer consumes the
// request silently; {counter} counts the answers of the connection, {id} is its number.
TEST(DevsimResponder, ComputesChecksumsAndCounts) {
  const std::string rules =
      "01 03 00 00 00 06 ?? ?? => 01 03 0c 08 fd 02 00 00 00 04 9c 00 12 d6 87 {crc16}\n"
      "00 02 81 ?? =>\n"
      "aa => {counter:1} {id:2} {len:1} {sum8}\n";
  EXPECT_EQ(Exchanges(rules, {"01 03 00 00 00 06 c5 c8 00 02 81 00 aa aa"}),
            (std::vector<std::string>{"A 01 03 0C 08 FD 02 00 00 00 04 9C 00 12 D6 87 84 55", "A ",
                                      "A 01 00 07 05 0D", "A 02 00 07 05 0E"}));
}

// Mistakes in a rules file name their line and what is wrong.
TEST(DevsimResponder, RulesFileMistakes) {
  const struct {
    std::string text, says;
  } cases[] = {
      {"01 02 03\n", "line 1: expected REQUEST => ANSWER"},
      {"\n# c\n01 => 02 => 03\n", "line 3: more than one =>"},
      {" => 01\n", "line 1: no request pattern"},
      {"0x1 => 01\n", "line 1: 0x1: not a hex byte"},
      {"123 => 01\n", "line 1: 123: not a hex byte"},
      {"{rest:5} => 01\n", "{rest:N} is a number from 1 to 4"},
      {"{rest:1} {rest:1} => 01\n", "only one {rest:N}"},
      {"01 => {req:x}\n", "{req:OFFSET:COUNT}"},
      {"01 => {crc16:2}\n", "{crc16} takes no size"},
      {"01 => {bogus:1}\n", "unknown field {bogus}"},
      {"01 => {len:9}\n", "a number from 1 to 8"},
      {"01 => {len:2\n", "unclosed field"},
      {"# only comments\n\n", "no rules"},
  };
  for (const auto& c : cases) {
    std::vector<Rule> rules;
    std::string why;
    EXPECT_FALSE(ParseRules(c.text, rules, why)) << c.text;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.text << " -> " << why;
  }
  // Request fields belong to answers: a frame template has no request to copy.
  Template tpl;
  std::string why;
  EXPECT_FALSE(ParseTemplate("AA {req}", false, tpl, why));
  EXPECT_NE(why.find("only in a responder's answers"), std::string::npos) << why;
}

// A request that has stopped half-way is forgotten with the connection.
TEST(DevsimResponder, ResetForgetsHalfARequestAndTheTurns) {
  std::vector<Rule> rules;
  std::string why;
  ASSERT_TRUE(ParseRules("01 02 => aa\n01 02 => bb\n", rules, why)) << why;
  Responder r(&rules);
  std::mt19937_64 rng(1);
  EXPECT_EQ(r.Take(Bytes("01 02"), 1, rng).at(0).answer, Bytes("aa"));
  EXPECT_TRUE(r.Take(Bytes("01"), 1, rng).empty());
  r.Reset();
  const auto after = r.Take(Bytes("01 02"), 1, rng);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].answer, Bytes("aa"));
}

TEST(DevsimCapture, ReadsTheHexLineFormat) {
  const std::string text =
      "# tcp-server-driver capture\n"
      "# peer: 10.0.0.7:50212\n"
      "\n"
      "2026-03-02T08:00:00.120Z 00 01 0a   # a comment after the bytes\n"
      "2026-03-02T16:00:00.5+08:00 ff\n"
      "680A0002\r\n"
      "2026-03-02t08:00:01z 01\n";
  std::vector<CaptureRead> reads;
  std::string why;
  ASSERT_TRUE(ParseCapture(text, reads, why)) << why;
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].ms, 1772438400120);
  EXPECT_EQ(reads[0].bytes, Bytes("00 01 0a"));
  EXPECT_EQ(reads[1].ms, 1772438400500);  // the same day at 08:00:00.5 UTC
  EXPECT_FALSE(reads[2].ms.has_value());
  EXPECT_EQ(reads[2].bytes, Bytes("68 0a 00 02"));
  EXPECT_EQ(reads[2].line, 6);
  EXPECT_EQ(reads[3].ms, 1772438401000);

  const struct {
    std::string text, says;
  } bad[] = {
      {"2026-13-02T08:00:00Z 01\n", "line 1: not an RFC 3339 time"},
      {"2026-03-02 08:00:00Z 01\n", "line 1: not an RFC 3339 time"},
      {"# x\n0 1\n", "line 2: not a pair of hex digits at column 1"},
      {"01 0g\n", "line 1: not a pair of hex digits at column 4"},
      {"2026-03-02T08:00:00Z\n", "line 1: a time without bytes"},
      {"# nothing\n", "no reads"},
  };
  for (const auto& c : bad) {
    std::vector<CaptureRead> none;
    std::string whyNot;
    EXPECT_FALSE(ParseCapture(c.text, none, whyNot)) << c.text;
    EXPECT_NE(whyNot.find(c.says), std::string::npos) << c.text << " -> " << whyNot;
  }
}

}  // namespace
}  // namespace devsim

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

// devsim itself: a capture played twice with its minute-long pauses cut short, a request of the
// driver answered in between, and the end once the plays are done.
TEST(DevsimProcess, PlaysACaptureAndAnswers) {
  TempDir dir;
  dir.Write("capture.hex",
            "# peer: 10.0.0.1:1\n"
            "2026-03-02T08:00:00Z 01 02\n"
            "2026-03-02T08:01:00Z 03\n"
            "2026-03-02T08:02:00Z 04 05\n");
  dir.Write("devsim.rules", "# the request's second byte comes back\naa ?? => bb {req:1:1}\n");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  // Relative names, as an example's devsim.args has them: taken in devsim's working directory.
  Process devsim(TSD_DEVSIM_BINARY,
                 {"--port", std::to_string(ntohs(addr.sin_port)), "--play", "capture.hex",
                  "--max-pause", "0.05", "--count", "2", "--respond", "devsim.rules", "--print",
                  "--no-reconnect", "--linger", "10"},
                 {}, dir.path());
  const int conn = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(conn, 0);
  timeval tv{20, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const unsigned char request[] = {0xaa, 0x07};
  ASSERT_EQ(::write(conn, request, sizeof request), ssize_t(sizeof request));
  std::vector<uint8_t> got;
  unsigned char buf[256];
  for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
  ::close(conn);

  const std::vector<uint8_t> answer = {0xbb, 0x07};
  const auto at = std::search(got.begin(), got.end(), answer.begin(), answer.end());
  ASSERT_NE(at, got.end()) << devsim::Hex(got.data(), got.size());
  got.erase(at, at + 2);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  const auto status = devsim.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << devsim.Stderr();
  EXPECT_NE(devsim.Stdout().find("devsim [1] <- AA 07\ndevsim [1] -> BB 07 (rule on line 2)\n"),
            std::string::npos)
      << devsim.Stdout();
  EXPECT_NE(devsim.Stdout().find("answers=1 unmatched=0"), std::string::npos) << devsim.Stdout();

  // A mistake in a file named on the command line: the file, the line and what is wrong.
  dir.Write("bad.rules", "aa => bb\naa bb\n");
  dir.Write("bad.hex", "2026-03-02T08:00:00Z 0\n");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--respond", "bad.rules"}, "--respond bad.rules: line 2: expected REQUEST => ANSWER"},
      {{"--play", "bad.hex"}, "--play bad.hex: line 1: not a pair of hex digits at column 22"},
  };
  for (const auto& c : cases) {
    Process bad(TSD_DEVSIM_BINARY, c.args, {}, dir.path());
    const auto st = bad.Wait(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 2);
    EXPECT_NE(bad.Stderr().find(c.says), std::string::npos) << bad.Stderr();
  }
}

}  // namespace
}  // namespace tsd::testing
