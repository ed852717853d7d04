#include "mq/callbacks.h"

#include "log/log.h"

namespace tsd::mq {

void CallbackList::Add(std::shared_ptr<mq::Callback> cb) {
  WriterLock lock(lock_);
  callbacks_.push_back(std::move(cb));
}

void CallbackList::RunLost(MQ& mq) {
  WriterLock lock(lock_);
  for (const auto& cb : callbacks_) {
    if (auto st = cb->Lost(mq); !st) log::Fatalf("lost callback err, {}", st.error().Text());
  }
}

void CallbackList::RunConnect(MQ& mq) {
  WriterLock lock(lock_);
  for (const auto& cb : callbacks_) {
    if (auto st = cb->Connect(mq); !st) log::Fatalf("connect callback err, {}", st.error().Text());
  }
}

}  // namespace tsd::mq
