#pragma once
// Memory about to be written whole: its pages are asked of the kernel in one call, rather than
// one page fault at a time as the writing reaches them. Best effort (Linux 5.14 and later);
// elsewhere the pages come by faults as usual. Any thread.

#include <cstddef>
#include <cstdint>

namespace vcdiff {
namespace detail {

void prefault(std::uint8_t* bytes, std::size_t size);

}  // namespace detail
}  // namespace vcdiff
