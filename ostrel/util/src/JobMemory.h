#pragma once
// Memory for run-loop jobs. A job is mostly made on one thread and freed on another (its runner
// drops the last reference), the pattern that a general allocator serves with a lock per block
// on both sides. Here a freed block goes onto a lock-free list of its size, which the threads
// that make jobs take whole into a cache of their own, so that neither side locks. Blocks are
// kept for reuse, at most as many as were in use at once. Larger jobs, and builds with the
// address sanitizer (so that it sees every block), use the general allocator. Private to the
// library; any thread may call it.

#include <cstddef>

namespace ostrel {
namespace util {

class JobMemory {
 public:
  // A block of at least size bytes; throws std::bad_alloc when there is no memory.
  static void* Alloc(std::size_t size);
  // Takes back a block that Alloc gave for size.
  static void Free(void* block, std::size_t size) noexcept;
};

}  // namespace util
}  // namespace ostrel
