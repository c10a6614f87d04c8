#include "prefault.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vcdiff {
namespace detail {

void prefault(std::uint8_t* bytes, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Whole pages inside the range only: the pages at its ends may be shared with other memory.
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(bytes) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(bytes) + size) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)bytes;
  (void)size;
#endif
}

}  // namespace detail
}  // namespace vcdiff
