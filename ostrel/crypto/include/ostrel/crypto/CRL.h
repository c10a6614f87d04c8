#pragma once
// Certificate revocation lists: loading and saving in "DER" or "PEM", asking whether a
// certificate is revoked, and reading a certificate's CRL distribution points. Paths are
// Windows or native paths (drive paths map under the machine root). Pure functions: any thread
// may call them.

#include <string>
#include <vector>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/OpenSSLParsers.h"

namespace ostrel {
namespace crypto {

// The CRL in the file. An empty path or a format other than "DER" and "PEM" throws Exception
// 87; a file that cannot be opened or read throws the OpenSSL error.
X509_CRLPtr LoadCRL(const std::string& path, const std::string& format, PasswordCallback callback,
                    void* userData);
// Writes the CRL to the file, replacing it. A null CRL, an empty path or another format throws
// Exception 87; a failed open or write throws the OpenSSL error.
void SaveCRL(const X509_CRL* crl, const std::string& path, const std::string& format);
// True when the CRL lists the certificate as revoked. Null arguments throw Exception 87.
bool CheckCRL(X509_CRL* crl, X509* certificate);
// Appends (without clearing) the certificate's CRL distribution points: the string values of
// each full name, or the values of each name relative to the issuer. A null certificate
// throws Exception 87; a certificate without the extension adds nothing.
void GetCRLDistributionPoints(const X509* certificate, std::vector<std::string>& points);

}  // namespace crypto
}  // namespace ostrel
