#include "adler32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vcdiff {
namespace detail {
namespace {

std::uint32_t zlib_adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(adler32_z(adler, data, size));
}

#if defined(__x86_64__)

constexpr std::uint32_t kBase = 65521;
// The most bytes between two reductions, rounded down to whole vectors: the sums stay below 2^32.
constexpr std::size_t kBlock = 5552 / 32 * 32;

__attribute__((target("avx2"))) std::uint64_t sum_lanes64(__m256i v) {
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

__attribute__((target("avx2"))) std::uint64_t sum_lanes32(__m256i v) {
  const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)),
                                        _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
  return sum_lanes64(wide);
}

// 32 bytes x0..x31 after (a, b): a grows by their sum, b by 32 a + the sum of (32 - i) xi.
// Over many vectors, b also gains 32 times the bytes before each vector.
__attribute__((target("avx2"))) std::uint32_t avx2_adler32(std::uint32_t adler, const std::uint8_t* data,
                                                           std::size_t size) {
  std::uint64_t a = adler & 0xFFFF;
  std::uint64_t b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (size >= 32) {
    const std::size_t vectors = (size < kBlock ? size : kBlock) / 32;
    __m256i sum = zero;       // bytes, in four 64-bit lanes
    __m256i before = zero;    // bytes before each vector, summed over the vectors
    __m256i weighted = zero;  // (32 - i) xi, in eight 32-bit lanes
    for (std::size_t k = 0; k < vectors; ++k) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * k));
      before = _mm256_add_epi64(before, sum);
      sum = _mm256_add_epi64(sum, _mm256_sad_epu8(bytes, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    b += 32 * vectors * a + 32 * sum_lanes64(before) + sum_lanes32(weighted);
    a += sum_lanes64(sum);
    a %= kBase;
    b %= kBase;
    data += 32 * vectors;
    size -= 32 * vectors;
  }
  return zlib_adler32(static_cast<std::uint32_t>((b << 16) | a), data, size);
}

using adler32_function = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

adler32_function best_adler32() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? avx2_adler32 : zlib_adler32;
}

#endif

}  // namespace

std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  static const adler32_function chosen = best_adler32();
  return chosen(adler, data, size);
#else
  return zlib_adler32(adler, data, size);
#endif
}

}  // namespace detail
}  // namespace vcdiff
