#include "block_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vcdiff {
namespace detail {

block_cache::block_cache(std::uint32_t block_size, std::uint32_t capacity)
    : block_size_(block_size), capacity_(std::max<std::uint32_t>(capacity, 1)) {}

const block_cache::block* block_cache::find(bool from_target, std::uint64_t number) {
  const auto found = index_.find(name{from_target, number});
  if (found == index_.end()) return nullptr;
  blocks_.splice(blocks_.begin(), blocks_, found->second);
  return &*found->second;
}

void block_cache::forget(bool from_target, std::uint64_t number) {
  const auto found = index_.find(name{from_target, number});
  if (found == index_.end()) return;
  found->second->held = false;
  blocks_.splice(blocks_.end(), blocks_, found->second);
  index_.erase(found);
}

std::uint8_t* block_cache::room() {
  if (blocks_.empty() || blocks_.back().held) {
    if (blocks_.size() < capacity_) {
      blocks_.emplace_back();
    } else {
      block& oldest = blocks_.back();
      index_.erase(name{oldest.from_target, oldest.number});
      oldest.held = false;
    }
  }
  block& free = blocks_.back();
  if (!free.bytes) free.bytes.reset(new std::uint8_t[block_size_]);
  return free.bytes.get();
}

const block_cache::block* block_cache::store(bool from_target, std::uint64_t number, const std::uint8_t* data,
                                             std::size_t size, std::uint64_t stamp) {
  forget(from_target, number);
  std::uint8_t* const bytes = room();
  if (data != bytes && size != 0) std::memcpy(bytes, data, std::min<std::size_t>(size, block_size_));
  const slots::iterator slot = std::prev(blocks_.end());
  slot->held = true;
  slot->from_target = from_target;
  slot->number = number;
  slot->size = std::min<std::size_t>(size, block_size_);
  slot->stamp = stamp;
  index_[name{from_target, number}] = slot;
  blocks_.splice(blocks_.begin(), blocks_, slot);
  return &*slot;
}

}  // namespace detail
}  // namespace vcdiff
