#pragma once
// OpenSSL failures as foundation exceptions: CreateOpenSSLException drains the calling thread's
// OpenSSL error queue into one Exception. Any thread may call; each thread has its own queue.

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace crypto {

// An Exception whose code is the oldest queued OpenSSL error (0 when the queue is empty) and
// whose message is "[0x%x:%d - %s]%s": that code in hexadecimal and in decimal, OpenSSL's text
// for it, then message. The caller's site is the first location; every further queued error
// adds one with OpenSSL's source file and line. The queue is empty afterwards. A null argument
// throws Exception 87 instead.
util::Exception CreateOpenSSLException(const char* file, const char* function, int line,
                                       const char* buildTime, const char* message);

}  // namespace crypto
}  // namespace ostrel

// Throws the OpenSSL error of the current site, with an empty message.
#define OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION()                                                    \
  throw ::ostrel::crypto::CreateOpenSSLException(__FILE__, OSTREL_UTIL_FUNCTION.c_str(), __LINE__, \
                                                 OSTREL_UTIL_BUILD_TIME, "")

// Throws the OpenSSL error of the current site unless result is 1, OpenSSL's success.
#define OSTREL_CRYPTO_CHECK_OPENSSL(result)                     \
  do {                                                          \
    if ((result) != 1) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION(); \
  } while (false)
