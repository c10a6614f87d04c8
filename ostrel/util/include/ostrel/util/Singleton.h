#pragma once
// The one process-wide instance of T, created on first use: the instance pointer is tested,
// then the lock taken and the pointer tested again. Any thread may call Instance; the instance
// lives for the process unless T's own shut-down code calls DestroyInstance once no thread uses
// it any more. Use as a base: class Foo : public Singleton<Foo> { ... }.

#include <atomic>
#include <utility>

#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

// Creates the instance with the given constructor arguments (none by default).
template <typename T>
struct DefaultInstanceCreator {
  template <typename... Args>
  T* operator()(Args&&... args) const {
    return new T(std::forward<Args>(args)...);
  }
};

template <typename T>
struct DefaultInstanceDestroyer {
  void operator()(T* instance) const { delete instance; }
};

template <typename T, typename Lock = SpinLock, typename Creator = DefaultInstanceCreator<T>,
          typename Destroyer = DefaultInstanceDestroyer<T>>
class Singleton {
 public:
  // The instance, created with Creator () on the first call.
  static T& Instance() {
    T* existing = instance.load(std::memory_order_acquire);
    return existing != nullptr ? *existing : CreateInstance();
  }

  // Creates the instance with Creator (args...) when none exists yet; otherwise the arguments
  // are ignored. Returns the instance either way.
  template <typename... Args>
  static T& CreateInstance(Args&&... args) {
    LockGuard<Lock> guard(lock);
    T* existing = instance.load(std::memory_order_relaxed);
    if (existing == nullptr) {
      existing = Creator()(std::forward<Args>(args)...);
      instance.store(existing, std::memory_order_release);
    }
    return *existing;
  }

  // True once the instance exists (and until DestroyInstance).
  static bool IsInstanceCreated() noexcept {
    return instance.load(std::memory_order_acquire) != nullptr;
  }

  // Destroys the instance with Destroyer; a later Instance creates a new one.
  static void DestroyInstance() {
    LockGuard<Lock> guard(lock);
    T* existing = instance.exchange(nullptr, std::memory_order_acq_rel);
    if (existing != nullptr) Destroyer()(existing);
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 private:
  static inline std::atomic<T*> instance{nullptr};
  static inline Lock lock{};
};

}  // namespace util
}  // namespace ostrel
