#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

// readline's headers use FILE without including stdio.h themselves.
#include <readline/history.h>
#include <readline/readline.h>

namespace dmsim {

namespace {

// readline is one editor per process with global state: so is this console.
std::mutex mu;
bool editing = false;  // the editor owns the terminal: prints are queued for its thread
std::vector<std::string> queued;
int wakeFd = -1;
bool stopping = false;
std::thread editor;
ConsoleOptions opts;

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the editor: nothing to do when the write fails.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// The editor's thread: what was printed since the last time goes above the prompt, and the prompt
// with the half-typed line is drawn again below it.
void FlushQueued() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu);
    lines.swap(queued);
  }
  if (lines.empty()) return;
  rl_clear_visible_line();
  for (const auto& line : lines) WriteOut(line);
  rl_on_new_line();
  rl_redisplay();
}

bool inputEnded = false;

void OnLine(char* raw) {
  if (raw == nullptr) {  // Ctrl-D on an empty line, or the terminal went away
    inputEnded = true;
    if (opts.onEnd) opts.onEnd();
    return;
  }
  std::string line(raw);
  std::free(raw);
  if (line.find_first_not_of(" \t") != std::string::npos) {
    // The same command twice in a row is one history entry, as in a shell.
    const HIST_ENTRY* last =
        history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (last == nullptr || line != last->line) add_history(line.c_str());
  }
  if (opts.onLine) opts.onLine(line);
}

void EditorLoop(int winchFd) {
  // Signals are dm-sim's own business (main waits for SIGINT and SIGTERM); readline only edits.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_readline_name = "dm-sim";
  stifle_history(1000);
  if (!opts.historyFile.empty()) read_history(opts.historyFile.c_str());
  rl_callback_handler_install(opts.prompt.c_str(), OnLine);
  pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}, {winchFd, POLLIN, 0}};
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    if (inputEnded) fds[0].fd = -1;
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] const ssize_t r = ::read(wakeFd, &n, sizeof n);
      FlushQueued();
    }
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info;
      [[maybe_unused]] const ssize_t r = ::read(winchFd, &info, sizeof info);
      rl_resize_terminal();
    }
    if (!inputEnded && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) rl_callback_read_char();
  }
  // Leaves a clean line behind: what comes after the editor starts at its beginning.
  rl_clear_visible_line();
  std::fflush(stdout);
  rl_callback_handler_remove();
  if (!opts.historyFile.empty()) write_history(opts.historyFile.c_str());
}

// Commands from anything but a terminal: lines as they come, until the input ends.
void PlainLoop() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (opts.onLine) opts.onLine(line);
  }
}

}  // namespace

void Print(const std::string& text) {
  std::lock_guard lock(mu);
  if (editing) {
    queued.push_back(text);
    Wake();
  } else {
    WriteOut(text);
  }
}

void StartConsole(ConsoleOptions options) {
  opts = std::move(options);
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    // A blocked read of standard input must not hold up the exit: the thread is left to it.
    std::thread(PlainLoop).detach();
    return;
  }
  // Window size changes, through a descriptor the editor polls. The signal is blocked in every
  // thread (main blocks it before starting any), so none is interrupted by it.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  const int winchFd = ::signalfd(-1, &winch, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard lock(mu);
  editing = true;
  editor = std::thread(EditorLoop, winchFd);
}

void StopConsole() {
  {
    std::lock_guard lock(mu);
    if (!editing) return;
    stopping = true;
    Wake();
  }
  editor.join();
  std::vector<std::string> left;
  {
    std::lock_guard lock(mu);
    editing = false;
    left.swap(queued);
    for (const auto& line : left) WriteOut(line);
  }
}

bool RelayLines(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  // Read and write: a fifo opened so neither waits for a writer nor ends when the last one goes.
  const int fd = ::open(path.c_str(), (S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  std::thread([fd] {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, size_t(n));
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        Print(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
    }
    if (!partial.empty()) Print(partial);
    ::close(fd);
  }).detach();
  return true;
}

}  // namespace dmsim
