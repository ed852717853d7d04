// Runs a program under test as a child process with its own environment, captures its standard
// output and error, and stops it by signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker_process.h"

namespace tsd::testing {

class Process {
 public:
  // Starts `program` with `args`; `env` replaces the environment entirely (PATH and the
  // sanitizers' *_OPTIONS are kept unless `env` names them).
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; returns the exit status, or nothing when the time ran out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until the captured output contains `text` (stdout or stderr).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  void Drain();
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// One set of temporary-directory and free-port helpers for every test.
using testsupport::TempDir;
inline int FreePort() { return testsupport::FreeLoopbackPort(); }

}  // namespace tsd::testing
