/*
 * Signs a whole buffer in one call and checks a signature against it, built on the Init, Update
 * and Final steps of the same object. Verification recomputes the MAC through the raw SignBuffer
 * and compares the two. A one-call method starts with Init, so it abandons a message that a caller
 * was still feeding through Update.
 */
#include "ostrel/crypto/MAC.h"

#include <openssl/crypto.h>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {

std::size_t MAC::SignBuffer(const void* buffer, std::size_t length, void* output) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && length != 0 && output != nullptr);
  Init();
  Update(buffer, length);
  return Final(output);
}

// GetMACLength sizes the buffer before signing, so it and Final must agree on the length; a
// difference throws instead of returning a padded signature.
util::Buffer MAC::SignBuffer(const void* buffer, std::size_t length) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && length != 0);
  const std::size_t expected = GetMACLength();
  util::Buffer signature(util::LittleEndian, expected);
  const std::size_t written = SignBuffer(buffer, length, signature.data);
  if (written != expected) {
    OSTREL_UTIL_THROW_MESSAGE("Incorrect signature length: %zu (expecting %zu).", written,
                              expected);
  }
  // The raw write into data does not move the write offset, so it is advanced by hand.
  signature.AdvanceWriteOffset(written);
  return signature;
}

// A signature of the wrong length gives false, while an empty or null one throws. The length test
// comes first so that the comparison stays within the caller's bytes: 16 bytes against a 32-byte
// MAC give false unread.
bool MAC::VerifyBufferSignature(const void* buffer, std::size_t length, const void* signature,
                                std::size_t signatureLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && length != 0 && signature != nullptr &&
                               signatureLength != 0);
  util::ui8 computed[MAX_MAC_LENGTH];
  const std::size_t computedLength = SignBuffer(buffer, length, computed);
  // The length is public; only the bytes are compared in constant time.
  const bool equal = signatureLength == computedLength &&
                     TimeInsensitiveCompare(computed, signature, computedLength);
  // Even after a mismatch these bytes are the valid MAC of the buffer, so they are wiped from the
  // stack. OPENSSL_cleanse is used because a compiler may drop a plain memset of a dying array.
  OPENSSL_cleanse(computed, sizeof computed);
  return equal;
}

}  // namespace crypto
}  // namespace ostrel
