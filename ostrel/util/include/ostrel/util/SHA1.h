#pragma once
// SHA-1 (FIPS 180-4): 20-byte digests, named "SHA1". One thread at a time per object.

#include "ostrel/util/Hash.h"

namespace ostrel {
namespace util {

class SHA1 : public Hash {
 public:
  static constexpr std::size_t DIGEST_SIZE = 20;

  std::string GetName(std::size_t digestSize) const override;
  void GetDigestSizes(std::vector<std::size_t>& digestSizes) const override;
  // Accepts only 20.
  void Init(std::size_t digestSize) override;
  void Update(const void* buffer, std::size_t length) override;
  void Final(Digest& digest) override;

  // Registers "SHA1" with the hash registry, once per process.
  static void StaticInit();

 private:
  // All zero until Init, and again after Final.
  struct State {
    std::size_t digestSize = 0;  // 20 once started
    ui32 chain[5] = {};
    ui64 bitCount = 0;  // message length in bits
    ui8 block[64] = {};
    std::size_t blockFill = 0;
  };
  State state;
};

}  // namespace util
}  // namespace ostrel
