#pragma once
// MainRunLoop: the process's main run loop, named "MainRunLoop". Created on first use and never
// destroyed; its jobs run on the thread that calls its Start. The console's control handler stops
// it. Any thread may call these functions.

#include <memory>
#include <string>

#include "ostrel/util/RunLoop.h"
#include "ostrel/util/SystemRunLoop.h"
#include "ostrel/util/WindowsUtils.h"

namespace ostrel {
namespace util {

class MainRunLoop {
 public:
  // The main run loop; the first call creates it as a ThreadRunLoop with a first-in-first-out
  // policy without a pending-job limit.
  static RunLoop& Instance();
  // Creates the main run loop unless it exists (the arguments are then dropped): a SystemRunLoop
  // on window when one is given (the window's thread must run it), else a ThreadRunLoop.
  static RunLoop& CreateInstance(const std::string& name,
                                 RefCounted::SharedPtr<RunLoop::JobExecutionPolicy> policy,
                                 SystemRunLoop::MessageHandler messageHandler, void* userData,
                                 std::unique_ptr<Window> window);
  // The main run loop, or null before it is created. Never creates it.
  static RunLoop* GetInstance();

  MainRunLoop() = delete;
};

}  // namespace util
}  // namespace ostrel
