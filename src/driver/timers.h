// The instance's timers of one server: each usable timer has its own runtime and its own thread,
// which sleeps until the next activation, runs the timer script with a client object for every open
// connection, and then computes the following activation from the time the run ended. A run that
// lasts longer than the period therefore skips the activations it overlapped instead of entering
// the runtime a second time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "driver/client_context.h"
#include "driver/cron.h"
#include "driver/instance_config.h"
#include "script/script_vm.h"

namespace tsd::driver {

class TcpClient;

class Timers {
 public:
  // Runs `fn` with the open connections while they cannot change (the server's read lock).
  using WithClients = std::function<void(const std::function<void(
      const std::vector<std::shared_ptr<TcpClient>>&)>&)>;

  ~Timers();

  // One runtime per usable timer. A script that does not compile or whose runtime cannot be
  // built fails the whole build; disabled and blank timers are only logged.
  static Result<std::unique_ptr<Timers>> newTimers(std::shared_ptr<const ClientContext> ctx,
                                                   const std::vector<TimerConfig>& timers);

  bool usable() const;
  // Schedules every usable timer; a rejected cron expression leaves that timer out.
  void startTimers(const Context& serverCtx, WithClients withClients);
  // Ends the timer threads; a run in progress finishes first.
  void stop();

  // One run of timer `index` (exposed for tests).
  void runOnce(size_t index);

 private:
  struct Timer {
    size_t index = 0;
    TimerConfig config;
    std::shared_ptr<script::ScriptVM> vm;
  };

  std::vector<Timer> timers_;
  WithClients withClients_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tsd::driver
