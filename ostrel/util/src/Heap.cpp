#include "ostrel/util/Heap.h"

#include <cxxabi.h>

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
