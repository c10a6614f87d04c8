#pragma once
// A recursive mutex: the thread that holds it may acquire it again and must release it as often.
// It blocks, so it may be held across waits (Condition waits with it). Not copyable.

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace ostrel {
namespace util {

class Mutex {
 public:
  Mutex() = default;
#if defined(__SANITIZE_THREAD__)
  // The standard mutex never tells the thread sanitizer it is gone, so a new mutex at the same
  // address would inherit its lock-order history and raise false inversion reports.
  ~Mutex() { __tsan_mutex_destroy(&mutex, 0); }
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Acquire() noexcept { mutex.lock(); }
  // True when the lock was taken (free, or already held by this thread).
  bool TryAcquire() noexcept { return mutex.try_lock(); }
  void Release() noexcept { mutex.unlock(); }

  // The standard Lockable names, so that std::condition_variable_any can wait with it.
  void lock() noexcept { Acquire(); }
  bool try_lock() noexcept { return TryAcquire(); }
  void unlock() noexcept { Release(); }

 private:
  std::recursive_mutex mutex;
};

}  // namespace util
}  // namespace ostrel
