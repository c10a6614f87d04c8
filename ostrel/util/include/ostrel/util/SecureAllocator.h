#pragma once
// SecureAllocator: memory that stays in physical memory, is left out of core dumps and is wiped
// on release: fresh anonymous pages, locked. Any thread may use it; the instance lives until the
// process ends.

#include "ostrel/util/Allocator.h"

namespace ostrel {
namespace util {

class SecureAllocator : public Allocator {
 public:
  const char* GetName() const override;
  // Fresh zeroed read-write pages, locked in memory. Failure throws Exception with the
  // system's last error (a failed lock releases the pages first).
  void* Alloc(std::size_t size) override;
  // Zeroes all size bytes, unlocks and releases them; a failure throws Exception with the
  // system's last error.
  void Free(void* ptr, std::size_t size) override;

  // Lets the process lock enough pages: the limit of locked memory becomes minimum bytes, and
  // its ceiling is raised to maximum when it is lower (never lowered, which a process could
  // not undo). Failure throws Exception with the system's last error.
  static void ReservePages(std::size_t minimumWorkingSetSize, std::size_t maximumWorkingSetSize);

  static SecureAllocator& Instance();
  // Registers "SecureAllocator" once per process.
  static void StaticInit();
};

}  // namespace util
}  // namespace ostrel
