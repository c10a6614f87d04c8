#pragma once
// A Serializer over the fuzz input that, like a pipe, cannot tell its size and hands out at most
// `piece` bytes a Read, so readers take their growing-step and partial-input paths. One thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostrel/util/Serializer.h"

class PipeStream : public ostrel::util::Serializer {
 public:
  PipeStream(const std::uint8_t* data_, std::size_t size_, std::size_t piece_)
      : data(data_), size(size_), piece(std::max<std::size_t>(piece_, 1)) {}

  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t n = std::min({count, size - offset, piece});
    if (n != 0) std::memcpy(buffer, data + offset, n);
    offset += n;
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  bool AtEnd() const { return offset == size; }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t piece;
  std::size_t offset = 0;
};
