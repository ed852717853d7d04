// A fixed set of threads that run the driver manager's requests in arrival order.
//
// The driver manager may send commands faster than the driver can carry them out (a batch for a
// thousand devices, a retry storm after an outage). Each request used to get a thread of its own;
// the pool instead queues what it cannot run yet, so a flood costs memory for the queue, not
// thousands of threads. A request keeps the deadline it got on arrival: one whose deadline passed
// while it waited is not run but answered as expired.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/thread_annotations.h"

namespace tsd::sdk {

class RequestPool {
 public:
  using Task = std::function<void()>;

  // Starts `workers` threads (at least one).
  explicit RequestPool(size_t workers);
  // Runs what is still queued, then ends the threads.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues a request. A worker runs `run`, or `expired` instead when `ctx` is already done by the
  // time the worker takes it. Neither may throw.
  void Submit(Context ctx, Task run, Task expired) EXCLUDES(mu_);
  // Blocks until nothing is queued or running.
  void Wait() EXCLUDES(mu_);

  size_t Workers() const { return threads_.size(); }
  // Requests waiting for a worker now.
  size_t Queued() EXCLUDES(mu_);

 private:
  struct Item {
    Context ctx;
    Task run;
    Task expired;
  };
  void work() EXCLUDES(mu_);

  Mutex mu_;
  CondVar ready_;  // an item was queued, or the pool is stopping
  CondVar idle_;   // the last item finished
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace tsd::sdk
