#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tsd::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  // PATH, and the sanitizers' options of a sanitizer build: the driver and devsim processes a
  // test starts are built with the same sanitizers and need the same options (leak
  // suppressions, signal handling) as the test itself.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (env.count(name)) continue;
    if (const char* v = std::getenv(name)) envs.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The test runner may block signals; the child must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

namespace {

// Where a sanitizer's report starts in a child's standard error, or npos. The driver and devsim
// processes of a sanitizer build report there; their exit alone need not fail the test (many are
// stopped with SIGKILL, and a report after the test's checks changes none of them).
size_t SanitizerReportAt(const std::string& err) {
  size_t first = std::string::npos;
  for (const char* marker : {"ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", "WARNING: ThreadSanitizer:"}) {
    first = std::min(first, err.find(marker));
  }
  // UBSan: "file.cpp:12:3: runtime error: ...", told from a script's own error text by the source
  // position in front of it.
  for (size_t at = err.find(": runtime error: "); at != std::string::npos && at < first;
       at = err.find(": runtime error: ", at + 1)) {
    const size_t nl = err.rfind('\n', at);
    const size_t line = nl == std::string::npos ? 0 : nl + 1;
    const std::string head = err.substr(line, at - line);
    for (const char* ext : {".cpp:", ".cc:", ".h:", ".hpp:"}) {
      if (head.find(ext) != std::string::npos) return at;
    }
  }
  return first;
}

}  // namespace

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  Drain();
  if (const size_t at = SanitizerReportAt(err_); at != std::string::npos) {
    ADD_FAILURE() << "a sanitizer reported in child process " << pid_ << ":\n"
                  << err_.substr(at > 2000 ? at - 2000 : 0, 30000);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

void Process::Drain() {
  char buf[65536];
  for (auto [fd, dst] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      dst->append(buf, static_cast<size_t>(n));
    }
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    Drain();
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Drain();
  return status_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Drain();
    if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() {
  Drain();
  return out_;
}

std::string Process::Stderr() {
  Drain();
  return err_;
}

}  // namespace tsd::testing
