// dm-sim's console: commands from a fifo or a pipe as the scripts feed them, and on a terminal a
// prompt that output from other threads and the relay does not break into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace tsd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WriteAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Fed through a fifo, the way tools/devsim/load-test and bench/soak run it: the same commands,
// answered without a prompt or terminal codes, relayed lines among them, and still serving when
// the input ends.
TEST(DmSimConsole, CommandsFromAFifoWithoutAPrompt) {
  TempDir dir;
  const std::string input = dir.path() + "/in", relay = dir.path() + "/relay";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(relay.c_str(), 0600), 0);
  const int port = FreePort();
  Process dm("/bin/sh",
             {"-c", "exec \"$0\" --listen 127.0.0.1:$1 --relay \"$2\" <\"$3\"", TSD_DMSIM_BINARY,
              std::to_string(port), relay, input},
             {});
  const int in = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);  // waits for dm-sim's shell
  ASSERT_GE(in, 0);
  ASSERT_TRUE(dm.WaitForOutput("serving driver.DriverService", 20s)) << dm.Stderr();
  ASSERT_TRUE(WriteAll(in, "streams\nbogus\r\n\nhealth sleepy\n"));
  ASSERT_TRUE(dm.WaitForOutput("! health: serving|not-serving", 20s)) << dm.Stdout();
  // Writers of the relay come and go; dm-sim keeps reading it.
  for (const char* line : {"[broker] first\n", "[devices] second\n"}) {
    const int w = ::open(relay.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(WriteAll(w, line));
    ::close(w);
  }
  ASSERT_TRUE(dm.WaitForOutput("[devices] second", 20s)) << dm.Stdout();
  ::close(in);
  std::this_thread::sleep_for(200ms);
  dm.Signal(SIGTERM);
  const auto status = dm.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << dm.Stderr();

  const std::string out = dm.Stdout();
  EXPECT_NE(out.find("streams open: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("! unknown command: bogus (help lists them)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n[broker] first\n"), std::string::npos) << out;
  // Stopped by the signal, not by the end of its input.
  EXPECT_NE(out.find("dm-sim: stopped\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dm-sim>"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// A bad relay is said at once, with status 1.
TEST(DmSimConsole, RelayThatCannotBeOpened) {
  Process dm(
      TSD_DMSIM_BINARY,
      {"--listen", "127.0.0.1:" + std::to_string(FreePort()), "--relay", "/nonexistent/fifo"}, {});
  const auto status = dm.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(dm.Stderr().find("dm-sim: --relay /nonexistent/fifo: No such file or directory"),
            std::string::npos)
      << dm.Stderr();
}

// dm-sim on a pseudo-terminal, as a person runs it.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setenv("TERM", "xterm", 1);
      ::setenv("INPUTRC", "/dev/null", 1);  // the user's key bindings are not the test's
      std::vector<char*> argv{const_cast<char*>(TSD_DMSIM_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TSD_DMSIM_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool ok() const { return pid_ > 0 && master_ >= 0; }
  void Type(const std::string& keys) { WriteAll(master_, keys); }

  // Reads the screen's byte stream until `text` is in what came after `from`.
  bool WaitFor(const std::string& text, size_t from = 0, std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    while (seen_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, size_t(n));
    }
    return true;
  }

  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      int status = 0;
      WaitFor("\x01never", 0, 50ms);  // keeps the terminal drained
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return std::nullopt;
  }

  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string seen_;
};

// The lines a terminal shows for a byte stream, as far as readline's drawing goes: carriage
// return, line feed, backspace, erase to the end of the line and cursor moves along the line;
// other escape sequences change nothing on the screen.
std::string Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\b') {
      col = col > 0 ? col - 1 : 0;
    } else if (c == '\x1b') {
      size_t j = i + 1;
      if (j < bytes.size() && bytes[j] == '[') {
        ++j;
        size_t n = 0;
        bool number = false;
        while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) ||
                                    bytes[j] == ';' || bytes[j] == '?')) {
          if (std::isdigit(static_cast<unsigned char>(bytes[j])))
            n = n * 10 + size_t(bytes[j] - '0'), number = true;
          ++j;
        }
        const char op = j < bytes.size() ? bytes[j] : 0;
        if (op == 'K') line.resize(std::min(line.size(), col));
        if (op == 'C') col += number ? n : 1;
        if (op == 'D') col -= std::min(col, number ? n : 1);
      }
      i = j;
    } else {
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Lines that arrive while a command is being typed go above it, and the prompt comes back below
// them with what was typed; the command then runs as typed, history brings it back, and Ctrl-D on
// an empty line ends dm-sim.
TEST(DmSimConsole, OutputGoesAboveTheLineBeingTyped) {
  TempDir dir;
  const std::string relay = dir.path() + "/relay", history = dir.path() + "/history";
  ASSERT_EQ(::mkfifo(relay.c_str(), 0600), 0);
  Terminal term({"--listen", "127.0.0.1:" + std::to_string(FreePort()), "--relay", relay,
                 "--history", history});
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("dm-sim> ")) << term.seen();
  term.Type("stre");
  ASSERT_TRUE(term.WaitFor("stre")) << term.seen();
  const int w = ::open(relay.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(WriteAll(w, "[broker] data/p1/plc/plc-1 {\"counter\":1}\n[broker] second line\n"));
  ::close(w);
  const size_t before = term.seen().size();
  ASSERT_TRUE(term.WaitFor("second line", before)) << term.seen();
  ASSERT_TRUE(term.WaitFor("dm-sim> stre", term.seen().find("second line", before))) << term.seen();
  term.Type("ams\r");
  ASSERT_TRUE(term.WaitFor("streams open: 0")) << term.seen();

  // On the screen the half-typed line gave way to the relayed lines and came back under them,
  // where the rest of the command was typed.
  const std::string screen = Screen(term.seen());
  EXPECT_NE(screen.find("\n[broker] data/p1/plc/plc-1 {\"counter\":1}\n[broker] second line\n"
                        "dm-sim> streams\nstreams open: 0\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("stre[broker]"), std::string::npos) << screen;

  // Up brings the command back.
  const size_t mark = term.seen().size();
  term.Type("\x1b[A\r");
  ASSERT_TRUE(term.WaitFor("streams open: 0", mark)) << term.seen();
  term.Type("\x04");
  const auto status = term.Wait(20s);
  ASSERT_TRUE(status.has_value()) << term.seen();
  EXPECT_EQ(*status, 0) << term.seen();
  EXPECT_NE(term.seen().find("dm-sim: stopped"), std::string::npos) << term.seen();

  // The history file keeps the command (once: the same command twice in a row is one entry).
  Process cat("/bin/cat", {history}, {});
  ASSERT_TRUE(cat.Wait(20s).has_value());
  EXPECT_EQ(cat.Stdout(), "streams\n");
}

}  // namespace
}  // namespace tsd::testing
