#pragma once
// The address caches of VCDIFF's COPY instructions (the default table's four "near" and three
// times 256 "same" slots) and the decoding of an address in each mode. Reset at the start of
// every window. One thread at a time.

#include <array>
#include <cstdint>

#include "span_reader.h"

namespace vcdiff {
namespace detail {

class address_cache {
 public:
  static constexpr unsigned near_slots = 4;
  static constexpr unsigned same_blocks = 3;

  address_cache() { reset(); }

  void reset() {
    near_.fill(0);
    same_.fill(0);
    next_near_ = 0;
  }

  // The address of a COPY that starts at `here` (in the window's joined source and target
  // space), read from `addresses` in `mode`. False when the section ends, the mode is unknown
  // or the address does not lie before `here`.
  bool decode(std::uint64_t here, unsigned mode, span_reader& addresses, std::uint64_t& address) {
    std::uint64_t value = 0;
    if (mode == 0) {  // self: the address itself
      if (!addresses.integer(value)) return false;
      address = value;
    } else if (mode == 1) {  // here: back from the current position
      if (!addresses.integer(value) || value > here) return false;
      address = here - value;
    } else if (mode < 2 + near_slots) {  // near: forward from a recent address
      if (!addresses.integer(value)) return false;
      const std::uint64_t base = near_[mode - 2];
      if (value > UINT64_MAX - base) return false;
      address = base + value;
    } else if (mode < 2 + near_slots + same_blocks) {  // same: a recent address by its low byte
      std::uint8_t index = 0;
      if (!addresses.byte(index)) return false;
      address = same_[(mode - 2 - near_slots) * 256 + index];
    } else {
      return false;
    }
    if (address >= here) return false;
    near_[next_near_] = address;
    next_near_ = (next_near_ + 1) % near_slots;
    same_[address % same_.size()] = address;
    return true;
  }

 private:
  std::array<std::uint64_t, near_slots> near_;
  std::array<std::uint64_t, same_blocks * 256> same_;
  unsigned next_near_ = 0;
};

}  // namespace detail
}  // namespace vcdiff
