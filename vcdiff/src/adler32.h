#pragma once
// Adler-32 (RFC 1950) of a buffer, continuing from `adler` (1 to start). Uses the processor's
// AVX2 instructions where it has them, zlib's routine elsewhere; both give the same value.
// Any thread may call.

#include <cstddef>
#include <cstdint>

namespace vcdiff {
namespace detail {

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace detail
}  // namespace vcdiff
