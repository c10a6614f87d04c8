#pragma once
// The blocks of the source and of the target already written that a decoder keeps, so that a
// delta whose copies keep returning to the same places reads each of those blocks about once:
// up to `capacity` blocks of block_size bytes, the least recently used one given up first.
// A block's memory is taken when a block first needs it. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

namespace vcdiff {
namespace detail {

class block_cache {
 public:
  struct block {
    bool held = false;
    bool from_target = false;
    std::uint64_t number = 0;
    std::size_t size = 0;
    std::uint64_t stamp = 0;  // the caller's, given when stored
    std::unique_ptr<std::uint8_t[]> bytes;
  };

  block_cache(std::uint32_t block_size, std::uint32_t capacity);

  // The block held under that name, now the most recently used; null when none is.
  const block* find(bool from_target, std::uint64_t number);

  // Gives up the block held under that name, if any.
  void forget(bool from_target, std::uint64_t number);

  // Where store() will put the next block: block_size bytes, valid until the next store().
  std::uint8_t* room();

  // Holds `size` bytes (at most block_size) under that name, in place of the least recently used
  // block; copies them unless they were written at room().
  const block* store(bool from_target, std::uint64_t number, const std::uint8_t* data, std::size_t size,
                     std::uint64_t stamp);

 private:
  struct name {
    bool from_target;
    std::uint64_t number;
    bool operator==(const name& other) const { return from_target == other.from_target && number == other.number; }
  };
  struct name_hash {
    std::size_t operator()(const name& key) const {
      return std::hash<std::uint64_t>()(key.number) ^ (key.from_target ? 0x9E3779B97F4A7C15u : 0u);
    }
  };
  using slots = std::list<block>;

  const std::uint32_t block_size_;
  const std::uint32_t capacity_;
  slots blocks_;  // most recently used first; free ones at the back
  std::unordered_map<name, slots::iterator, name_hash> index_;
};

}  // namespace detail
}  // namespace vcdiff
