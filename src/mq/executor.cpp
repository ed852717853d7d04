#include "mq/executor.h"

namespace tsd::mq {

SerialExecutor::SerialExecutor()
    : state_(std::make_shared<State>()),
      worker_([s = state_](std::stop_token st) { Run(s, st); }) {}

SerialExecutor::~SerialExecutor() { Stop(); }

void SerialExecutor::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped || state_->draining) return;
    state_->tasks.push_back(std::move(fn));
  }
  state_->cv.notify_one();
}

void SerialExecutor::Drain() {
  {
    std::lock_guard lock(state_->mu);
    state_->draining = true;
  }
  state_->cv.notify_all();
}

void SerialExecutor::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->tasks.clear();
  }
  worker_.request_stop();
  state_->cv.notify_all();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void SerialExecutor::Run(const std::shared_ptr<State>& s, std::stop_token st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, st, [&s] { return !s->tasks.empty() || s->draining; });
      if (st.stop_requested() || s->tasks.empty()) return;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    task();
  }
}

}  // namespace tsd::mq
