// The registered connection observers of a transport.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "mq/mq.h"

namespace tsd::mq {

class CallbackList {
 public:
  void Add(std::shared_ptr<mq::Callback> cb);
  // Calls Lost (or Connect) of every observer in registration order while holding the lock
  // exclusively. An observer's error ends the process with status 1: it was asked to repair its
  // subscriptions and could not, and a driver that silently stops receiving is worse than a
  // restart by its supervisor.
  void RunLost(MQ& mq);
  void RunConnect(MQ& mq);

 private:
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
};

}  // namespace tsd::mq
