#pragma once
// One-time passwords: the HOTP construction (RFC 4226) over any digest long enough for its
// dynamic truncation. Pure functions: any thread may call them.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

// The passwordLength decimal digits (leading zeros kept; 0 gives "0") of HMAC (md, key,
// buffer) truncated dynamically. A null key or buffer, a length of 0, a passwordLength above 8,
// a null digest or one shorter than the 19 bytes the truncation reads throws Exception 87; an
// HMAC failure throws the OpenSSL error.
std::string OTP(const void* key, std::size_t keyLength, const void* buffer,
                std::size_t bufferLength, std::size_t passwordLength, const EVP_MD* md);
// The same over counter written as 8 bytes, most significant first.
std::string OTP(const void* key, std::size_t keyLength, util::ui64 counter,
                std::size_t passwordLength, const EVP_MD* md);

}  // namespace crypto
}  // namespace ostrel
