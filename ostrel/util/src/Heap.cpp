#include "ostrel/util/Heap.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {

HeapRegistry& HeapRegistry::Instance() {
  static HeapRegistry* const instance = new HeapRegistry;
  return *instance;
}

void HeapRegistry::AddDiagnostics(const std::string& name, Diagnostics* heap) {
  LockGuard<SpinLock> guard(spinLock);
  diagnostics.emplace(name, heap);
}

void HeapRegistry::DeleteDiagnostics(const std::string& name, const Diagnostics* heap) {
  LockGuard<SpinLock> guard(spinLock);
  const auto it = diagnostics.find(name);
  // A heap that was refused for a taken name must not remove the heap that holds it.
  if (it != diagnostics.end() && it->second == heap) diagnostics.erase(it);
}

std::ostream& HeapRegistry::DumpStats(const std::string& header, std::ostream& stream) {
  LockGuard<SpinLock> guard(spinLock);
  if (!header.empty()) stream << header << '\n';
  for (const auto& entry : diagnostics) entry.second->GetStats()->Dump(stream);
  return stream.flush();
}

bool HeapRegistry::IsValidPtr(const void* ptr) {
  if (ptr == nullptr) return false;
  LockGuard<SpinLock> guard(spinLock);
  for (const auto& entry : diagnostics) {
    if (entry.second->IsValidPtr(ptr)) return true;
  }
  return false;
}

void HeapStats::Dump(std::ostream& stream) const {
  const Attributes attributes = {
      {"name", name},
      {"itemSize", FormatString("%zu", itemSize)},
      {"minItemsInPage", FormatString("%zu", minItemsInPage)},
      {"minPageSize", FormatString("%zu", minPageSize)},
      {"itemCount", FormatString("%zu", itemCount)},
      {"fullPagesCount", FormatString("%zu", fullPagesCount)},
      {"partialPagesCount", FormatString("%zu", partialPagesCount)},
  };
  stream << OpenTag(0, "Heap", attributes, true, true);
}

namespace detail {
namespace {

// Taken first by every fork and while a type's heap is made. Constant-initialised, so it works
// before any constructor has run.
SpinLock forkLock;
// The locks every fork holds after the registry's, in the order they were added; under forkLock.
// Never freed: the heaps they belong to live as long as the process.
std::vector<SpinLock*>* heldLocks = nullptr;

}  // namespace

ForkLock::ForkLock() noexcept { forkLock.Acquire(); }

ForkLock::~ForkLock() { forkLock.Release(); }

void ForkLock::HoldAcrossFork(SpinLock& lock) {
  if (heldLocks == nullptr) heldLocks = new std::vector<SpinLock*>;
  heldLocks->push_back(&lock);
}

void ForkLock::Prepare() noexcept {
  forkLock.Acquire();
  HeapRegistry::Instance().spinLock.Acquire();
  if (heldLocks != nullptr) {
    for (SpinLock* lock : *heldLocks) lock->Acquire();
  }
}

void ForkLock::After() noexcept {
  if (heldLocks != nullptr) {
    for (auto lock = heldLocks->rbegin(); lock != heldLocks->rend(); ++lock) (*lock)->Release();
  }
  HeapRegistry::Instance().spinLock.Release();
  forkLock.Release();
}

const bool ForkLock::handlersRegistered = [] {
  HeapRegistry::Instance();  // made now, so that no fork meets it half made
  return pthread_atfork(&Prepare, &After, &After) == 0;
}();

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (demangled == nullptr) return type.name();
  std::string result(demangled);
  std::free(demangled);
  return result;
}

void ReportDestroyedInUse(const char* file, const char* function, int line, const char* buildTime,
                          const std::string& text) noexcept {
  LogSubsystemWithFallback(LoggerMgr::SubsystemAll, OSTREL_UTIL_SUBSYSTEM, LoggerMgr::Error, file,
                           function, line, buildTime, "%s", text.c_str());
}

}  // namespace detail

}  // namespace util
}  // namespace ostrel
