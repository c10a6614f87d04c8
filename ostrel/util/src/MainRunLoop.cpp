// The process's main run loop.

#include "ostrel/util/MainRunLoop.h"

#include <atomic>
#include <limits>
#include <utility>

#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/ThreadRunLoop.h"

namespace ostrel {
namespace util {
namespace {

std::atomic<RunLoop*> instance{nullptr};
SpinLock instanceLock;

}  // namespace

RunLoop& MainRunLoop::Instance() {
  RunLoop* existing = instance.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  return CreateInstance(
      "MainRunLoop",
      RefCounted::SharedPtr<RunLoop::JobExecutionPolicy>(
          new RunLoop::FIFOJobExecutionPolicy(std::numeric_limits<std::size_t>::max())),
      nullptr, nullptr, nullptr);
}

RunLoop& MainRunLoop::CreateInstance(const std::string& name,
                                     RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> policy,
                                     SystemRunLoop::MessageHandler messageHandler, void* userData,
                                     std::unique_ptr<Window> window) {
  LockGuard<SpinLock> guard(instanceLock);
  RunLoop* existing = instance.load(std::memory_order_relaxed);
  if (existing == nullptr) {
    if (window) {
      existing =
          new SystemRunLoop(name, std::move(policy), messageHandler, userData, std::move(window));
    } else {
      existing = new ThreadRunLoop(name, std::move(policy));
    }
    // The process's reference, never dropped.
    existing->AddRef();
    instance.store(existing, std::memory_order_release);
  }
  return *existing;
}

RunLoop* MainRunLoop::GetInstance() { return instance.load(std::memory_order_acquire); }

}  // namespace util
}  // namespace ostrel
