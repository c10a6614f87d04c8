#pragma once
// Reads the bytes and VCDIFF integers of one section held whole in memory. Every read checks
// the end, so corrupt sections end in a failed read, never outside the section. One thread at
// a time; the bytes belong to the caller.

#include <cstddef>
#include <cstdint>

namespace vcdiff {
namespace detail {

class span_reader {
 public:
  span_reader() = default;
  span_reader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

  bool byte(std::uint8_t& value) {
    if (at_ == end_) return false;
    value = *at_++;
    return true;
  }

  // A VCDIFF integer: base 128, most significant digit first, bit 7 set on all but the last
  // byte. False at the end of the section or when the value needs more than 64 bits.
  bool integer(std::uint64_t& value) {
    std::uint64_t result = 0;
    while (at_ != end_) {
      const std::uint8_t digit = *at_++;
      if (result > (UINT64_MAX >> 7)) return false;
      result = (result << 7) | (digit & 0x7F);
      if ((digit & 0x80) == 0) {
        value = result;
        return true;
      }
    }
    return false;
  }

  // The next `count` bytes, or nullptr when fewer remain.
  const std::uint8_t* take(std::size_t count) {
    if (count > remaining()) return nullptr;
    const std::uint8_t* start = at_;
    at_ += count;
    return start;
  }

 private:
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

}  // namespace detail
}  // namespace vcdiff
