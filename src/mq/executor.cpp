#include "mq/executor.h"

namespace tsd::mq {

SerialExecutor::SerialExecutor()
    : state_(std::make_shared<State>()), worker_([s = state_] { Run(s); }) {}

SerialExecutor::~SerialExecutor() { Stop(); }

void SerialExecutor::Post(std::function<void()> fn) {
  {
    MutexLock lock(state_->mu);
    if (state_->stopped || state_->draining) return;
    state_->tasks.push_back(std::move(fn));
  }
  state_->cv.Signal();
}

void SerialExecutor::Drain() {
  {
    MutexLock lock(state_->mu);
    state_->draining = true;
  }
  state_->cv.SignalAll();
}

void SerialExecutor::Stop() {
  {
    MutexLock lock(state_->mu);
    state_->stopped = true;
    state_->tasks.clear();
  }
  state_->cv.SignalAll();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void SerialExecutor::Run(const std::shared_ptr<State>& s) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(s->mu);
      while (s->tasks.empty() && !s->draining && !s->stopped) s->cv.Wait(lock);
      if (s->stopped || s->tasks.empty()) return;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    task();
  }
}

}  // namespace tsd::mq
