/*
 * Builds the 256-entry instruction table once, on the first call, and hands out the same constant
 * array from then on. An entry's index is the instruction code itself, so the order of the loops
 * is what gives each code its meaning.
 */
#include "code_table.h"

namespace vcdiff {
namespace detail {
namespace {

constexpr int kModes = 9;  // self, here, four near and three same modes

std::array<code, 256> make_default_table() {
  std::array<code, 256> table{};
  std::size_t i = 0;
  table[i++].first = {op::run, 0, 0};
  for (int size = 0; size <= 17; ++size) table[i++].first = {op::add, std::uint8_t(size), 0};
  // Codes 19 to 162, 16 for each mode: mode 2 starts at 19 + 2 * 16 = 51.
  for (int mode = 0; mode < kModes; ++mode) {
    table[i++].first = {op::copy, 0, std::uint8_t(mode)};
    for (int size = 4; size <= 18; ++size) {
      table[i++].first = {op::copy, std::uint8_t(size), std::uint8_t(mode)};
    }
  }
  for (int mode = 0; mode < 6; ++mode) {
    for (int add = 1; add <= 4; ++add) {
      for (int copy = 4; copy <= 6; ++copy) {
        table[i++] = {{op::add, std::uint8_t(add), 0}, {op::copy, std::uint8_t(copy), std::uint8_t(mode)}};
      }
    }
  }
  for (int mode = 6; mode < kModes; ++mode) {
    for (int add = 1; add <= 4; ++add) {
      table[i++] = {{op::add, std::uint8_t(add), 0}, {op::copy, 4, std::uint8_t(mode)}};
    }
  }
  // Codes 247 to 255, which bring i to exactly 256.
  for (int mode = 0; mode < kModes; ++mode) {
    table[i++] = {{op::copy, 4, std::uint8_t(mode)}, {op::add, 1, 0}};
  }
  return table;
}

}  // namespace

const std::array<code, 256>& default_code_table() {
  static const std::array<code, 256> table = make_default_table();
  return table;
}

}  // namespace detail
}  // namespace vcdiff
