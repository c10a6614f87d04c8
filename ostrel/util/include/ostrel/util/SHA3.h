#pragma once
// SHA-3 (FIPS 202): SHA3-224, SHA3-256, SHA3-384 and SHA3-512 for digest sizes 28, 32, 48
// and 64, named "SHA3-<bits>". One thread at a time per object.

#include "ostrel/util/Hash.h"

namespace ostrel {
namespace util {

class SHA3 : public Hash {
 public:
  std::string GetName(std::size_t digestSize) const override;
  void GetDigestSizes(std::vector<std::size_t>& digestSizes) const override;
  // Accepts 28, 32, 48 and 64.
  void Init(std::size_t digestSize) override;
  void Update(const void* buffer, std::size_t length) override;
  void Final(Digest& digest) override;

  // Registers "SHA3" with the hash registry, once per process.
  static void StaticInit();

 private:
  // All zero until Init, and again after Final.
  struct State {
    std::size_t digestSize = 0;
    std::size_t rate = 0;  // block size in bytes: 200 - 2 x digest size
    ui64 lanes[25] = {};   // the 1600-bit Keccak state
    ui8 block[144] = {};   // room for the largest rate
    std::size_t blockFill = 0;
  };
  State state;
};

}  // namespace util
}  // namespace ostrel
