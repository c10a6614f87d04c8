#pragma once
// The blocks of the source and of the target already written that a decoder keeps, so that a
// delta whose copies keep returning to the same places reads each of those blocks about once:
// up to `capacity` blocks of block_size bytes. A block arrives on probation, among the few most
// recently read ones; only a block asked for again after others were is kept among the rest,
// which give up first the one asked for least recently (approximately: one not asked for since
// it was last passed over gets a second chance). A delta read straight through so cycles
// through the few probation blocks, whose memory stays in the processor's caches. Memory for
// blocks is taken as blocks first need it. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "pages.h"

namespace vcdiff {
namespace detail {

class block_cache {
 public:
  struct block {
    bool held = false;
    bool kept = false;        // past probation
    bool asked_again = false;  // since it was last passed over for leaving
    bool from_target = false;
    std::uint64_t number = 0;
    std::size_t size = 0;
    std::uint64_t stamp = 0;  // the caller's, given when stored
    std::uint8_t* bytes = nullptr;
  };

  block_cache(std::uint32_t block_size, std::uint32_t capacity);

  // The block held under that name, now past probation; null when none is. Each call counts as
  // the block being asked for again, so the caller keeps the block in hand while it reads on in
  // it.
  const block* find(bool from_target, std::uint64_t number);

  // Gives up the block held under that name, if any.
  void forget(bool from_target, std::uint64_t number);

  // Where store() will put the next block: block_size bytes, valid until the next store().
  std::uint8_t* room();

  // Holds `size` bytes (at most block_size) under that name on probation, in place of the least
  // recently read block there; copies them unless they were written at room().
  const block* store(bool from_target, std::uint64_t number, const std::uint8_t* data, std::size_t size,
                     std::uint64_t stamp);

 private:
  using slots = std::list<block>;
  struct name {
    bool from_target;
    std::uint64_t number;
    bool operator==(const name& other) const { return from_target == other.from_target && number == other.number; }
  };
  struct name_hash {
    std::size_t operator()(const name& key) const {
      return static_cast<std::size_t>((key.number * 0x9E3779B97F4A7C15u) ^ (key.from_target ? 1u : 0u));
    }
  };

  slots::iterator& _recent(const name& key);
  slots::iterator _lookup(const name& key);
  std::uint8_t* _memory();

  const std::uint32_t block_size_;
  const std::uint32_t capacity_;
  const std::uint32_t probation_capacity_;
  slots probation_;  // most recently read first; free blocks at the back
  slots kept_;       // most recently kept or passed over first
  std::unordered_map<name, slots::iterator, name_hash> index_;
  // Where index_ last put each name, by the name's hash: most lookups end here. An entry whose
  // block holds another name, or none, is no answer.
  std::vector<slots::iterator> recent_;
  slots nowhere_;  // one block that is never held, for the entries of recent_ not yet used
  // The blocks' memory, taken a few blocks at a time.
  std::vector<pages> slabs_;
  std::size_t slab_size_ = 0;  // blocks
  std::size_t slab_left_ = 0;
  std::uint32_t given_ = 0;  // blocks
};

}  // namespace detail
}  // namespace vcdiff
