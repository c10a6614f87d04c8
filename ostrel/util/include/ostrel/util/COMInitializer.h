#pragma once
// Worker initializers that enter the COM library (RunLoop::COMInitializer) or the OLE library
// (RunLoop::OLEInitializer) on each job-queue worker thread for its lifetime. A failed entry is logged
// (Error, "ostrel_util") and the worker runs on without it; only a successful entry is left
// again. One object may serve many workers at once: what was entered is kept per thread.

#include "ostrel/util/RunLoop.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class RunLoop::COMInitializer : public RunLoop::WorkerInitializer {
 public:
  // coInit: the COM concurrency flags. Workers pump no window messages, so the default is the
  // multithreaded apartment (COINIT_MULTITHREADED, 0).
  explicit COMInitializer(ui32 coInit_ = 0) : coInit(coInit_) {}

  void InitializeWorker() override;
  void UninitializeWorker() override;

  const ui32 coInit;
};

class RunLoop::OLEInitializer : public RunLoop::WorkerInitializer {
 public:
  void InitializeWorker() override;
  void UninitializeWorker() override;
};

}  // namespace util
}  // namespace ostrel
