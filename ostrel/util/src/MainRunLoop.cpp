// The process's main run loop.

#include "ostrel/util/MainRunLoop.h"

#include <utility>

#include "RunLoopInternal.h"
#include "ostrel/util/Singleton.h"
#include "ostrel/util/ThreadRunLoop.h"

namespace ostrel {
namespace util {
namespace {

// Builds the loop in one of two forms. The call without arguments passes a null window, so the
// default main loop is a ThreadRunLoop with an unlimited FIFO policy.
struct MainRunLoopCreator {
  RunLoop* operator()() const {
    return (*this)("MainRunLoop", detail::UnlimitedFifo(), nullptr, nullptr, nullptr);
  }

  RunLoop* operator()(const std::string& name,
                      RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> policy,
                      SystemRunLoop::MessageHandler messageHandler, void* userData,
                      std::unique_ptr<Window> window) const {
    RunLoop* runLoop = nullptr;
    // The window alone decides the kind of loop: without one, messageHandler and userData are not
    // used, even if the caller gave them.
    if (window) {
      runLoop =
          new SystemRunLoop(name, std::move(policy), messageHandler, userData, std::move(window));
    } else {
      runLoop = new ThreadRunLoop(name, std::move(policy));
    }
    // The process's reference, never dropped.
    runLoop->AddRef();
    return runLoop;
  }
};

// Never destroyed, so an instance once seen stays.
using MainInstance = Singleton<RunLoop, SpinLock, MainRunLoopCreator>;

}  // namespace

RunLoop& MainRunLoop::Instance() { return MainInstance::Instance(); }

// Passes the arguments on to the creator's second form; ownership of the window moves along with
// them.
RunLoop& MainRunLoop::CreateInstance(const std::string& name,
                                     RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> policy,
                                     SystemRunLoop::MessageHandler messageHandler, void* userData,
                                     std::unique_ptr<Window> window) {
  return MainInstance::CreateInstance(name, std::move(policy), messageHandler, userData,
                                      std::move(window));
}

// Looks for the loop without creating it: null as long as there is none, so callers must check the
// result.
RunLoop* MainRunLoop::GetInstance() {
  return MainInstance::IsInstanceCreated() ? &MainInstance::Instance() : nullptr;
}

}  // namespace util
}  // namespace ostrel
