#pragma once
// singleton<T>: the slot of the one process-wide instance of T (T derives from singleton<T>), with
// a start hook run once after the instance is installed and a stop hook run by destroy. The
// service installs its singletons on one thread before the threads that use them start and
// destroys them after those threads have stopped; current () may be read from any thread at any
// time. An instance still installed when the process exits is deleted then, without its stop
// hook.
//
//   class router : public vexo::util::singleton<router> { ... };
//   router::create(name, options);  ...  router::current()->...;  router::destroy();

#include <atomic>
#include <utility>

#include "vexo/util/non_copyable.h"

namespace vexo::util {

template <typename T>
class singleton : public non_copyable {
 public:
  // Installs a new T made from the arguments, deletes the previous instance (without its stop
  // hook) and starts the new one. Returns the new instance.
  template <typename... Args>
  static T* create(Args&&... args) {
    T* created = new T(std::forward<Args>(args)...);
    install(created);
    return created;
  }

  // Stops (when started) and deletes the instance; does nothing without one.
  static void destroy() {
    T* existing = slot_.instance.load(std::memory_order_acquire);
    if (existing == nullptr) return;
    singleton& base = *existing;
    if (base.started_) {
      base.on_singleton_stop();
      base.started_ = false;
    }
    slot_.instance.store(nullptr, std::memory_order_release);
    delete existing;
  }

  // The instance, or null.
  static T* current() { return slot_.instance.load(std::memory_order_acquire); }

  // The instance; without one, a default-constructed T is installed and started as create does.
  static T* instance() {
    T* existing = current();
    return existing != nullptr ? existing : create();
  }

  ~singleton() override = default;

 protected:
  singleton() = default;

  virtual void on_singleton_start() {}
  virtual void on_singleton_stop() {}

 private:
  static void install(T* created) {
    delete slot_.instance.exchange(created, std::memory_order_acq_rel);
    singleton& base = *created;
    if (!base.started_) {
      base.on_singleton_start();
      base.started_ = true;
    }
  }

  // Deletes what is still installed at process exit.
  struct slot {
    std::atomic<T*> instance{nullptr};
    ~slot() { delete instance.exchange(nullptr); }
  };

  bool started_ = false;
  static inline slot slot_;
};

}  // namespace vexo::util
