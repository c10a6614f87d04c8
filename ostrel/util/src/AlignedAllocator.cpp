#include "ostrel/util/AlignedAllocator.h"

#include <cstdint>
#include <cstring>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

// The wrapped block's start, then its total size. Written with memcpy: the caller's size
// need not leave the trailer aligned.
struct Trailer {
  void* raw;
  std::size_t total;
};
static_assert(sizeof(Trailer) == 16, "the trailer is 16 bytes");

}  // namespace

AlignedAllocator::AlignedAllocator(Allocator& allocator_, std::size_t alignment_)
    : allocator(allocator_), alignment(alignment_) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
}

const char* AlignedAllocator::GetName() const { return "AlignedAllocator"; }

void* AlignedAllocator::Alloc(std::size_t size) { return Alloc(size, false); }

void* AlignedAllocator::Alloc(std::size_t& size, bool useSlack) {
  if (size == 0) return nullptr;
  if (size > SIZE_MAX - alignment - sizeof(Trailer)) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NOT_ENOUGH_MEMORY);
  }
  const std::size_t total = size + alignment + sizeof(Trailer);
  char* raw = static_cast<char*>(allocator.Alloc(total));
  if (raw == nullptr) return nullptr;
  // Always past raw, by 1 to alignment bytes; the trailer then ends at or before raw + total.
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(raw) & (alignment - 1);
  char* aligned = raw + (alignment - misalignment);
  if (useSlack) size += misalignment;
  const Trailer trailer{raw, total};
  std::memcpy(aligned + size, &trailer, sizeof trailer);
  return aligned;
}

void AlignedAllocator::Free(void* ptr, std::size_t size) {
  if (ptr == nullptr) return;
  Trailer trailer;
  std::memcpy(&trailer, static_cast<char*>(ptr) + size, sizeof trailer);
  allocator.Free(trailer.raw, trailer.total);
}

}  // namespace util
}  // namespace ostrel
