// A request context: cancellation, an optional deadline and a chain of values.
//
// Contexts are immutable handles that are cheap to copy. Deriving one (WithValue, WithCancel,
// WithDeadline) never changes the parent. Cancelling a context cancels everything derived from it;
// a deadline is checked when someone asks, so no timer thread is needed. Values are looked up by
// the address of a ContextKey, nearest first; the logging library keeps its fields here.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace tsd {

// Identity of a context value; compare by address, the name only helps debugging.
struct ContextKey {
  const char* name;
};

class CancelState;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The empty root: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once Done, otherwise nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until Done or until the duration elapses; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until Done.
  void Wait() const;

  // Runs fn once when the context is cancelled (at once if it already is). Deadline expiry does
  // not trigger it; only explicit cancellation of this context or an ancestor does.
  void OnCancel(std::function<void()> fn) const;

  // The value stored under key, or nullptr when absent or of another type.
  template <typename T>
  const T* Value(const ContextKey& key) const {
    const std::any* v = Find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  Context WithValue(const ContextKey& key, std::any value) const;
  std::pair<Context, CancelFunc> WithCancel() const;
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration d) const {
    return WithDeadline(Clock::now() + d);
  }

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* Find(const ContextKey& key) const;
  CancelState* State() const;

  std::shared_ptr<const Node> node_;
};

}  // namespace tsd
