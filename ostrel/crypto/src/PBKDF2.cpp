#include "ostrel/crypto/PBKDF2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "LaterIterations.h"

// The derivation needs the hashes' compression functions on saved states, which only
// OpenSSL's low-level SHA interface offers (the EVP interface has no equivalent); they are
// still part of OpenSSL 3 and run its processor-specific code.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel {
namespace crypto {
namespace {

using util::ui32;
using util::ui64;
using util::ui8;

template <typename Word>
void StoreBig(ui8* out, Word word) {
  for (std::size_t i = sizeof(Word); i-- > 0; word >>= 8) out[i] = static_cast<ui8>(word);
}

struct SHA1Hash {
  using Context = SHA_CTX;
  static constexpr std::size_t BLOCK_SIZE = 64;
  static constexpr std::size_t DIGEST_SIZE = 20;
  static void Init(Context& c) { SHA1_Init(&c); }
  static void Update(Context& c, const void* data, std::size_t length) {
    SHA1_Update(&c, data, length);
  }
  static void Final(Context& c, ui8* digest) { SHA1_Final(digest, &c); }
  static void Transform(Context& c, const ui8* block) { SHA1_Transform(&c, block); }
  static void State(const Context& c, ui8* digest) {
    const ui32 words[] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    for (std::size_t i = 0; i < 5; ++i) StoreBig(digest + 4 * i, words[i]);
  }
};

struct SHA256Hash {
  using Context = SHA256_CTX;
  static constexpr std::size_t BLOCK_SIZE = 64;
  static constexpr std::size_t DIGEST_SIZE = 32;
  static void Init(Context& c) { SHA256_Init(&c); }
  static void Update(Context& c, const void* data, std::size_t length) {
    SHA256_Update(&c, data, length);
  }
  static void Final(Context& c, ui8* digest) { SHA256_Final(digest, &c); }
  static void Transform(Context& c, const ui8* block) { SHA256_Transform(&c, block); }
  static void State(const Context& c, ui8* digest) {
    for (std::size_t i = 0; i < 8; ++i) StoreBig(digest + 4 * i, static_cast<ui32>(c.h[i]));
  }
};

struct SHA512Hash {
  using Context = SHA512_CTX;
  static constexpr std::size_t BLOCK_SIZE = 128;
  static constexpr std::size_t DIGEST_SIZE = 64;
  static void Init(Context& c) { SHA512_Init(&c); }
  static void Update(Context& c, const void* data, std::size_t length) {
    SHA512_Update(&c, data, length);
  }
  static void Final(Context& c, ui8* digest) { SHA512_Final(digest, &c); }
  static void Transform(Context& c, const ui8* block) { SHA512_Transform(&c, block); }
  static void State(const Context& c, ui8* digest) {
    for (std::size_t i = 0; i < 8; ++i) StoreBig(digest + 8 * i, static_cast<ui64>(c.h[i]));
  }
};

// Everything secret the derivation keeps, wiped in one go at the end.
template <typename Hash>
struct Material {
  typename Hash::Context inner;  // after absorbing key XOR 0x36
  typename Hash::Context outer;  // after absorbing key XOR 0x5C
  typename Hash::Context work;
  ui8 key[Hash::BLOCK_SIZE];
  // One-block messages of a digest: U(j-1) for the inner hash, the inner digest for the
  // outer one, each followed by its fixed padding.
  ui8 innerBlock[Hash::BLOCK_SIZE];
  ui8 outerBlock[Hash::BLOCK_SIZE];
  ui8 sum[Hash::DIGEST_SIZE];  // U1 XOR U2 XOR ...

