// The desk tools' command lines: every flag the scripts and tests use still means what it did, and
// a bad value is an error that says which flag and why, with status 2, instead of a quiet default.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;

// What a finished run left behind. A status of -1 stands for a tool that was still running when
// the wait ran out.
struct ToolRun {
  int status;
  std::string out, err;
};

// Runs a tool to its end, waiting at most 20 seconds. A tool that does not exit is a non-fatal
// failure here, and its status of -1 matches neither the 2 nor the 0 the callers expect, so their
// checks fail too and the remaining cases still run.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args) {
  Process p(program, args, {});
  const auto status = p.Wait(20s);
  EXPECT_TRUE(status.has_value()) << program << " did not exit";
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

TEST(ToolFlags, BadValuesAreErrorsWithWords) {
  // Each row needs at least one argument, since the label below reads the first. The text in
  // `says` may name a flag that was not given: `--max-pause 1` alone must be answered with words
  // about `--play`. With `--play x.hex --frame AA` the error has to name `--frame`, so a complaint
  // about the file alone would not pass.
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string says;  // on standard error
  } cases[] = {
      {TSD_DEVSIM_BINARY, {"--port", "x"}, "--port"},
      {TSD_DEVSIM_BINARY, {"--port", "0"}, "--port"},
      {TSD_DEVSIM_BINARY, {"--port", "70000"}, "--port"},
      {TSD_DEVSIM_BINARY, {"--connections", "0"}, "--connections"},
      {TSD_DEVSIM_BINARY, {"--rate", "fast"}, "--rate"},
      {TSD_DEVSIM_BINARY, {"--rate", "-1"}, "--rate"},
      {TSD_DEVSIM_BINARY, {"--count", "1.5"}, "--count"},
      {TSD_DEVSIM_BINARY, {"--duration", "10s"}, "--duration"},
      {TSD_DEVSIM_BINARY, {"--frame", "AA ZZ"}, "--frame"},
      {TSD_DEVSIM_BINARY, {"--port"}, "--port"},
      {TSD_DEVSIM_BINARY, {"--bogus"}, "--bogus"},
      {TSD_DEVSIM_BINARY, {"--play", "/nonexistent.hex"}, "--play /nonexistent.hex: cannot read"},
      {TSD_DEVSIM_BINARY, {"--play", "x.hex", "--frame", "AA"}, "--frame"},
      {TSD_DEVSIM_BINARY, {"--play", "x.hex", "--rate", "2"}, "--rate"},
      {TSD_DEVSIM_BINARY, {"--max-pause", "1"}, "--play"},
      {TSD_DEVSIM_BINARY, {"--respond", "/nonexistent.rules"}, "--respond /nonexistent.rules"},
      {TSD_DMSIM_BINARY, {"--listen", "127.0.0.1"}, "--listen"},
      {TSD_DMSIM_BINARY, {"--listen", "127.0.0.1:x"}, "--listen"},
      {TSD_DMSIM_BINARY, {"--listen", "127.0.0.1:70000"}, "--listen"},
      {TSD_DMSIM_BINARY, {"--health", "sleepy"}, "--health"},
      {TSD_DMSIM_BINARY, {"--verbose", "--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    // The label for failures: the program's name without its folder, then at most two arguments.
    const std::string what = c.program.substr(c.program.rfind('/') + 1) + " " + c.args[0] +
                             (c.args.size() > 1 ? " " + c.args[1] : "");
    const ToolRun r = RunTool(c.program, c.args);
    EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << "\n" << r.err;
    // The error belongs on standard error alone, so a script reading the tool's output never takes
    // it for data.
    EXPECT_EQ(r.out, "") << what;
  }
  for (const std::string program : {TSD_DEVSIM_BINARY, TSD_DMSIM_BINARY}) {
    // Help that was asked for is a success: status 0, and the text on standard output. One flag
    // peculiar to each tool's check shows that its own list was printed.
    const ToolRun help = RunTool(program, {"--help"});
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_NE(help.out.find(program.ends_with("devsim") ? "--connect-rate" : "--schema-file"),
              std::string::npos)
        << help.out;
  }
}

// Every devsim flag the load test, the soak test and the demo pass, with the values they pass.
TEST(ToolFlags, DevsimTakesItsFlagsAsBefore) {
  // The socket listens before devsim starts, because with `--no-reconnect` a refused connection
  // might not be tried again. The port stays 0 in the zeroed address, so the kernel picks a free
  // one, which getsockname then reads back.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  Process devsim(TSD_DEVSIM_BINARY,
                 {"--host",
                  "127.0.0.1",
                  "--port",
                  port,
                  "--connections",
                  "2",
                  "--first-id",
                  "5",
                  "--count",
                  "2",
                  "--rate",
                  "20.000000",
                  "--connect-rate",
                  "0",
                  "--no-reconnect",
                  "--stats",
                  "30",
                  "--frame",
                  "AA {id:1} {counter:1}",
                  "--print",
                  "--linger",
                  "0.5",
                  "--duration",
                  "20"},
                 {});
  // Each connection sends its id and counter 0, 1: two frames of three bytes.
  std::set<std::string> frames;
  for (int i = 0; i < 2; ++i) {
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // A read that gets nothing for 10 seconds fails and ends the loop below, so missing bytes show
    // up as a short count instead of a hang.
    timeval tv{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char buf[6];
    size_t got = 0;
    // TCP keeps no frame boundaries: the six bytes may come in one read or several.
    while (got < sizeof buf) {
      const ssize_t n = ::read(conn, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    ASSERT_EQ(got, sizeof buf);
    // Frame f starts at byte 3 * f, so the second frame is bytes 3 to 5; AA 05 01 becomes
    // "170/5/1".
    for (int f = 0; f < 2; ++f) {
      frames.insert(std::to_string(buf[3 * f]) + "/" + std::to_string(buf[3 * f + 1]) + "/" +
                    std::to_string(buf[3 * f + 2]));
    }
    ::close(conn);
  }
  ::close(listener);
  // A set, because either connection may be accepted first. A repeated frame would leave fewer
  // than four entries and fail.
  EXPECT_EQ(frames, (std::set<std::string>{"170/5/0", "170/5/1", "170/6/0", "170/6/1"}));
  const auto status = devsim.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << devsim.Stderr();
}

// Every dm-sim flag the demo, the load test and the soak test pass.
TEST(ToolFlags, DmSimTakesItsFlagsAsBefore) {
  const int port = FreePort();
  TempDir dir;
  dir.Write("hints.txt", "hints\n");
  Process dm(TSD_DMSIM_BINARY,
             {"--listen", "127.0.0.1:" + std::to_string(port), "--config",
              std::string(TSD_SOURCE_DIR) + "/etc/demo/instance.json", "--schema-file",
              dir.path() + "/schema.js", "--hints", dir.path() + "/hints.txt", "--health",
              "not-serving", "--verbose"},
             {});
  // Waiting for this line means the signal reaches a server that is already up. A miss does not
  // end the test, so dm-sim is still told to stop.
  EXPECT_TRUE(dm.WaitForOutput(
      "dm-sim: serving driver.DriverService on 127.0.0.1:" + std::to_string(port), 20s))
      << dm.Stdout() << dm.Stderr();
  dm.Signal(SIGTERM);
  const auto status = dm.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << dm.Stderr();
}

}  // namespace
}  // namespace tsd::testing
