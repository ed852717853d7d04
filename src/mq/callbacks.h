// The registered connection observers of a transport.
#pragma once

#include <memory>
#include <vector>

#include "common/thread_annotations.h"
#include "mq/mq.h"

namespace tsd::mq {

class CallbackList {
 public:
  void Add(std::shared_ptr<mq::Callback> cb) EXCLUDES(lock_);
  // Calls Lost (or Connect) of every observer in registration order while holding the lock
  // exclusively. An observer's error ends the process with status 1: it was asked to repair its
  // subscriptions and could not, and a driver that silently stops receiving is worse than a
  // restart by its supervisor.
  void RunLost(MQ& mq) EXCLUDES(lock_);
  void RunConnect(MQ& mq) EXCLUDES(lock_);

 private:
  SharedMutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(lock_);
};

}  // namespace tsd::mq
