#include "pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace vcdiff {
namespace detail {
namespace {

// The huge page of x86-64 and of most arm64 kernels; elsewhere the hint covers less or nothing.
constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

void advise(std::uint8_t* bytes, std::size_t size) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t end = start + size;
#ifdef MADV_HUGEPAGE
  // The whole huge pages inside the range, which starts on one when it can hold one.
  const std::uintptr_t huge_start = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t huge_end = end & ~(kHugePage - 1);
  if (huge_end > huge_start) ::madvise(reinterpret_cast<void*>(huge_start), huge_end - huge_start, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  // Whole pages only: the pages at the ends may be shared with other memory.
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t page_start = (start + page - 1) & ~(page - 1);
  const std::uintptr_t page_end = end & ~(page - 1);
  if (page_end > page_start) ::madvise(reinterpret_cast<void*>(page_start), page_end - page_start, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

void pages_free::operator()(std::uint8_t* bytes) const { std::free(bytes); }

pages take_pages(std::size_t size, bool written_whole) {
  void* memory = nullptr;
  if (!written_whole) {
    memory = std::malloc(size);
  } else if (::posix_memalign(&memory, size >= kHugePage ? kHugePage : alignof(std::max_align_t), size) != 0) {
    memory = nullptr;
  }
  if (memory == nullptr) throw std::bad_alloc();
  pages taken(static_cast<std::uint8_t*>(memory));
  if (written_whole) advise(taken.get(), size);
  return taken;
}

}  // namespace detail
}  // namespace vcdiff
