#pragma once
// MD5 (RFC 1321): 16-byte digests, named "MD5". For identifiers, not for security.
// One thread at a time per object.

#include "ostrel/util/Hash.h"

namespace ostrel {
namespace util {

class MD5 : public Hash {
 public:
  static constexpr std::size_t DIGEST_SIZE = 16;

  std::string GetName(std::size_t digestSize) const override;
  void GetDigestSizes(std::vector<std::size_t>& digestSizes) const override;
  // Accepts only 16.
  void Init(std::size_t digestSize) override;
  void Update(const void* buffer, std::size_t length) override;
  void Final(Digest& digest) override;

  // Registers "MD5" with the hash registry, once per process.
  static void StaticInit();

 private:
  // All zero until Init, and again after Final.
  struct State {
    std::size_t digestSize = 0;  // 16 once started
    ui32 chain[4] = {};
    ui64 bitCount = 0;  // message length in bits
    ui8 block[64] = {};
    std::size_t blockFill = 0;
  };
  State state;
};

}  // namespace util
}  // namespace ostrel
