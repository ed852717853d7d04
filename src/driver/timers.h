// The instance's timers of one server. Each usable timer has its own runtime in a context group
// of its own, and so a lane of its own in the script pool. Its schedule is kept on the engine's
// event loop; at an activation the run is posted to the lane, where the timer script gets a
// client object for every connection open at that moment (a snapshot: the map is not held during
// the run). The next activation is computed from the time the run ended, so a run that lasts
// longer than the period skips the activations it overlapped instead of entering the runtime a
// second time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "driver/client_context.h"
#include "driver/cron.h"
#include "driver/instance_config.h"
#include "script/script_vm.h"

namespace tsd::driver {

class Engine;
class GroupLease;
class TcpClient;

class Timers {
 public:
  // The connections open now.
  using Snapshot = std::function<std::vector<std::shared_ptr<TcpClient>>()>;

  ~Timers();

  // One runtime per usable timer, each in a group of its own of `engine`. A script that does not
  // compile or whose runtime cannot be built fails the whole build; disabled and blank timers are
  // only logged.
  static Result<std::unique_ptr<Timers>> newTimers(std::shared_ptr<const ClientContext> ctx,
                                                   const std::vector<TimerConfig>& timers,
                                                   std::shared_ptr<Engine> engine);

  bool usable() const;
  // Schedules every usable timer; a rejected cron expression leaves that timer out.
  void startTimers(const Context& serverCtx, Snapshot clients);
  // No run starts afterwards. A run in progress goes on (see idle).
  void stop();
  // No run in progress or posted.
  bool idle();

 private:
  struct Timer;
  // One run of timer `index` on the calling thread.
  void runOnce(size_t index);
  void schedule(Timer& t);
  void fire(Timer& t);

  std::vector<std::unique_ptr<Timer>> timers_;
  std::shared_ptr<Engine> engine_;
  Snapshot clients_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool stopping_ = false;
  size_t running_ = 0;  // runs posted or in progress; guarded by mu_
};

}  // namespace tsd::driver
