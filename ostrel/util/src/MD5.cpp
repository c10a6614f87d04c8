/*
 * Computes MD5 digests of messages that arrive in pieces. Init loads the chain's start values,
 * each Update counts the bits and passes blocks to ProcessBlocks, and Final pads the message and
 * writes the chain out as the digest. The three share the member state (chain, partial block, fill
 * and bit count), so one object works on one message at a time, and Init has to run before each
 * message. StaticInit registers a factory for these objects under the name "MD5".
 */
#include "ostrel/util/MD5.h"

#include "HashBlocks.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

namespace {

using namespace hash_blocks;

constexpr std::size_t BLOCK_SIZE = 64;

// floor (abs (sin (i + 1)) * 2^32), RFC 1321.
constexpr ui32 K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr unsigned SHIFT[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Folds count blocks of 64 bytes into chain, in place; a count of zero leaves the chain as it is.
void ProcessBlocks(ui32* chain, const ui8* data, std::size_t count) {
  for (; count > 0; --count, data += BLOCK_SIZE) {
    ui32 m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLittle<ui32>(data + 4 * i);
    ui32 a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    // Fully unrolled, every branch below is decided at compile time.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      ui32 f;
      int g;
      if (i < 16) {
        // Takes the bit of c where b has a one and the bit of d where it has a zero, without
        // needing a NOT.
        f = d ^ (b & (c ^ d));
        g = i;
      } else if (i < 32) {
        f = c ^ (d & (b ^ c));
        // An odd factor modulo 16 visits each word of the block once per round: here i = 16, 17
        // give words 1, 6; in the next round i = 32, 33 give 5, 8.
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      // Sums wrap modulo 2^32, as the algorithm requires. The row of SHIFT is the round and the
      // column repeats every four steps: i = 17 rotates by SHIFT[1][1] = 9.
      const ui32 next = b + RotateLeft32(a + f + K[i] + m[g], SHIFT[i / 16][i % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    // Adding to the old chain, not replacing it, makes each block's result depend on the blocks
    // before it.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
  }
}

}  // namespace

std::string MD5::GetName(std::size_t) const { return "MD5"; }

void MD5::GetDigestSizes(std::vector<std::size_t>& digestSizes) const {
  digestSizes.push_back(DIGEST_SIZE);
}

void MD5::Init(std::size_t digestSize) {
  // Cleared before the size check, so a refused size does not leave the previous message's state
  // behind.
  state = State();
  if (digestSize != DIGEST_SIZE) OSTREL_UTIL_THROW_ERROR_CODE(87);
  state.digestSize = digestSize;
  state.chain[0] = 0x67452301;
  state.chain[1] = 0xefcdab89;
  state.chain[2] = 0x98badcfe;
  state.chain[3] = 0x10325476;
}

void MD5::Update(const void* buffer, std::size_t length) {
  // Empty input returns before the state is checked, so it neither throws nor changes anything.
  if (buffer == nullptr || length == 0) return;
  if (state.digestSize != DIGEST_SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  // Widened before the shift, so a 32-bit size_t cannot lose its top bits.
  state.bitCount += static_cast<ui64>(length) << 3;
  Absorb(
      state.block, BLOCK_SIZE, state.blockFill, static_cast<const ui8*>(buffer), length,
      [this](const ui8* blocks, std::size_t count) { ProcessBlocks(state.chain, blocks, count); });
}

void MD5::Final(Digest& digest) {
  if (state.digestSize != DIGEST_SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  // The length field holds the message's bits without the padding: "abc" stores 24, as the bytes
  // 18 00 00 00 00 00 00 00.
  ui8 length[8];
  StoreLittle(length, state.bitCount);
  PadWithLength(
      state.block, BLOCK_SIZE, state.blockFill, length, sizeof length,
      [this](const ui8* blocks, std::size_t count) { ProcessBlocks(state.chain, blocks, count); });
  digest.resize(DIGEST_SIZE);
  for (int i = 0; i < 4; ++i) StoreLittle(&digest[4 * i], state.chain[i]);
  // Drops what is left of the message; the next one starts with Init.
  state = State();
}

// The lock and the flag are static, so repeated calls share them; the factory makes a new object
// per call, each with its own state.
void MD5::StaticInit() {
  static SpinLock lock;
  static std::atomic<bool> done{false};
  RegisterOnce(lock, done, "MD5", [] { return Hash::SharedPtr(new MD5); });
}

}  // namespace util
}  // namespace ostrel
