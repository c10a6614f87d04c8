/*
 * Derives a short decimal one-time password from an HMAC. The counter overload turns its number
 * into 8 bytes and hands them to the buffer overload, which computes the HMAC, picks 31 bits from
 * it and keeps the last passwordLength digits.
 */
#include "ostrel/crypto/OTP.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {
namespace {

// Bounds the index into POWERS_OF_TEN, whose largest entry, 100000000, still fits in 32 bits.
constexpr std::size_t MAX_PASSWORD_LENGTH = 8;
// The truncation reads 4 bytes from an offset of up to 15.
constexpr std::size_t MIN_DIGEST_LENGTH = 15 + 4;
constexpr util::ui32 POWERS_OF_TEN[MAX_PASSWORD_LENGTH + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

}  // namespace

std::string OTP(const void* key, std::size_t keyLength, const void* buffer,
                std::size_t bufferLength, std::size_t passwordLength, const EVP_MD* md) {
  // The key length is limited to INT_MAX because HMAC takes it as an int. The digest minimum rules
  // out MD5, whose 16 bytes could be overrun by the truncation.
  OSTREL_CRYPTO_CHECK_ARGUMENT(key != nullptr && keyLength != 0 && keyLength <= INT_MAX &&
                               buffer != nullptr && bufferLength != 0 &&
                               passwordLength <= MAX_PASSWORD_LENGTH && md != nullptr &&
                               GetMDLength(md) >= MIN_DIGEST_LENGTH);
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int hLength = 0;
  if (::HMAC(md, key, static_cast<int>(keyLength), static_cast<const unsigned char*>(buffer),
             bufferLength, h, &hLength) == nullptr) {
    OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  }
  // The low 4 bits of the last byte choose where to read: a last byte of 0x5A gives offset 10, so
  // bytes 10 to 13 are used.
  const std::size_t offset = h[hLength - 1] & 0x0F;
  // Masking the top bit keeps the value below 2^31. The bytes 80 00 01 02 become 258.
  const util::ui32 value = (static_cast<util::ui32>(h[offset] & 0x7F) << 24) |
                           (static_cast<util::ui32>(h[offset + 1]) << 16) |
                           (static_cast<util::ui32>(h[offset + 2]) << 8) |
                           static_cast<util::ui32>(h[offset + 3]);
  std::string password = util::FormatString("%u", value % POWERS_OF_TEN[passwordLength]);
  // The remainder loses its leading zeros when printed, so they are put back: 258 with a length of
  // 6 becomes "000258".
  if (password.size() < passwordLength) password.insert(0, passwordLength - password.size(), '0');
  return password;
}

std::string OTP(const void* key, std::size_t keyLength, util::ui64 counter,
                std::size_t passwordLength, const EVP_MD* md) {
  util::ui8 bytes[8];
  // Stores the counter most significant byte first, whatever the machine's byte order: 258 gives
  // six zero bytes, then 1 and 2. Both sides must use this order to get equal passwords.
  for (int i = 7; i >= 0; --i, counter >>= 8) bytes[i] = static_cast<util::ui8>(counter);
  return OTP(key, keyLength, bytes, sizeof bytes, passwordLength, md);
}

}  // namespace crypto
}  // namespace ostrel
