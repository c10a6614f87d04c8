/*
 * Keeps a process-wide list of certificates read from the system stores and adds them to an
 * OpenSSL context on request. Load fills the list, Use adds its content to the store of a context,
 * and Clear empties it, so Use before Load adds nothing. Each of the three holds the same spin
 * lock while it works on the list.
 */
#include "ostrel/crypto/SystemCACertificates.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLParsers.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "winsys/cert_store.h"
#include "winsys/errors.h"

namespace ostrel {
namespace crypto {
namespace {

// Within its validity period now.
bool IsTimeValid(const X509* certificate) {
  // X509_cmp_current_time returns 0 when it cannot read a time, so a malformed date fails its
  // comparison and the certificate counts as not valid.
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

bool IsSelfIssued(const X509* certificate) {
  return X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
}

}  // namespace

std::string CertEncodingToFormat(std::uint32_t encodingType) {
  switch (encodingType) {
    case winsys::X509_ASN_ENCODING:
      return "DER";
    case winsys::PKCS_7_ASN_ENCODING:
      return "PEM";
    default:
      return std::string();
  }
}

void AddToCertificateStore(SSL_CTX* ctx, const std::list<X509Ptr>& certificates) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> made(nullptr, &X509_STORE_free);
  // A context without a store gets a new one. It stays owned by made until the loop has finished,
  // so a throw on the way frees it.
  if (store == nullptr) {
    made.reset(X509_STORE_new());
    if (!made) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    store = made.get();
  }
  for (const X509Ptr& certificate : certificates) {
    // The store takes its own reference, so the list keeps its certificates and can serve further
    // contexts.
    OSTREL_CRYPTO_CHECK_OPENSSL(X509_STORE_add_cert(store, certificate.get()));
  }
  // The context takes over ownership here, hence release and not get.
  if (made) SSL_CTX_set_cert_store(ctx, made.release());
}

SystemCACertificates& SystemCACertificates::Instance() {
  // Never deleted, so it stays usable while other statics are being destroyed.
  static SystemCACertificates* const instance = new SystemCACertificates();
  return *instance;
}

void SystemCACertificates::Load(bool rootsOnly) {
  util::LockGuard<util::SpinLock> guard(spinLock);
  certificates.clear();
  for (const char* name : {"ROOT", "CA", "MY"}) {
    std::vector<winsys::cert_context> store;
    if (const std::uint32_t error = winsys::read_system_store(name, store)) {
      OSTREL_UTIL_THROW_ERROR_CODE(error);
    }
    for (const winsys::cert_context& context : store) {
      X509Ptr certificate =
          ParseCertificate(context.encoded.data(), context.encoded.size(),
                           CertEncodingToFormat(context.encoding_type), nullptr, nullptr);
      if (!IsTimeValid(certificate.get())) continue;
      if (rootsOnly && !IsSelfIssued(certificate.get())) continue;
      certificates.push_back(std::move(certificate));
    }
  }
}

void SystemCACertificates::Use(SSL_CTX* ctx) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr);
  util::LockGuard<util::SpinLock> guard(spinLock);
  AddToCertificateStore(ctx, certificates);
}

void SystemCACertificates::Clear() {
  util::LockGuard<util::SpinLock> guard(spinLock);
  certificates.clear();
}

}  // namespace crypto
}  // namespace ostrel
