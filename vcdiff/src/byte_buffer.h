#pragma once
// A reusable block of bytes for window-sized data. Growing it drops the old contents and the
// new bytes are not cleared, so untouched pages cost nothing and no window pays for zeroing;
// a buffer whose every use writes all the bytes reserved takes its new pages at once instead,
// huge pages where it can (pages.h). One thread at a time.

#include <cstddef>
#include <cstdint>

#include "pages.h"

namespace vcdiff {
namespace detail {

class byte_buffer {
 public:
  byte_buffer() = default;
  // written_whole: each use writes all the bytes reserved (a window's target).
  explicit byte_buffer(bool written_whole) : written_whole_(written_whole) {}

  // Room for `size` bytes; the contents are undefined afterwards.
  std::uint8_t* reserve(std::size_t size) {
    if (size > capacity_) {
      bytes_.reset();
      bytes_ = take_pages(size, written_whole_);
      capacity_ = size;
    }
    return bytes_.get();
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }

 private:
  bool written_whole_ = false;
  pages bytes_;
  std::size_t capacity_ = 0;
};

}  // namespace detail
}  // namespace vcdiff
