#pragma once
// The system certificate stores "ROOT", "CA" and "MY", in place of the Windows stores: each is
// the folder "<machine root>/Certificates/<name>", whose files are read in name order (".cer"
// and ".der" files hold one DER certificate, every other file PEM "CERTIFICATE" blocks), and
// "ROOT" also holds Debian's CA bundle, read after the folder. Every certificate comes out in
// its DER encoding. Thread-safe; never throws.

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// The encoding types of a stored certificate, as Windows numbers them.
constexpr std::uint32_t X509_ASN_ENCODING = 1;
constexpr std::uint32_t PKCS_7_ASN_ENCODING = 0x10000;

// Debian's bundle of the certificate authorities the system trusts.
constexpr const char DEBIAN_CA_BUNDLE[] = "/etc/ssl/certs/ca-certificates.crt";

struct cert_context {
  std::uint32_t encoding_type = X509_ASN_ENCODING;
  std::vector<std::uint8_t> encoded;
};

// The certificates of a store in enumeration order. ERROR_SUCCESS (a missing folder or bundle
// is an empty part); ERROR_FILE_NOT_FOUND for another store name; ERROR_INVALID_DATA for a
// file whose PEM blocks do not decode; the system's code for a file that cannot be read.
std::uint32_t read_system_store(const std::string& name, std::vector<cert_context>& certificates);

}  // namespace winsys
