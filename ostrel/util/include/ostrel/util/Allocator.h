#pragma once
// Allocator: the library's interface to a source of raw memory, and the process-wide registry
// that maps an allocator's name to a factory, so that a serialized buffer can find its
// allocator again. Allocators keep no state of their own: any thread may call them. The
// registry is safe between threads; entries are never removed.

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

class Allocator {
 public:
  // Returns the process-wide allocator registered under a name.
  using Factory = Allocator* (*)();

  virtual ~Allocator() = default;

  virtual const char* GetName() const = 0;
  // At least size bytes; null for size 0. Failure throws Exception.
  virtual void* Alloc(std::size_t size) = 0;
  // Returns a block with the size used to allocate it; null does nothing.
  virtual void Free(void* ptr, std::size_t size) = 0;

  // Adds (name, factory) to the registry once per process: `lock` and `done` belong to the
  // registering class. A name that is already registered throws Exception -1
  // "'%s' is already registered."; a further call after success does nothing.
  static void Register(SpinLock& lock, bool& done, const char* name, Factory factory);
  // The allocator registered under name, or null.
  static Allocator* Get(const std::string& name);
  // Appends every registered name, in ascending order.
  static void GetAllocators(std::vector<std::string>& names);

  // The name written into serialized buffers: GetName when it is registered with a factory
  // that yields an allocator, else "DefaultAllocator".
  const char* GetSerializedName() const;
};

// Registers DefaultAllocator, SecureAllocator and HGLOBALAllocator, in that order, once per
// process.
void StaticInitAllocators();

// The smallest power of two not below value; 0 for 0 and for values above 2^63.
constexpr std::size_t NextPowerOf2(std::size_t value) {
  // The highest power of two within each 4-bit group.
  constexpr std::size_t highestBit[16] = {0, 1, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8};
  for (int shift = static_cast<int>(sizeof(std::size_t) * 8) - 4; shift >= 0; shift -= 4) {
    const std::size_t group = (value >> shift) & 0xF;
    if (group != 0) {
      const std::size_t power = highestBit[group] << shift;
      return power < value ? power << 1 : power;
    }
  }
  return 0;
}

}  // namespace util
}  // namespace ostrel
