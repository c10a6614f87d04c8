#pragma once
// AlignedAllocator: blocks whose start is a multiple of a power of two, carved from larger
// blocks of a wrapped allocator. Each block carries a 16-byte trailer right after the caller's
// bytes: the wrapped block's start and total size, which Free reads back. Thread-safe as far as
// the wrapped allocator is; it must outlive this one.

#include "ostrel/util/Allocator.h"

namespace ostrel {
namespace util {

class AlignedAllocator : public Allocator {
 public:
  // 87 when alignment is not a power of two.
  AlignedAllocator(Allocator& allocator, std::size_t alignment);

  const char* GetName() const override;
  // Null for size 0 and when the wrapped allocator gives null. A size too large to carry the
  // alignment and the trailer throws Exception 8.
  void* Alloc(std::size_t size) override;
  // The same; with useSlack, size grows by the bytes the alignment left unused at the end of
  // the wrapped block, and the enlarged size is what Free must be given.
  void* Alloc(std::size_t& size, bool useSlack);
  // size must be the size Alloc used (the enlarged one with useSlack).
  void Free(void* ptr, std::size_t size) override;

 private:
  Allocator& allocator;
  const std::size_t alignment;
};

}  // namespace util
}  // namespace ostrel
