#pragma once
// A reusable block of bytes for window-sized data. Growing it drops the old contents and the
// new bytes are not cleared, so untouched pages cost nothing and no window pays for zeroing.
// One thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vcdiff {
namespace detail {

class byte_buffer {
 public:
  // Room for `size` bytes; the contents are undefined afterwards.
  std::uint8_t* reserve(std::size_t size) {
    if (size > capacity_) {
      bytes_.reset();
      bytes_.reset(new std::uint8_t[size]);
      capacity_ = size;
    }
    return bytes_.get();
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

}  // namespace detail
}  // namespace vcdiff
