/*
 * Reads and writes X.509 revocation lists, looks a certificate up in one, and collects the places
 * where a certificate says its list can be found. LoadCRL and SaveCRL choose between DER and PEM
 * by the format name and throw when OpenSSL reports an error. The two lookups work on objects
 * already in memory, which stay with the caller. OpenSSL objects made here sit in owning pointers,
 * so a throw frees them.
 */
#include "ostrel/crypto/CRL.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "OpenSSLFormat.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "winsys/machine_root.h"

namespace ostrel {
namespace crypto {
namespace {

// A file BIO on the native path; null when OpenSSL cannot open it.
BIOPtr FileBIO(const std::string& path, const char* mode) {
  return BIOPtr(BIO_new_file(winsys::native_path(path).c_str(), mode));
}

// The bytes of a string-valued general name (URI, DNS name, e-mail or IP address).
const ASN1_STRING* GeneralNameString(const GENERAL_NAME* name) {
  switch (name->type) {
    case GEN_URI:
    case GEN_DNS:
    case GEN_EMAIL:
      // URI, DNS and e-mail names share one IA5 string member in the OpenSSL union, so one return
      // serves all three.
      return name->d.ia5;
    case GEN_IPADD:
      // An address is raw octets, not dotted text: 4 bytes for IPv4.
      return name->d.iPAddress;
    default:
      return nullptr;
  }
}

void AppendString(const ASN1_STRING* value, std::vector<std::string>& points) {
  points.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<std::size_t>(ASN1_STRING_length(value)));
}

struct DistributionPointsDeleter {
  void operator()(CRL_DIST_POINTS* points) const { CRL_DIST_POINTS_free(points); }
};

}  // namespace

X509_CRLPtr LoadCRL(const std::string& path, const std::string& format, PasswordCallback callback,
                    void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(!path.empty() && IsFormat(format));
  BIOPtr bio = FileBIO(path, "r");
  if (!bio) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // The password callback and userData serve the PEM reader alone; DER input ignores them.
  X509_CRLPtr crl(ToEncoding(format) == Encoding::DER
                      ? d2i_X509_CRL_bio(bio.get(), nullptr)
                      : PEM_read_bio_X509_CRL(bio.get(), nullptr, callback, userData));
  if (!crl) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return crl;
}

void SaveCRL(const X509_CRL* crl, const std::string& path, const std::string& format) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(crl != nullptr && !path.empty() && IsFormat(format));
  // Mode w+ empties an existing file at once, before anything is encoded, so a later error does
  // not bring the old list back.
  BIOPtr bio = FileBIO(path, "w+");
  if (!bio) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // The writers take a non-const CRL but do not change it.
  X509_CRL* writable = const_cast<X509_CRL*>(crl);
  OSTREL_CRYPTO_CHECK_OPENSSL(ToEncoding(format) == Encoding::DER
                                  ? i2d_X509_CRL_bio(bio.get(), writable)
                                  : PEM_write_bio_X509_CRL(bio.get(), writable));
  // A file BIO writes through the C library's buffer; the flush reports a failed write.
  OSTREL_CRYPTO_CHECK_OPENSSL(BIO_flush(bio.get()));
}

bool CheckCRL(X509_CRL* crl, X509* certificate) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(crl != nullptr && certificate != nullptr);
  X509_REVOKED* revoked = nullptr;
  // OpenSSL returns 0 when no entry matches and 2 when the entry's reason is removeFromCRL; only 1
  // counts as revoked. The entry still belongs to the CRL and must not be freed here.
  return X509_CRL_get0_by_cert(crl, &revoked, certificate) == 1 && revoked != nullptr;
}

// Found points are appended; what the vector already holds stays in place.
void GetCRLDistributionPoints(const X509* certificate, std::vector<std::string>& points) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(certificate != nullptr);
  std::unique_ptr<CRL_DIST_POINTS, DistributionPointsDeleter> distributionPoints(
      static_cast<CRL_DIST_POINTS*>(
          X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
  // Null when the certificate has no such extension, and also when OpenSSL cannot decode it;
  // points is then unchanged.
  if (!distributionPoints) return;
  for (int i = 0; i < sk_DIST_POINT_num(distributionPoints.get()); ++i) {
    const DIST_POINT_NAME* name = sk_DIST_POINT_value(distributionPoints.get(), i)->distpoint;
    // The name is optional: a point may give only a CRL issuer.
    if (name == nullptr) continue;
    // Type 0 is a list of general names; type 1 is a name relative to the issuer, of which just
    // the attribute values are kept.
    if (name->type == 0) {
      for (int j = 0; j < sk_GENERAL_NAME_num(name->name.fullname); ++j) {
        const ASN1_STRING* value = GeneralNameString(sk_GENERAL_NAME_value(name->name.fullname, j));
        if (value != nullptr) AppendString(value, points);
      }
    } else if (name->type == 1) {
      for (int j = 0; j < sk_X509_NAME_ENTRY_num(name->name.relativename); ++j) {
        AppendString(X509_NAME_ENTRY_get_data(sk_X509_NAME_ENTRY_value(name->name.relativename, j)),
                     points);
      }
    }
  }
}

}  // namespace crypto
}  // namespace ostrel
