// One worker thread that runs posted tasks in order.
//
// Client libraries call us back on their own network threads. Anything that may block there -
// user handlers, callbacks that subscribe again and wait for the broker's answer - would stall
// or deadlock the library, so those calls are handed to a worker of ours.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "common/thread_annotations.h"

namespace tsd::mq {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues fn; dropped once Stop has been called.
  void Post(std::function<void()> fn);
  // Accepts no further tasks; the worker ends once the queued ones have run.
  void Drain();
  // Lets the running task finish, drops the queued ones and ends the worker. Safe to call from a
  // task of this executor: the worker then ends after that task, without touching the executor.
  void Stop();

 private:
  // Shared with the worker, which may outlive the executor when Stop is called from a task.
  struct State {
    Mutex mu;
    CondVar cv;
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    bool stopped GUARDED_BY(mu) = false;
    bool draining GUARDED_BY(mu) = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::jthread worker_;
};

}  // namespace tsd::mq
