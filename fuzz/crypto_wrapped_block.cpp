// The wrapped forms of ciphertext blocks from outside: the first byte picks the form (even:
// the length-prefixed block, odd: the framed block with its key identifier), the rest is read
// as that form and its block decrypted with AES-256-GCM under a fixed key. Every input must end
// in a plaintext or an Exception.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/crypto/Cipher.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/Exception.h"

namespace {

using namespace ostrel;

crypto::Cipher& TheCipher() {
  static crypto::Cipher::SharedPtr cipher = [] {
    std::uint8_t key[32];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
    crypto::SymmetricKey::SharedPtr symmetricKey(new crypto::SymmetricKey(
        key, sizeof key, crypto::ID::FromHexString(std::string(64, '0')), "", ""));
    return crypto::Cipher::SharedPtr(
        new crypto::Cipher(symmetricKey, EVP_aes_256_gcm(), nullptr));
  }();
  return *cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool framed = (data[0] & 1) != 0;
  try {
    util::TenantReadBuffer view(util::BigEndian, data + 1, size - 1);
    if (framed) {
      crypto::ID id = crypto::ID::Empty;
      view >> id;
    }
    util::ui32 blockLength = 0;
    view >> blockLength;
    // The stated length is checked against what is there before a byte of it is read.
    if (blockLength == 0 || blockLength > view.GetUnreadCount()) return 0;
    std::vector<std::uint8_t> plaintext(blockLength);
    TheCipher().Decrypt(view.data + view.readOffset, blockLength, nullptr, 0, plaintext.data());
  } catch (const util::Exception&) {
  }
  return 0;
}
