#include "sdk/link_pool.h"

#include <algorithm>
#include <utility>

namespace tsd::sdk {

RequestPool::RequestPool(size_t workers) {
  workers = std::max<size_t>(workers, 1);
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

RequestPool::~RequestPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  ready_.SignalAll();
  for (auto& t : threads_) t.join();
}

void RequestPool::Submit(Context ctx, Task run, Task expired) {
  {
    MutexLock lock(mu_);
    queue_.push_back(Item{std::move(ctx), std::move(run), std::move(expired)});
  }
  ready_.Signal();
}

void RequestPool::Wait() {
  MutexLock lock(mu_);
  while (!queue_.empty() || running_ > 0) idle_.Wait(lock);
}

size_t RequestPool::Queued() {
  MutexLock lock(mu_);
  return queue_.size();
}

void RequestPool::work() {
  while (true) {
    Item item;
    {
      MutexLock lock(mu_);
      // Stopping still drains the queue: every accepted request gets its answer.
      while (queue_.empty() && !stopping_) ready_.Wait(lock);
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    if (item.ctx.Done()) {
      if (item.expired) item.expired();
    } else if (item.run) {
      item.run();
    }
    // Captured state (the stream, the request) goes before the pool counts the item as done, so
    // Wait() really means nothing of a request is left.
    item = Item{};
    bool idle = false;
    {
      MutexLock lock(mu_);
      --running_;
      idle = running_ == 0 && queue_.empty();
    }
    if (idle) idle_.SignalAll();
  }
}

}  // namespace tsd::sdk