  ~Material() { OPENSSL_cleanse(this, sizeof *this); }
};

// The padding of a one-block message that holds one digest after a key block: 0x80, zeros,
// then the total bit length (key block plus digest) big-endian in the block's last bytes.
template <typename Hash>
void PadDigestBlock(ui8* block) {
  std::memset(block, 0, Hash::BLOCK_SIZE);
  block[Hash::DIGEST_SIZE] = 0x80;
  StoreBig(block + Hash::BLOCK_SIZE - 8,
           static_cast<ui64>((Hash::BLOCK_SIZE + Hash::DIGEST_SIZE) * 8));
}

template <typename Hash>
void Derive(const void* password, ui32 passwordLength, const void* salt, ui32 saltLength,
            ui32 iterations, void* output, ui32 outputLength) {
  Material<Hash> m;
  std::memset(m.key, 0, sizeof m.key);
  if (passwordLength > Hash::BLOCK_SIZE) {
    Hash::Init(m.work);
    Hash::Update(m.work, password, passwordLength);
    Hash::Final(m.work, m.key);
  } else if (passwordLength != 0) {
    std::memcpy(m.key, password, passwordLength);
  }
  for (std::size_t i = 0; i < Hash::BLOCK_SIZE; ++i) m.innerBlock[i] = m.key[i] ^ 0x36;
  Hash::Init(m.inner);
  Hash::Update(m.inner, m.innerBlock, Hash::BLOCK_SIZE);
  for (std::size_t i = 0; i < Hash::BLOCK_SIZE; ++i) m.innerBlock[i] = m.key[i] ^ 0x5C;
  Hash::Init(m.outer);
  Hash::Update(m.outer, m.innerBlock, Hash::BLOCK_SIZE);
  PadDigestBlock<Hash>(m.innerBlock);
  PadDigestBlock<Hash>(m.outerBlock);

  ui8* out = static_cast<ui8*>(output);
  ui32 blockIndex = 1;
  for (ui32 done = 0; done < outputLength; ++blockIndex) {
    // U1 = HMAC (salt || blockIndex), through the ordinary hash interface.
    ui8 index[4];
    StoreBig(index, blockIndex);
    m.work = m.inner;
    if (saltLength != 0) Hash::Update(m.work, salt, saltLength);
    Hash::Update(m.work, index, sizeof index);
    Hash::Final(m.work, m.outerBlock);  // the digests fill the blocks' leading bytes only
    m.work = m.outer;
    Hash::Update(m.work, m.outerBlock, Hash::DIGEST_SIZE);
    Hash::Final(m.work, m.innerBlock);
    std::memcpy(m.sum, m.innerBlock, Hash::DIGEST_SIZE);
    // U(j) = HMAC (U(j-1)) for j = 2 .. iterations: one compression from each saved state.
    ForEachLaterIteration(iterations, [&m] {
      m.work = m.inner;
      Hash::Transform(m.work, m.innerBlock);
      Hash::State(m.work, m.outerBlock);
      m.work = m.outer;
      Hash::Transform(m.work, m.outerBlock);
      Hash::State(m.work, m.innerBlock);
      for (std::size_t i = 0; i < Hash::DIGEST_SIZE; ++i) m.sum[i] ^= m.innerBlock[i];
    });
    const std::size_t take = std::min<std::size_t>(Hash::DIGEST_SIZE, outputLength - done);
    std::memcpy(out + done, m.sum, take);
    done += static_cast<ui32>(take);
  }
}

}  // namespace

void PBKDF2_HMAC_SHA1(const void* password, ui32 passwordLength, const void* salt, ui32 saltLength,
                      ui32 iterations, void* output, ui32 outputLength) {
  Derive<SHA1Hash>(password, passwordLength, salt, saltLength, iterations, output, outputLength);
}

void PBKDF2_HMAC_SHA256(const void* password, ui32 passwordLength, const void* salt,
                        ui32 saltLength, ui32 iterations, void* output, ui32 outputLength) {
  Derive<SHA256Hash>(password, passwordLength, salt, saltLength, iterations, output, outputLength);
}

void PBKDF2_HMAC_SHA512(const void* password, ui32 passwordLength, const void* salt,
                        ui32 saltLength, ui32 iterations, void* output, ui32 outputLength) {
  Derive<SHA512Hash>(password, passwordLength, salt, saltLength, iterations, output, outputLength);
}

}  // namespace crypto
}  // namespace ostrel
