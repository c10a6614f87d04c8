/*
 * Computes SHA-1 digests over input that may arrive in pieces. Init loads the starting chain,
 * Update counts the bits and passes whole blocks to ProcessBlocks, and Final adds the padding and
 * writes the chain out as the digest. Partial blocks wait in the state between calls. Final leaves
 * a fresh state behind, so each message has to begin with Init.
 */
#include "ostrel/util/SHA1.h"

#include "HashBlocks.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

namespace {

using namespace hash_blocks;

constexpr std::size_t BLOCK_SIZE = 64;

void ProcessBlocks(ui32* chain, const ui8* data, std::size_t count) {
  for (; count > 0; --count, data += BLOCK_SIZE) {
    // The message schedule is kept as a rolling window of its last 16 words.
    ui32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig<ui32>(data + 4 * i);
    ui32 a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
      if (i >= 16) {
        // Slot i & 15 still holds the word from 16 rounds back, so it is both an input and the
        // place for the result. For i = 16 the inputs are slots 13, 8, 2 and 0, and slot 0 is
        // overwritten.
        w[i & 15] =
            RotateLeft32(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
      }
      ui32 f, k;
      if (i < 20) {
        // Takes the bit of c where b is 1 and the bit of d where b is 0.
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      // Worked out before the shifts below, which overwrite the values it reads.
      const ui32 next = RotateLeft32(a, 5) + f + e + k + w[i & 15];
      e = d;
      d = c;
      c = RotateLeft32(b, 30);
      b = a;
      a = next;
    }
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
  }
}

}  // namespace

std::string SHA1::GetName(std::size_t) const { return "SHA1"; }

void SHA1::GetDigestSizes(std::vector<std::size_t>& digestSizes) const {
  digestSizes.push_back(DIGEST_SIZE);
}

void SHA1::Init(std::size_t digestSize) {
  // Cleared before the size check, so a refused size also drops any message in progress.
  state = State();
  if (digestSize != DIGEST_SIZE) OSTREL_UTIL_THROW_ERROR_CODE(87);
  state.digestSize = digestSize;
  state.chain[0] = 0x67452301;
  state.chain[1] = 0xefcdab89;
  state.chain[2] = 0x98badcfe;
  state.chain[3] = 0x10325476;
  state.chain[4] = 0xc3d2e1f0;
}

void SHA1::Update(const void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return;
  if (state.digestSize != DIGEST_SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  state.bitCount += static_cast<ui64>(length) << 3;
  Absorb(
      state.block, BLOCK_SIZE, state.blockFill, static_cast<const ui8*>(buffer), length,
      [this](const ui8* blocks, std::size_t count) { ProcessBlocks(state.chain, blocks, count); });
}

void SHA1::Final(Digest& digest) {
  if (state.digestSize != DIGEST_SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  ui8 length[8];
  // The bit count covers the message alone, as padding does not go through Update.
  StoreBig(length, state.bitCount);
  PadWithLength(
      state.block, BLOCK_SIZE, state.blockFill, length, sizeof length,
      [this](const ui8* blocks, std::size_t count) { ProcessBlocks(state.chain, blocks, count); });
  digest.resize(DIGEST_SIZE);
  for (int i = 0; i < 5; ++i) StoreBig(&digest[4 * i], state.chain[i]);
  state = State();
}

void SHA1::StaticInit() {
  static SpinLock lock;
  static std::atomic<bool> done{false};
  RegisterOnce(lock, done, "SHA1", [] { return Hash::SharedPtr(new SHA1); });
}

}  // namespace util
}  // namespace ostrel
