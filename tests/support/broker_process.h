// Small process and network helpers for the tests and the broker fixtures: a child process in a
// process group of its own, a free loopback port, a private temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tsd::testsupport {

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// True once something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

// Creates a directory under the system temporary directory; removed with everything in it by
// the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tsd-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` under the directory, making the directories on the way.
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process started by us, in a process group of its own so that helpers it starts
// (shell wrappers, su) are stopped with it. Output goes to `log_path`.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the current environment plus `env`. False when fork fails.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& log_path);
  bool Running();
  // Waits for the process to end by itself; true when it did within `timeout`.
  bool WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM to the group, then SIGKILL after `grace`. The group is signalled only while its
  // leader is alive, so the id cannot have been reused by someone else.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  pid_t pid() const { return pid_; }
  // Exit status once the process has ended (and Running() said so); -1 after a signal.
  int exit_status() const { return exit_status_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  int exit_status_ = -1;
};

// Runs a command to completion (with `env` added) and returns its exit status, -1 on failure to
// start or when it outlived `timeout` (it is then killed).
int RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::chrono::milliseconds timeout, const std::string& log_path = "/dev/null");

// The last `max` bytes of a file, for failure messages.
std::string TailOfFile(const std::string& path, size_t max = 2000);

}  // namespace tsd::testsupport
