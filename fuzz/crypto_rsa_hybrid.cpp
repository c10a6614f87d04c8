// Hybrid RSA messages from outside, decrypted with a fixed 1024-bit key: the first byte picks
// the padding (1 to 4), the rest is the message. Every input must end in a plaintext or the one
// decryption error (or Exception 87 for the paddings OpenSSL lacks).

#include <cstddef>
#include <cstdint>

#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSA.h"
#include "ostrel/util/Exception.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::AsymmetricKey::SharedPtr key =
      crypto::RSA::CreateKey(1024, crypto::BIGNUMFromUi32(65537), crypto::ID(), "", "");
  if (size < 2) return 0;
  try {
    crypto::RSADecrypt(data + 1, size - 1, key, 1 + data[0] % 4, false, util::BigEndian);
  } catch (const util::Exception&) {
  }
  return 0;
}
