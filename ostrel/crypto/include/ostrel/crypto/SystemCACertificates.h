#pragma once
// SystemCACertificates: the certificates of the system stores ("ROOT", "CA", "MY", read
// through winsys) copied once into OpenSSL form, so that TLS contexts can trust what the system
// trusts. One process-wide instance, created on first use and never destroyed; every operation
// holds its lock for its whole run, so any thread may call.

#include <openssl/types.h>

#include <cstdint>
#include <list>
#include <string>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace crypto {

// The parse format of a stored certificate's encoding type: X509_ASN_ENCODING (1) "DER",
// PKCS_7_ASN_ENCODING (0x10000) "PEM", anything else (the two together too) empty.
std::string CertEncodingToFormat(std::uint32_t encodingType);

// Adds the certificates to the context's certificate store, giving the context a new store
// when it has none. A certificate the store refuses throws the OpenSSL error; those added
// before it stay.
void AddToCertificateStore(SSL_CTX* ctx, const std::list<X509Ptr>& certificates);

class SystemCACertificates {
 public:
  static SystemCACertificates& Instance();

  // Empties the list and reads the stores again, in store order, keeping each certificate
  // that is valid now and, with rootsOnly, self-issued (subject equal to issuer). A store that
  // cannot be read throws its system error; a certificate that does not parse throws the
  // parser's error, and the certificates read before it stay.
  void Load(bool rootsOnly);
  // Adds every certificate to the context's certificate store (a new store when it has none).
  // A null context throws Exception 87; a certificate the store refuses (one it holds already)
  // throws the OpenSSL error.
  void Use(SSL_CTX* ctx);
  void Clear();

 private:
  SystemCACertificates() = default;

  util::SpinLock spinLock;
  std::list<X509Ptr> certificates;
};

}  // namespace crypto
}  // namespace ostrel
