#pragma once
// SHA-2 (FIPS 180-4): SHA-224, SHA-256, SHA-384 and SHA-512 for digest sizes 28, 32, 48 and
// 64, named "SHA2-<bits>". One thread at a time per object.

#include "ostrel/util/Hash.h"

namespace ostrel {
namespace util {

class SHA2 : public Hash {
 public:
  // The running state of one family: 32-bit words in 64-byte blocks (SHA-224 and SHA-256) or
  // 64-bit words in 128-byte blocks (SHA-384 and SHA-512).
  template <typename Word>
  struct Context {
    std::size_t digestSize = 0;
    Word state[8] = {};
    // The message length in bits, most significant half first: 64 bits, or 128 bits.
    ui64 bitCount[sizeof(Word) / 4] = {};
    ui8 block[16 * sizeof(Word)] = {};
    std::size_t blockFill = 0;
  };

  std::string GetName(std::size_t digestSize) const override;
  void GetDigestSizes(std::vector<std::size_t>& digestSizes) const override;
  // Accepts 28, 32, 48 and 64. The size is recorded before it is checked, so after a refused
  // size Update and Final throw Exception -1 "Unsupported digest size: %zu".
  void Init(std::size_t digestSize) override;
  void Update(const void* buffer, std::size_t length) override;
  void Final(Digest& digest) override;

  // Registers "SHA2" with the hash registry, once per process.
  static void StaticInit();

 private:
  // All zero until Init, and again after Final.
  struct State {
    std::size_t digestSize = 0;
    Context<ui32> context256;  // sizes 28 and 32
    Context<ui64> context512;  // sizes 48 and 64
  };
  State state;
};

}  // namespace util
}  // namespace ostrel
