#include "block_cache.h"

#include <algorithm>
#include <cstring>

namespace vcdiff {
namespace detail {
namespace {

// Blocks on probation: with 16 KiB blocks, 512 KiB, which the processor's caches hold.
constexpr std::uint32_t kProbation = 32;

}  // namespace

block_cache::block_cache(std::uint32_t block_size, std::uint32_t capacity)
    : block_size_(block_size),
      capacity_(std::max<std::uint32_t>(capacity, 1)),
      probation_capacity_(std::max<std::uint32_t>(std::min(kProbation, capacity_ / 2), 1)) {}

const block_cache::block* block_cache::find(bool from_target, std::uint64_t number) {
  const auto found = index_.find(name{from_target, number});
  if (found == index_.end()) return nullptr;
  const slots::iterator slot = found->second;
  kept_.splice(kept_.begin(), slot->kept ? kept_ : probation_, slot);
  slot->kept = true;
  if (kept_.size() > capacity_ - probation_capacity_) {
    // The least recently used kept block goes back on probation, to leave if nobody asks again.
    const slots::iterator oldest = std::prev(kept_.end());
    oldest->kept = false;
    probation_.splice(probation_.begin(), kept_, oldest);
  }
  return &*slot;
}

void block_cache::forget(bool from_target, std::uint64_t number) {
  const auto found = index_.find(name{from_target, number});
  if (found == index_.end()) return;
  const slots::iterator slot = found->second;
  index_.erase(found);
  probation_.splice(probation_.end(), slot->kept ? kept_ : probation_, slot);
  slot->held = false;
  slot->kept = false;
}

std::uint8_t* block_cache::room() {
  if (probation_.empty() || probation_.back().held) {
    if (probation_.size() < probation_capacity_ && probation_.size() + kept_.size() < capacity_) {
      probation_.emplace_back();
    } else {
      block& oldest = probation_.back();
      index_.erase(name{oldest.from_target, oldest.number});
      oldest.held = false;
    }
  }
  block& free = probation_.back();
  if (!free.bytes) free.bytes.reset(new std::uint8_t[block_size_]);
  return free.bytes.get();
}

const block_cache::block* block_cache::store(bool from_target, std::uint64_t number, const std::uint8_t* data,
                                             std::size_t size, std::uint64_t stamp) {
  forget(from_target, number);
  std::uint8_t* const bytes = room();
  const std::size_t kept_size = std::min<std::size_t>(size, block_size_);
  if (data != bytes && kept_size != 0) std::memcpy(bytes, data, kept_size);
  const slots::iterator slot = std::prev(probation_.end());
  slot->held = true;
  slot->from_target = from_target;
  slot->number = number;
  slot->size = kept_size;
  slot->stamp = stamp;
  index_[name{from_target, number}] = slot;
  probation_.splice(probation_.begin(), probation_, slot);
  return &*slot;
}

}  // namespace detail
}  // namespace vcdiff
