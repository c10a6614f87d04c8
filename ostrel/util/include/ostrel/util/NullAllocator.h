#pragma once
// NullAllocator: the allocator of buffers that wrap memory the library does not own. It hands
// out nothing and releases nothing. Any thread may use it; the instance lives until the
// process ends. Not registered.

#include "ostrel/util/Allocator.h"

namespace ostrel {
namespace util {

class NullAllocator : public Allocator {
 public:
  const char* GetName() const override;
  // Null for size 0; any other size throws Exception 8.
  void* Alloc(std::size_t size) override;
  // Does nothing.
  void Free(void* ptr, std::size_t size) override;

  static NullAllocator& Instance();
};

}  // namespace util
}  // namespace ostrel
