#pragma once
// A Serializer over a byte string for tests: reads from the front, writes at the end until an
// optional capacity is reached, and can hide its size the way a pipe does. One thread.

#include <algorithm>
#include <cstring>
#include <string>

#include "ostrel/util/Serializer.h"

namespace ostrel {
namespace util {
namespace test {

class TestStream : public Serializer {
 public:
  explicit TestStream(Endianness endianness_ = HostEndian, std::string bytes_ = {})
      : Serializer(endianness_), bytes(std::move(bytes_)) {}

  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t n = std::min(count, bytes.size() - readOffset);
    std::memcpy(buffer, bytes.data() + readOffset, n);
    readOffset += n;
    ++reads;
    return n;
  }

  std::size_t Write(const void* buffer, std::size_t count) override {
    const std::size_t n = std::min(count, capacity - std::min(capacity, bytes.size()));
    bytes.append(static_cast<const char*>(buffer), n);
    return n;
  }

  std::size_t GetUnreadCount() const override {
    return tellsSize ? bytes.size() - readOffset : UNKNOWN_COUNT;
  }

  std::string bytes;
  std::size_t readOffset = 0;
  std::size_t capacity = std::string::npos;  // writes stop here
  bool tellsSize = true;                     // false: behaves like a pipe
  std::size_t reads = 0;                     // calls of Read
};

}  // namespace test
}  // namespace util
}  // namespace ostrel
