#pragma once
// Building blocks shared by the digest implementations: byte-order loads and stores,
// rotations, block buffering and the Merkle-Damgard length padding. Internal to the library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostrel/util/Types.h"

namespace ostrel::util::hash_blocks {

inline ui32 RotateLeft32(ui32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline ui32 RotateRight32(ui32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline ui64 RotateLeft64(ui64 x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }
inline ui64 RotateRight64(ui64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }

template <typename T>
inline T LoadLittle(const ui8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
#endif
  return v;
}

template <typename T>
inline T LoadBig(const ui8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
#endif
  return v;
}

template <typename T>
inline void StoreLittle(ui8* p, T v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
inline void StoreBig(ui8* p, T v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
  if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

// Adds `length` bytes to a block buffer holding `fill` bytes. Whole blocks go to
// `process(blocks, count)`: the buffer once it becomes full, then full blocks straight from
// the input (no copy); the remainder stays in the buffer for the next call.
template <typename Process>
inline void Absorb(ui8* block, std::size_t blockSize, std::size_t& fill, const ui8* data,
                   std::size_t length, Process&& process) {
  if (fill > 0) {
    const std::size_t take = std::min(blockSize - fill, length);
    std::memcpy(block + fill, data, take);
    fill += take;
    data += take;
    length -= take;
    if (fill < blockSize) return;
    process(block, std::size_t{1});
    fill = 0;
  }
  const std::size_t blocks = length / blockSize;
  if (blocks > 0) {
    process(data, blocks);
    data += blocks * blockSize;
    length -= blocks * blockSize;
  }
  std::memcpy(block, data, length);
  fill = length;
}

// The MD5 / SHA-1 / SHA-2 ending: 0x80, zeros, then the message length field at the end of
// the last block; an extra block when the length field no longer fits after the 0x80 byte.
template <typename Process>
inline void PadWithLength(ui8* block, std::size_t blockSize, std::size_t fill,
                          const ui8* lengthField, std::size_t lengthSize, Process&& process) {
  block[fill++] = 0x80;
  if (fill > blockSize - lengthSize) {
    std::memset(block + fill, 0, blockSize - fill);
    process(block, std::size_t{1});
    fill = 0;
  }
  std::memset(block + fill, 0, blockSize - lengthSize - fill);
  std::memcpy(block + blockSize - lengthSize, lengthField, lengthSize);
  process(block, std::size_t{1});
}

}  // namespace ostrel::util::hash_blocks
