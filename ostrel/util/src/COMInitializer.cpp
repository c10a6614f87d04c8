#include "ostrel/util/COMInitializer.h"

#include "ostrel/util/Exception.h"
#include "ostrel/util/LoggerMgr.h"
#include "winsys/com.h"

namespace ostrel {
namespace util {
namespace {

// Successful entries of this thread still to be left, so that a failed entry is never paired
// with a leave.
thread_local ui32 comEntries = 0;
thread_local ui32 oleEntries = 0;

// A negative result becomes an Exception with the result as code and its system text.
void CheckResult(winsys::hresult result) {
  if (result < 0) OSTREL_UTIL_THROW(result, FormatSystemMessage(result));
}

}  // namespace

void RunLoop::COMInitializer::InitializeWorker() {
  try {
    CheckResult(winsys::co_initialize_ex(nullptr, coInit));
    ++comEntries;
  }
  OSTREL_UTIL_CATCH_AND_LOG
}

void RunLoop::COMInitializer::UninitializeWorker() {
  if (comEntries == 0) return;
  --comEntries;
  winsys::co_uninitialize();
}

void RunLoop::OLEInitializer::InitializeWorker() {
  try {
    CheckResult(winsys::ole_initialize(nullptr));
    ++oleEntries;
  }
  OSTREL_UTIL_CATCH_AND_LOG
}

void RunLoop::OLEInitializer::UninitializeWorker() {
  if (oleEntries == 0) return;
  --oleEntries;
  winsys::ole_uninitialize();
}

}  // namespace util
}  // namespace ostrel
