/*
 * Holds blocks in two lists and moves them by splicing, never erasing a node, so the iterators in
 * index_ and recent_ and each block's memory stay valid for the cache's life. A stored block
 * enters at the front of probation_, find() moves it to kept_, and the overflow of kept_ returns
 * to probation_, whose back room() reuses. Free blocks must therefore stay at that back.
 */
#include "block_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "pages.h"

namespace vcdiff {
namespace detail {
namespace {

// Blocks on probation: with 16 KiB blocks, 1 MiB, which the processor's caches mostly hold.
constexpr std::uint32_t kProbation = 64;
// Memory is taken in slabs of up to this many bytes (at least one block): one huge page.
constexpr std::size_t kSlabBytes = 2 << 20;

std::size_t recent_size(std::uint32_t capacity) {
  // A power of two, because _recent() masks with the size minus one. A capacity of 512 gives 1024
  // entries; growth stops at 65536.
  std::size_t size = 16;
  while (size < 2 * std::size_t(capacity) && size < (std::size_t(1) << 16)) size *= 2;
  return size;
}

}  // namespace

// Capacity 512 splits into 64 blocks on probation and 448 kept; capacity 1 gives 1 and 0.
block_cache::block_cache(std::uint32_t block_size, std::uint32_t capacity)
    : block_size_(block_size),
      capacity_(std::max<std::uint32_t>(capacity, 1)),
      probation_capacity_(std::max<std::uint32_t>(std::min(kProbation, capacity_ / 2), 1)),
      nowhere_(1) {
  recent_.assign(recent_size(capacity_), nowhere_.begin());
}

block_cache::slots::iterator& block_cache::_recent(const name& key) {
  // The shift drops the bit that tells source from target, so equal numbers of both share an
  // entry; _lookup() compares the full name.
  return recent_[(name_hash()(key) >> 40) & (recent_.size() - 1)];
}

block_cache::slots::iterator block_cache::_lookup(const name& key) {
  slots::iterator& guess = _recent(key);
  if (guess->held && guess->from_target == key.from_target && guess->number == key.number) return guess;
  const auto found = index_.find(key);
  // Callers test `held` instead of comparing with an end iterator.
  if (found == index_.end()) return nowhere_.begin();
  guess = found->second;
  return guess;
}

const block_cache::block* block_cache::find(bool from_target, std::uint64_t number) {
  const slots::iterator slot = _lookup(name{from_target, number});
  if (!slot->held) return nullptr;
  if (slot->kept) {
    slot->asked_again = true;
    return &*slot;
  }
  kept_.splice(kept_.begin(), probation_, slot);
  slot->kept = true;
  slot->asked_again = false;
  // Terminates because each pass clears a flag or shrinks kept_. The block just promoted may
  // itself go back, as it does at capacity 1, but it stays held and the result remains valid.
  while (kept_.size() > capacity_ - probation_capacity_) {
    const slots::iterator oldest = std::prev(kept_.end());
    if (oldest->asked_again) {
      oldest->asked_again = false;
      kept_.splice(kept_.begin(), kept_, oldest);
    } else {
      // Back on probation, to leave if nobody asks for it again.
      oldest->kept = false;
      probation_.splice(probation_.begin(), kept_, oldest);
    }
  }
  return &*slot;
}

void block_cache::forget(bool from_target, std::uint64_t number) {
  const name key{from_target, number};
  const slots::iterator slot = _lookup(key);
  if (!slot->held) return;
  index_.erase(key);
  // To the back, where room() takes it first.
  probation_.splice(probation_.end(), slot->kept ? kept_ : probation_, slot);
  slot->held = false;
  slot->kept = false;
}

std::uint8_t* block_cache::room() {
  if (probation_.empty() || probation_.back().held) {
    if (probation_.size() < probation_capacity_ && probation_.size() + kept_.size() < capacity_) {
      probation_.emplace_back();
    } else {
      // Not empty here: kept_ leaves at least probation_capacity_ blocks of the capacity free, so
      // an empty probation_ grows instead.
      block& oldest = probation_.back();
      index_.erase(name{oldest.from_target, oldest.number});
      oldest.held = false;
    }
  }
  block& free = probation_.back();
  if (free.bytes == nullptr) free.bytes = _memory();
  return free.bytes;
}

// A block's worth of the slabs; called once for each of at most capacity_ blocks.
std::uint8_t* block_cache::_memory() {
  if (slab_left_ == 0) {
    // Blocks of 16 KiB come 128 to a slab; the last slab is cut to what capacity_ still allows.
    slab_size_ = std::min<std::size_t>(std::max<std::size_t>(kSlabBytes / block_size_, 1), capacity_ - given_);
    // Each of its blocks is written whole when it first holds one, and they go in turn.
    slabs_.push_back(take_pages(slab_size_ * block_size_, true));
    slab_left_ = slab_size_;
  }
  std::uint8_t* const bytes = slabs_.back().get() + (slab_size_ - slab_left_) * block_size_;
  --slab_left_;
  ++given_;
  return bytes;
}

const block_cache::block* block_cache::store(bool from_target, std::uint64_t number, const std::uint8_t* data,
                                             std::size_t size, std::uint64_t stamp) {
  const name key{from_target, number};
  // Comes first so that no name has two blocks. The block freed here may displace the one whose
  // buffer the caller filled; the pointers then differ and the bytes are copied.
  forget(from_target, number);
  std::uint8_t* const bytes = room();
  const std::size_t kept_size = std::min<std::size_t>(size, block_size_);
  if (data != bytes && kept_size != 0) std::memcpy(bytes, data, kept_size);
  // room() leaves its block last.
  const slots::iterator slot = std::prev(probation_.end());
  slot->held = true;
  slot->kept = false;
  slot->asked_again = false;
  slot->from_target = from_target;
  slot->number = number;
  slot->size = kept_size;
  slot->stamp = stamp;
  probation_.splice(probation_.begin(), probation_, slot);
  index_[key] = slot;
  _recent(key) = slot;
  return &*slot;
}

}  // namespace detail
}  // namespace vcdiff
