#pragma once
// HGLOBALAllocator: global-memory blocks, the memory that the system's clipboard and shell
// interfaces take. Any thread may use it; the instance lives until the process ends.

#include "ostrel/util/Allocator.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class HGLOBALAllocator : public Allocator {
 public:
  const char* GetName() const override;
  // A fixed block (GMEM_FIXED), whose handle is its address. Failure throws Exception with the
  // system's last error.
  void* Alloc(std::size_t size) override;
  // The same with the caller's global-memory flags; the result is the block's handle.
  void* Alloc(ui32 flags, std::size_t size);
  // Frees the handle; the result of the release is not checked.
  void Free(void* ptr, std::size_t size) override;

  static HGLOBALAllocator& Instance();
  // Registers "HGLOBALAllocator" once per process.
  static void StaticInit();
};

}  // namespace util
}  // namespace ostrel
