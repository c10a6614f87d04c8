/*
 * Turns the calling thread's OpenSSL error queue into one util::Exception: the oldest entry gives
 * the code and text, and the later ones are appended as locations.
 */
#include "ostrel/crypto/OpenSSLException.h"

#include <openssl/err.h>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {

util::Exception CreateOpenSSLException(const char* file, const char* function, int line,
                                       const char* buildTime, const char* message) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(file != nullptr && function != nullptr && buildTime != nullptr &&
                               message != nullptr);
  // ERR_get_error removes the entry it returns, so the loop below starts at the second oldest.
  const unsigned long code = ERR_get_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  // OpenSSL 3 codes fit in 32 bits; the decimal form is their signed reading.
  const util::ui32 code32 = static_cast<util::ui32>(code);
  // The code appears in both forms: 0x80000002 prints as 0x80000002:-2147483646.
  util::Exception exception(
      file, function, static_cast<util::ui32>(line), buildTime,
      static_cast<OSTREL_UTIL_ERROR_CODE>(code32),
      util::FormatString("[0x%x:%d - %s]%s", code32, static_cast<int>(code32), text, message));
  const char* errorFile = nullptr;
  int errorLine = 0;
  // Emptying the queue keeps old entries out of a later, unrelated failure.
  while (ERR_get_error_all(&errorFile, &errorLine, nullptr, nullptr, nullptr) != 0) {
    exception.AppendLocation(errorFile != nullptr ? errorFile : "", "",
                             static_cast<util::ui32>(errorLine), "");
  }
  return exception;
}

}  // namespace crypto
}  // namespace ostrel
