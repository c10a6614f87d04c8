/*
 * Computes the four SHA-2 digests from one set of templates over the word type. Sizes 28 and 32
 * run on 32-bit words in context256, sizes 48 and 64 on 64-bit words in context512. Init picks the
 * starting chain, Update and Final choose the context from state.digestSize, and the templates
 * buffer, compress, pad and truncate. Final leaves a fresh state behind, so each message has to
 * begin with Init.
 */
#include "ostrel/util/SHA2.h"

#include "HashBlocks.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace util {

namespace {

using namespace hash_blocks;

// One constant for each of the 64 rounds. Each entry equals the upper 32 bits of the K512 entry at
// the same index, which gives a quick check on both tables.
constexpr ui32 K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr ui64 K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// These words are the lower halves of the IV384 words, while those of IV256 are the upper halves
// of IV512. A starting chain of its own keeps the 28-byte digest from being just a prefix of the
// 32-byte one.
constexpr ui32 IV224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                           0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr ui32 IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr ui64 IV384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                           0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                           0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr ui64 IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                           0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                           0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// What sets the two families apart: word size, round constants and the rotation amounts.
template <typename Word>
struct Family;

// Sigma0 and Sigma1 mix the working variables a and e in each round; sigma0 and sigma1 extend the
// message schedule. The last term of the lowercase pair is a plain shift, not a rotation, so its
// top bits fill with zeros.
template <>
struct Family<ui32> {
  static constexpr int ROUNDS = 64;
  static constexpr const ui32* K = K256;
  static ui32 Sigma0(ui32 x) {
    return RotateRight32(x, 2) ^ RotateRight32(x, 13) ^ RotateRight32(x, 22);
  }
  static ui32 Sigma1(ui32 x) {
    return RotateRight32(x, 6) ^ RotateRight32(x, 11) ^ RotateRight32(x, 25);
  }
  static ui32 sigma0(ui32 x) { return RotateRight32(x, 7) ^ RotateRight32(x, 18) ^ (x >> 3); }
  static ui32 sigma1(ui32 x) { return RotateRight32(x, 17) ^ RotateRight32(x, 19) ^ (x >> 10); }
};

// The round count has to equal the length of K512, since ProcessBlocks reads K[i] for every round.
template <>
struct Family<ui64> {
  static constexpr int ROUNDS = 80;
  static constexpr const ui64* K = K512;
  static ui64 Sigma0(ui64 x) {
    return RotateRight64(x, 28) ^ RotateRight64(x, 34) ^ RotateRight64(x, 39);
  }
  static ui64 Sigma1(ui64 x) {
    return RotateRight64(x, 14) ^ RotateRight64(x, 18) ^ RotateRight64(x, 41);
  }
  static ui64 sigma0(ui64 x) { return RotateRight64(x, 1) ^ RotateRight64(x, 8) ^ (x >> 7); }
  static ui64 sigma1(ui64 x) { return RotateRight64(x, 19) ^ RotateRight64(x, 61) ^ (x >> 6); }
};

// Runs the compression over count consecutive blocks and updates the eight chain words in place.
// The data must hold count whole blocks; a count of 0 leaves the chain alone.
template <typename Word>
void ProcessBlocks(Word* chain, const ui8* data, std::size_t count) {
  using F = Family<Word>;
  // Sixteen words make a block: 64 bytes for ui32 and 128 for ui64.
  constexpr std::size_t blockSize = 16 * sizeof(Word);
  for (; count > 0; --count, data += blockSize) {
    // The message schedule is kept as a rolling window of its last 16 words.
    Word w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig<Word>(data + sizeof(Word) * i);
    Word a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    Word e = chain[4], f = chain[5], g = chain[6], h = chain[7];
#pragma GCC unroll 80
    for (int i = 0; i < F::ROUNDS; ++i) {
      if (i >= 16) {
        // The += works because slot i & 15 still holds the word from 16 rounds back, which is the
        // fourth term of the sum. For i = 16 slots 14, 9 and 1 are added to slot 0.
        w[i & 15] += F::sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + F::sigma0(w[(i - 15) & 15]);
      }
      // The bracketed term takes the bit of f where e is 1 and the bit of g where e is 0.
      const Word t1 = h + F::Sigma1(e) + (g ^ (e & (f ^ g))) + F::K[i] + w[i & 15];
      // The second term is the bitwise majority of a, b and c.
      const Word t2 = F::Sigma0(a) + ((a & b) | (c & (a | b)));
      // The order matters: each variable is copied onward before it is overwritten, and e needs
      // the old d.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the result to the old chain, rather than replacing it, makes each block depend on
    // those before it and keeps the step from being run backwards.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
    chain[5] += f;
    chain[6] += g;
    chain[7] += h;
  }
}

// Expects a context that Init has just cleared, since it sets the size and chain but neither the
// bit count nor the block fill. The iv must have eight words.
template <typename Word>
void Start(SHA2::Context<Word>& context, std::size_t digestSize, const Word* iv) {
  context.digestSize = digestSize;
  std::copy(iv, iv + 8, context.state);
}

template <typename Word>
void Add(SHA2::Context<Word>& context, const ui8* data, std::size_t length) {
  // The length in bits, most significant word first; the 256-bit family keeps it modulo 2^64.
  constexpr std::size_t halves = sizeof context.bitCount / sizeof context.bitCount[0];
  ui64& low = context.bitCount[halves - 1];
  const ui64 bits = static_cast<ui64>(length) << 3;
  low += bits;
  // The shift by 61 recovers the bits that length << 3 pushed out, and low < bits detects a
  // wrapped addition. With low at 2^64 - 8, one more byte adds 8 and leaves 0, which is below 8,
  // so 1 is carried.
  if constexpr (halves == 2)
    context.bitCount[0] += (static_cast<ui64>(length) >> 61) + (low < bits);
  Absorb(context.block, sizeof context.block, context.blockFill, data, length,
         [&context](const ui8* blocks, std::size_t count) {
           ProcessBlocks(context.state, blocks, count);
         });
}

// Pads the last block, compresses it and cuts the chain to the digest size. The context is left
// used up; SHA2::Final resets it.
template <typename Word>
void Finish(SHA2::Context<Word>& context, Hash::Digest& digest) {
  ui8 length[sizeof context.bitCount];
  // The words are stored in order, high word first and each big-endian, so together they read as
  // one big-endian number.
  for (std::size_t i = 0; i < sizeof context.bitCount / sizeof(ui64); ++i) {
    StoreBig(length + 8 * i, context.bitCount[i]);
  }
  PadWithLength(context.block, sizeof context.block, context.blockFill, length, sizeof length,
                [&context](const ui8* blocks, std::size_t count) {
                  ProcessBlocks(context.state, blocks, count);
                });
  // All eight words are written out first and then cut: a 28-byte digest keeps the first 28 of 32
  // bytes, a 48-byte one the first 48 of 64.
  ui8 full[8 * sizeof(Word)];
  for (int i = 0; i < 8; ++i) StoreBig(full + sizeof(Word) * i, context.state[i]);
  digest.assign(full, full + context.digestSize);
}

}  // namespace

// The name gives the size in bits, so 28 bytes becomes "SHA2-224".
std::string SHA2::GetName(std::size_t digestSize) const {
  return FormatString("SHA2-%zu", digestSize * 8);
}

void SHA2::GetDigestSizes(std::vector<std::size_t>& digestSizes) const {
  digestSizes.insert(digestSizes.end(), {28, 32, 48, 64});
}

void SHA2::Init(std::size_t digestSize) {
  // The size is recorded even when it is refused, so that Update and Final refuse to run.
  state = State();
  state.digestSize = digestSize;
  // Sizes that share a context differ in their starting chain and in where Finish cuts the result.
  // The grouping must be the same here, in Update and in Final.
  switch (digestSize) {
    case 28:
      Start(state.context256, digestSize, IV224);
      break;
    case 32:
      Start(state.context256, digestSize, IV256);
      break;
    case 48:
      Start(state.context512, digestSize, IV384);
      break;
    case 64:
      Start(state.context512, digestSize, IV512);
      break;
    default:
      OSTREL_UTIL_THROW_ERROR_CODE(87);
  }
}

// Null or empty input returns before the size is looked at, so it does not throw even when Init
// refused the size.
void SHA2::Update(const void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return;
  const ui8* data = static_cast<const ui8*>(buffer);
  switch (state.digestSize) {
    case 28:
    case 32:
      Add(state.context256, data, length);
      break;
    case 48:
    case 64:
      Add(state.context512, data, length);
      break;
    default:
      OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
}

void SHA2::Final(Digest& digest) {
  switch (state.digestSize) {
    case 28:
    case 32:
      Finish(state.context256, digest);
      break;
    case 48:
    case 64:
      Finish(state.context512, digest);
      break;
    default:
      OSTREL_UTIL_THROW_MESSAGE("Unsupported digest size: %zu", state.digestSize);
  }
  // Reached only after a digest was produced; an unsupported size throws above and leaves the
  // state as it was.
  state = State();
}

void SHA2::StaticInit() {
  static SpinLock lock;
  static std::atomic<bool> done{false};
  RegisterOnce(lock, done, "SHA2", [] { return Hash::SharedPtr(new SHA2); });
}

}  // namespace util
}  // namespace ostrel
