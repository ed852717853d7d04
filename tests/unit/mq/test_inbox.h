// Collects what subscription handlers receive, for the transport tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mq/mq.h"

namespace tsd::mq {

struct Received {
  std::string topic;
  std::vector<std::string> params;
  std::string payload;
};

class Inbox {
 public:
  // The lambda captures this, so the inbox must outlive the subscription that holds it.
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& params,
                  std::string_view payload) {
      std::lock_guard lock(mu_);
      // The payload arrives as a view into memory the inbox does not own, so it is copied into a
      // string before it is stored.
      got_.push_back({topic, params, std::string(payload)});
      cv_.notify_all();
    };
  }

  // Waits until a message with this payload arrived.
  bool WaitFor(std::string_view payload,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    // The predicate is checked before sleeping, so a message that arrived earlier returns true at
    // once.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return FindLocked(payload) != nullptr; });
  }
  bool Has(std::string_view payload) {
    std::lock_guard lock(mu_);
    return FindLocked(payload) != nullptr;
  }
  // Returns a copy of the first match, or a Received with empty fields when nothing matches.
  Received Get(std::string_view payload) {
    std::lock_guard lock(mu_);
    const Received* r = FindLocked(payload);
    return r ? *r : Received{};
  }
  std::vector<Received> All() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  // The caller must hold mu_ and be done with the pointer before unlocking, because a later
  // push_back may move the elements.
  const Received* FindLocked(std::string_view payload) const {
    for (const auto& r : got_)
      if (r.payload == payload) return &r;
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

// Counts Lost and Connect calls in order; Connect optionally runs a hook (to subscribe again).
class RecordingCallback : public mq::Callback {
 public:
  std::function<Status(MQ&)> on_connect;

  Status Connect(MQ& mq) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back("connect");
    }
    cv_.notify_all();
    // The hook runs with mu_ released, so it may call Events() itself. A waiter can see "connect"
    // before the hook has finished.
    return on_connect ? on_connect(mq) : Ok();
  }
  Status Lost(MQ&) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back("lost");
    }
    cv_.notify_all();
    return Ok();
  }
  // Counts both kinds of event since construction: connect, lost, connect satisfies n = 3.
  bool WaitEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace tsd::mq
