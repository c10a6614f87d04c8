#pragma once
// A member that only takes room: the members declared before it and those after it never share
// a cache line, whatever the alignment of the object that holds them (the library's heaps align
// to 16 bytes, so alignas cannot promise it). Members that another thread writes all the time
// then stop costing the readers of their neighbours a cache miss at every read.

#include <cstddef>

namespace ostrel {
namespace util {

struct CacheLineGap {
  static constexpr std::size_t SIZE = 64;  // the cache line of the processors this runs on
  char bytes[SIZE];
};

}  // namespace util
}  // namespace ostrel
