// Ciphertext blocks from outside: the first byte picks one of the library's ciphers (with a
// fixed key, so seeds can hold real blocks), the rest is the block, decrypted with and without
// associated data. Every input must end in a plaintext or an Exception.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/crypto/Cipher.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Exception.h"

namespace {

using namespace ostrel;

struct Setup {
  const EVP_CIPHER* cipher;
  const EVP_MD* md;
};

// Key bytes 0, 1, 2, ... cut to each cipher's length.
crypto::Cipher::SharedPtr MakeCipher(const Setup& setup) {
  std::uint8_t key[32];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
  crypto::SymmetricKey::SharedPtr symmetricKey(new crypto::SymmetricKey(
      key, static_cast<std::size_t>(EVP_CIPHER_get_key_length(setup.cipher)), crypto::ID(), "",
      ""));
  return crypto::Cipher::SharedPtr(new crypto::Cipher(symmetricKey, setup.cipher, setup.md));
}

std::vector<crypto::Cipher::SharedPtr>& Ciphers() {
  static std::vector<crypto::Cipher::SharedPtr> ciphers = [] {
    const Setup setups[] = {
        {EVP_aes_256_gcm(), nullptr},      {EVP_aes_192_gcm(), nullptr},
        {EVP_aes_128_gcm(), nullptr},      {EVP_aes_256_cbc(), EVP_sha512()},
        {EVP_aes_192_cbc(), EVP_sha384()}, {EVP_aes_128_cbc(), EVP_sha256()},
    };
    std::vector<crypto::Cipher::SharedPtr> made;
    for (const Setup& setup : setups) made.push_back(MakeCipher(setup));
    return made;
  }();
  return ciphers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  crypto::Cipher& cipher = *Ciphers()[data[0] % Ciphers().size()];
  const bool aead = data[0] < 3;
  std::vector<std::uint8_t> plaintext(size - 1);
  try {
    cipher.Decrypt(data + 1, size - 1, nullptr, 0, plaintext.data());
  } catch (const util::Exception&) {
  }
  if (aead) {
    try {
      cipher.Decrypt(data + 1, size - 1, "associated", 10, plaintext.data());
    } catch (const util::Exception&) {
    }
  }
  return 0;
}
