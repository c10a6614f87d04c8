// The decoder's Adler-32 gives zlib's value for every length, alignment and starting value,
// including runs of 0xFF that drive the sums to their largest.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "../src/adler32.h"
#include "fixture.h"

namespace vcdiff {
namespace test {
namespace {

std::uint32_t zlib_value(std::uint32_t start, const std::string& bytes, std::size_t offset, std::size_t size) {
  return static_cast<std::uint32_t>(adler32_z(start, reinterpret_cast<const Bytef*>(bytes.data()) + offset, size));
}

TEST(Adler32, MatchesZlib) {
  const std::string noise = random_bytes(3 << 20, 41);
  const std::string ones(3 << 20, '\xFF');
  for (const std::string* bytes : {&noise, &ones}) {
    for (std::uint32_t start : {1u, 0xFFF0FFF0u, 0x12345678u % 65521u}) {
      for (std::size_t offset : {0, 1, 31}) {
        for (std::size_t size : {0, 1, 31, 32, 33, 5535, 5536, 5537, 65536, 1000003, (3 << 20) - 32}) {
          const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data()) + offset;
          ASSERT_EQ(detail::adler32(start, data, size), zlib_value(start, *bytes, offset, size))
              << "start " << start << " offset " << offset << " size " << size;
        }
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace vcdiff
