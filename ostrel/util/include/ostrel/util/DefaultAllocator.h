#pragma once
// DefaultAllocator: blocks from the global new operator. Any thread may use it; the instance
// lives until the process ends.

#include "ostrel/util/Allocator.h"

namespace ostrel {
namespace util {

class DefaultAllocator : public Allocator {
 public:
  const char* GetName() const override;
  // Exhausted memory throws Exception 8.
  void* Alloc(std::size_t size) override;
  void Free(void* ptr, std::size_t size) override;

  static DefaultAllocator& Instance();
  // Registers "DefaultAllocator" once per process.
  static void StaticInit();
};

}  // namespace util
}  // namespace ostrel
