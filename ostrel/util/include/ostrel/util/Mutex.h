#pragma once
// A recursive mutex: the thread that holds it may acquire it again and must release it as often.
// It blocks, so it may be held across waits (Condition waits with it). Not copyable.
// Built on a plain mutex with the holder and depth beside it, so that a Condition can wait with
// the plain mutex directly. A contended Acquire spins briefly before it sleeps.

#include <atomic>
#include <mutex>

#include "ostrel/util/Types.h"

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

  void Acquire() noexcept {
    if (IsHeldHere()) {
      ++depth;
      return;
    }
    if (!mutex.try_lock()) AcquireContended();
    TakeOver(1);
  }
  // True when the lock was taken (free, or already held by this thread).
  bool TryAcquire() noexcept {
    if (IsHeldHere()) {
      ++depth;
      return true;
    }
    if (!mutex.try_lock()) return false;
    TakeOver(1);
    return true;
  }
  void Release() noexcept {
    if (--depth != 0) return;
    holder.store(nullptr, std::memory_order_relaxed);
    mutex.unlock();
  }

  // The standard Lockable names, so that std::condition_variable_any can wait with it.
  void lock() noexcept { Acquire(); }
  bool try_lock() noexcept { return TryAcquire(); }
  void unlock() noexcept { Release(); }

 private:
  friend class Condition;

  // Spins a little while the mutex is held, as its holders keep it briefly, then sleeps.
  void AcquireContended() noexcept;
  // A token of the calling thread, distinct from every other live thread's.
  static const void* Self() noexcept {
    static thread_local const char token = 0;
    return &token;
  }
  // Only the holder itself can find its own token here.
  bool IsHeldHere() const noexcept { return holder.load(std::memory_order_relaxed) == Self(); }
  // Just after the plain mutex was taken.
  void TakeOver(ui32 depth_) noexcept {
    holder.store(Self(), std::memory_order_relaxed);
    depth = depth_;
  }
  // Just before the plain mutex is let go whole, however deep the hold; returns the depth.
  ui32 GiveUp() noexcept {
    holder.store(nullptr, std::memory_order_relaxed);
    return depth;
  }

  std::mutex mutex;
  std::atomic<const void*> holder{nullptr};
  ui32 depth = 0;  // the holder's count; read and written by the holder alone
};

}  // namespace util
}  // namespace ostrel
