#include "ostrel/util/SHA3.h"

#include "HashBlocks.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

namespace {

using namespace hash_blocks;

constexpr ui64 ROUND_CONSTANTS[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// The rho rotations and the pi lane order, walked as one cycle starting at lane 1.
constexpr unsigned RHO[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                              27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int PI[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                        15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Keccak-f[1600], FIPS 202 section 3. The loops have constant bounds and are unrolled so
// that every lane index is known at compile time and the lanes stay in registers.
void Permute(ui64* lanes) {
  for (int round = 0; round < 24; ++round) {
    ui64 column[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      column[x] = lanes[x] ^ lanes[x + 5] ^ lanes[x + 10] ^ lanes[x + 15] ^ lanes[x + 20];
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const ui64 t = column[(x + 4) % 5] ^ RotateLeft64(column[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) lanes[y + x] ^= t;
    }
    ui64 carried = lanes[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const ui64 next = lanes[PI[i]];
      lanes[PI[i]] = RotateLeft64(carried, RHO[i]);
      carried = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      ui64 row[5];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) row[x] = lanes[y + x];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) lanes[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    lanes[0] ^= ROUND_CONSTANTS[round];
  }
}

void AbsorbBlocks(ui64* lanes, std::size_t rate, const ui8* data, std::size_t count) {
  for (; count > 0; --count, data += rate) {
    for (std::size_t i = 0; i < rate / 8; ++i) lanes[i] ^= LoadLittle<ui64>(data + 8 * i);
    Permute(lanes);
  }
}

bool IsSupported(std::size_t digestSize) {
  return digestSize == 28 || digestSize == 32 || digestSize == 48 || digestSize == 64;
}

}  // namespace

std::string SHA3::GetName(std::size_t digestSize) const {
  return FormatString("SHA3-%zu", digestSize * 8);
}

void SHA3::GetDigestSizes(std::vector<std::size_t>& digestSizes) const {
  digestSizes.insert(digestSizes.end(), {28, 32, 48, 64});
}

void SHA3::Init(std::size_t digestSize) {
  state = State();
  if (!IsSupported(digestSize)) OSTREL_UTIL_THROW_ERROR_CODE(87);
  state.digestSize = digestSize;
  state.rate = 200 - 2 * digestSize;
}

// Without a successful Init the rate is 0: refuse rather than loop on empty blocks.
void SHA3::Update(const void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return;
  if (!IsSupported(state.digestSize)) {
    OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  Absorb(state.block, state.rate, state.blockFill, static_cast<const ui8*>(buffer), length,
         [this](const ui8* blocks, std::size_t count) {
           AbsorbBlocks(state.lanes, state.rate, blocks, count);
         });
}

void SHA3::Final(Digest& digest) {
  if (!IsSupported(state.digestSize)) {
    OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  // The SHA-3 domain bits 01, the first pad bit, zeros, and the last pad bit in the block's
  // last byte (0x86 when the two meet in one byte).
  std::memset(state.block + state.blockFill, 0, state.rate - state.blockFill);
  state.block[state.blockFill] = 0x06;
  state.block[state.rate - 1] |= 0x80;
  AbsorbBlocks(state.lanes, state.rate, state.block, 1);
  ui8 squeezed[64];
  for (int i = 0; i < 8; ++i) StoreLittle(squeezed + 8 * i, state.lanes[i]);
  digest.assign(squeezed, squeezed + state.digestSize);
  state = State();
}

void SHA3::StaticInit() {
  static SpinLock lock;
  static std::atomic<bool> done{false};
  RegisterOnce(lock, done, "SHA3", [] { return Hash::SharedPtr(new SHA3); });
}

}  // namespace util
}  // namespace ostrel
