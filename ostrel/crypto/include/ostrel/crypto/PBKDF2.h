#pragma once
// PBKDF2 (RFC 8018) with HMAC-SHA-1, HMAC-SHA-256 and HMAC-SHA-512. The HMAC key is absorbed
// once into saved inner and outer hash states, so every further iteration costs two runs of
// the hash's compression function, with no allocation. They cannot fail. Pure functions: any
// thread may call them.

#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

// Writes outputLength derived bytes. The salt may be null when saltLength is 0; an iteration
// count of 0 counts as 1.
void PBKDF2_HMAC_SHA1(const void* password, util::ui32 passwordLength, const void* salt,
                      util::ui32 saltLength, util::ui32 iterations, void* output,
                      util::ui32 outputLength);
void PBKDF2_HMAC_SHA256(const void* password, util::ui32 passwordLength, const void* salt,
                        util::ui32 saltLength, util::ui32 iterations, void* output,
                        util::ui32 outputLength);
void PBKDF2_HMAC_SHA512(const void* password, util::ui32 passwordLength, const void* salt,
                        util::ui32 saltLength, util::ui32 iterations, void* output,
                        util::ui32 outputLength);

}  // namespace crypto
}  // namespace ostrel
