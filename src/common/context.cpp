/*
 * Keeps cancellation as a tree of shared states beside a linked chain of immutable nodes. A handle
 * points to one node, which caches the nearest cancellation state, so the done checks and waits go
 * straight to it while value lookup walks the chain. References are strong from child to parent
 * and weak from parent to child, so cancelling flows down without keeping abandoned children
 * alive. Each state's mutex guards its flag, child list and callbacks; the deadline is fixed at
 * construction and read without the lock.
 */
#include "common/context.h"

#include <algorithm>
#include <thread>

namespace tsd {

// Shared cancellation state of one WithCancel/WithDeadline derivation. Lock order: a parent's
// mutex may be held while a child's is taken, never the other way round.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<Context::Clock::time_point> dl)
      : parent_(std::move(parent)), deadline_(dl) {
    // Taking the earlier deadline here spares later checks a walk up the ancestors: a parent due
    // in 10 s and a child asking for 30 s give 10 s.
    if (parent_) {
      if (parent_->deadline_ && (!deadline_ || *parent_->deadline_ < *deadline_))
        deadline_ = parent_->deadline_;
    }
  }

  // Must run once a shared_ptr owns the object, since weak_from_this yields nothing inside the
  // constructor. Testing the flag and joining the list under one parent lock leaves no gap: a
  // concurrent parent Cancel is either seen here or finds this child in the list.
  void Attach() {
    if (!parent_) return;
    std::unique_lock lock(parent_->mu_);
    if (parent_->cancelled_) {
      lock.unlock();
      Cancel();
      return;
    }
    // Children die far more often than long-lived parents; prune the dead ones now and then so
    // the list stays proportional to the live children.
    if (parent_->children_.size() >= parent_->prune_at_) {
      std::erase_if(parent_->children_, [](const auto& w) { return w.expired(); });
      // With 12 live children the next sweep comes at 24 entries; with 3 it stays at 16.
      parent_->prune_at_ = std::max<size_t>(16, parent_->children_.size() * 2);
    }
    parent_->children_.push_back(weak_from_this());
  }

  void Cancel() {
    std::vector<std::weak_ptr<CancelState>> children;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      // The lists are moved out so that children and callbacks run after this mutex is released; a
      // callback can then query this context without deadlocking.
      children.swap(children_);
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& w : children)
      if (auto c = w.lock()) c->Cancel();
    for (auto& fn : callbacks) fn();
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool Expired() const { return deadline_ && Context::Clock::now() >= *deadline_; }
  const std::optional<Context::Clock::time_point>& DeadlineValue() const { return deadline_; }

  bool WaitUntil(std::optional<Context::Clock::time_point> until) {
    std::unique_lock lock(mu_);
    auto limit = deadline_;
    // With the deadline 5 s away and until 2 s away, the wait ends after 2 s and returns false
    // unless cancelled.
    if (until && (!limit || *until < *limit)) limit = until;
    if (!limit) {
      cv_.wait(lock, [&] { return cancelled_; });
      return true;
    }
    cv_.wait_until(lock, *limit, [&] { return cancelled_; });
    return cancelled_ || Expired();
  }

  void OnCancel(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::shared_ptr<CancelState> parent_;
  std::optional<Context::Clock::time_point> deadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<CancelState>> children_;
  size_t prune_at_ = 16;
  std::vector<std::function<void()>> callbacks_;
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const ContextKey* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation state on the chain
};

Context::Context() = default;

CancelState* Context::State() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const {
  auto* s = State();
  return s && (s->Cancelled() || s->Expired());
}

std::optional<Error> Context::Err() const {
  auto* s = State();
  if (!s) return std::nullopt;
  // Tested before expiry, so a context that is both cancelled and past its deadline reports the
  // cancellation.
  if (s->Cancelled()) return Error("context canceled");
  if (s->Expired()) return Error("context deadline exceeded");
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto* s = State();
  if (!s) return std::nullopt;
  return s->DeadlineValue();
}

bool Context::WaitFor(Clock::duration d) const {
  auto* s = State();
  if (!s) {
    std::this_thread::sleep_for(d);  // never cancelled
    return false;
  }
  return s->WaitUntil(Clock::now() + d);
}

void Context::Wait() const {
  auto* s = State();
  if (!s) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  s->WaitUntil(std::nullopt);
}

void Context::OnCancel(std::function<void()> fn) const {
  // Without a state nothing can cancel this context, so fn is dropped.
  if (auto* s = State()) s->OnCancel(std::move(fn));
}

const std::any* Context::Find(const ContextKey& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // Nodes made by WithCancel and WithDeadline have a null key and never match.
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = &key;
  n->value = std::move(value);
  n->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(n));
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = std::make_shared<CancelState>(node_ ? node_->cancel : nullptr, deadline);
  n->cancel->Attach();
  // Weak, so a stored CancelFunc does not keep the state alive; once the state is gone, calling it
  // does nothing.
  std::weak_ptr<CancelState> weak = n->cancel;
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = std::make_shared<CancelState>(node_ ? node_->cancel : nullptr, std::nullopt);
  n->cancel->Attach();
  std::weak_ptr<CancelState> weak = n->cancel;
  return {Context(std::move(n)), [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

}  // namespace tsd
