// Lock annotations that clang checks at compile time (-Wthread-safety) and that expand to nothing
// for other compilers, plus the annotated mutex types the checks need.
//
// The standard library's mutexes carry no annotations, so clang cannot tell that a member is
// guarded by a std::mutex. Guarded state therefore uses the types below:
//
//   class Queue {
//    public:
//     void Push(int v) EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       items_.push_back(v);
//       cv_.SignalAll();
//     }
//     int Pop() EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       while (items_.empty()) cv_.Wait(lock);
//       ...
//     }
//    private:
//     void dropLocked() REQUIRES(mu_);   // called with mu_ held
//     Mutex mu_;
//     CondVar cv_;
//     std::vector<int> items_ GUARDED_BY(mu_);
//   };
//
// Condition-variable predicates written as lambdas are analysed on their own, without the lock
// the caller holds: wait in a loop (`while (!ready_) cv_.Wait(lock);`) instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TSD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TSD_THREAD_ANNOTATION(x)
#endif

// A type that acts as a lock ("mutex", "role", ...).
#define CAPABILITY(x) TSD_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY TSD_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the capability held (reads: held at least shared).
#define GUARDED_BY(x) TSD_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is guarded (the pointer itself is not).
#define PT_GUARDED_BY(x) TSD_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this capability is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) TSD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TSD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the capabilities (exclusively / at least shared).
#define REQUIRES(...) TSD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TSD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / releases the capabilities and returns with them held / released.
#define ACQUIRE(...) TSD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TSD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TSD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TSD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TSD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TSD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TSD_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the capabilities (the function takes them itself).
#define EXCLUDES(...) TSD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis that the capability is held here (checked at run time by the callee).
#define ASSERT_CAPABILITY(x) TSD_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TSD_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the capability.
#define RETURN_CAPABILITY(x) TSD_THREAD_ANNOTATION(lock_returned(x))
// Opts one function out of the analysis; say why next to every use.
#define NO_THREAD_SAFETY_ANALYSIS TSD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tsd {

class CondVar;

// std::mutex as a capability. Also BasicLockable, for code that needs the standard interface.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mu_;
};

// std::condition_variable for a Mutex held through a MutexLock. Waiting releases the mutex and
// takes it again before returning, which the analysis does not need to see.
class CondVar {
 public:
  void Wait(MutexLock& held) {
    std::unique_lock<std::mutex> lock(held.mu_.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed without a signal.
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& held, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(held.mu_.mu_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  template <typename Rep, typename Period>
  bool WaitFor(MutexLock& held, const std::chrono::duration<Rep, Period>& d) {
    return WaitUntil(held, std::chrono::steady_clock::now() + d);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// std::shared_mutex as a capability: one writer or many readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tsd
