#pragma once
// The default instruction code table of VCDIFF: what each of the 256 instruction codes stands
// for, one or two instructions with their sizes (0: the size follows in the instructions
// section) and, for copies, the address mode. Immutable; any thread may read it.

#include <array>
#include <cstdint>

namespace vcdiff {
namespace detail {

enum class op : std::uint8_t { noop = 0, add = 1, run = 2, copy = 3 };

struct half_code {
  op type = op::noop;
  std::uint8_t size = 0;
  std::uint8_t mode = 0;
};

struct code {
  half_code first;
  half_code second;
};

const std::array<code, 256>& default_code_table();

}  // namespace detail
}  // namespace vcdiff
