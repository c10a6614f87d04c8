#pragma once
// Holds a lock (SpinLock, Mutex, or anything with Acquire and Release) for a scope: acquires in
// the constructor, releases in the destructor unless released earlier. Used by one thread.

namespace ostrel {
namespace util {

template <typename Lock>
class LockGuard {
 public:
  explicit LockGuard(Lock& lock_) noexcept : lock(lock_) { lock.Acquire(); }
  ~LockGuard() {
    if (!released) lock.Release();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  // Releases before the end of the scope.
  void Release() noexcept {
    if (!released) {
      lock.Release();
      released = true;
    }
  }

 private:
  Lock& lock;
  bool released = false;
};

}  // namespace util
}  // namespace ostrel
