#pragma once
// Memory for a decoder's large buffers. Memory written whole (a window's target, the block
// cache's slabs) starts at a huge-page boundary, is marked as suited to huge pages (Linux's
// transparent huge pages, which most systems grant on request only), and has its pages asked of
// the kernel in one call rather than one page fault at a time: fewer faults, and copies from all
// over the blocks miss the address cache less. Best effort: where the kernel has no such
// requests, ordinary pages come by faults as usual. Other memory is plain heap memory whose
// untouched pages cost nothing. Any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vcdiff {
namespace detail {

struct pages_free {
  void operator()(std::uint8_t* bytes) const;
};
using pages = std::unique_ptr<std::uint8_t[], pages_free>;

// `size` bytes (at least 1), uninitialised; written_whole as above. Throws std::bad_alloc.
pages take_pages(std::size_t size, bool written_whole);

}  // namespace detail
}  // namespace vcdiff
