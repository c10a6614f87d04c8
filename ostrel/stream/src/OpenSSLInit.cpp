/*
 * Brings up OpenSSL for TLS in a fixed order: the base constructor sets up the crypto library,
 * then come the TLS library, the two ex-data indexes and, on request, the system certificates. A
 * step that fails in OpenSSL throws, so the later ones do not run. The indexes are statics and
 * outlive the object that reserved them.
 */
#include "ostrel/stream/OpenSSLInit.h"

#include <openssl/ssl.h>

#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/SystemCACertificates.h"
#include "ostrel/stream/SessionInfo.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace stream {

util::i32 OpenSSLInit::sslExDataIndex = -1;
util::i32 OpenSSLInit::sslSessionExDataIndex = -1;

OpenSSLInit::OpenSSLInit(bool multiThreaded, util::ui32 entropyNeeded, std::size_t workingSetSize,
                         bool loadSystemCACertificates, bool systemCACertificatesRootsOnly)
    : crypto::OpenSSLInit(multiThreaded, entropyNeeded, workingSetSize, nullptr) {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  }
  {
    static util::SpinLock lock;
    util::LockGuard<util::SpinLock> guard(lock);
    if (sslExDataIndex == -1) {
      sslExDataIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
      if (sslExDataIndex == -1) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    }
    // Each index has its own test, so a failed reservation leaves -1 behind and a later set-up
    // tries just that one again.
    if (sslSessionExDataIndex == -1) {
      sslSessionExDataIndex =
          SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, &SessionInfoExDataFree);
      if (sslSessionExDataIndex == -1) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    }
  }
  if (loadSystemCACertificates) {
    crypto::SystemCACertificates::Instance().Load(systemCACertificatesRootsOnly);
  }
}

}  // namespace stream
}  // namespace ostrel
