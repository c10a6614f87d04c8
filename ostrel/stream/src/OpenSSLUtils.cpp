/*
 * Configures OpenSSL contexts from texts and judges the peer's certificate. The loaders share one
 * pattern: check the arguments, parse the PEM text into an owning pointer, hand the object to the
 * context and throw if OpenSSL refuses. Ownership depends on the OpenSSL call: most add a
 * reference of their own, while the DH call takes the caller's. Chain trust is decided by OpenSSL
 * during the handshake, with VerifyCallback only reporting; the name is compared separately by
 * PostConnectionCheck, which the caller must run after the handshake.
 */
#include "ostrel/stream/OpenSSLUtils.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstring>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/SystemCACertificates.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace stream {
namespace {

constexpr const char SUBSYSTEM[] = "ostrel_stream";

// Whether pattern, where each "*" stands for one or more characters, covers all of name. One
// pass with backtracking to the last star only, so no pattern costs more than its length
// times the name's.
bool WildcardMatch(const std::string& pattern, const std::string& name) {
  std::size_t p = 0;
  std::size_t n = 0;
  // star is the position of the last "*" in the pattern, npos before the first one; mark is the
  // end of the part of name that this star has taken so far.
  std::size_t star = std::string::npos;
  std::size_t mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = ++n;  // the star's one required character
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      // Example: "*.example.com" against "a.b.example.com". The star takes "a" and the dot
      // matches, but "e" meets "b", so the star grows to "a." and then "a.b", after which the rest
      // matches.
      p = star + 1;
      n = ++mark;  // the star takes one character more
    } else {
      return false;
    }
  }
  // Pattern characters left over mean no match, a trailing star included, because it still needs
  // one character: "ab*" does not cover "ab".
  return p == pattern.size();
}

// Only a star in the certificate's name selects the wildcard comparison; one in serverName is an
// ordinary character.
bool NameMatches(const std::string& certificateName, const std::string& serverName) {
  if (certificateName.find('*') != std::string::npos) {
    return WildcardMatch(certificateName, serverName);
  }
  return strcasecmp(certificateName.c_str(), serverName.c_str()) == 0;
}

crypto::X509Ptr ParsePEMCertificate(const std::string& pem, crypto::PasswordCallback callback,
                                    void* userData) {
  return crypto::ParseCertificate(pem.data(), pem.size(), "PEM", callback, userData);
}

// Inner blanks stay: " a b " has its first other character at 1 and its last at 3, so 3 characters
// are kept. A text of blanks alone becomes empty, which LoadCipherList then rejects.
std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// These free calls drop one reference; the object itself goes when its last reference does.
void SSLDeleter::operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
void SSL_CTXDeleter::operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
void SSL_SESSIONDeleter::operator()(SSL_SESSION* session) const noexcept {
  SSL_SESSION_free(session);
}

// The fixed-version methods are what the callers ask for by version text; OpenSSL 3 keeps them
// (deprecated) and still refuses versions its security level forbids.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const SSL_METHOD* GetTLSMethod(const std::string& version) {
  if (version == "1.0") return TLSv1_method();
  if (version == "1.1") return TLSv1_1_method();
  if (version == "1.2") return TLSv1_2_method();
  // A version that matched nothing ends here: the false condition makes the check throw, and the
  // return below only completes the function for the compiler.
  OSTREL_CRYPTO_CHECK_ARGUMENT(false);
  return nullptr;
}

// There is no DTLS 1.1, so "1.1" is refused here although GetTLSMethod accepts it.
const SSL_METHOD* GetDTLSMethod(const std::string& version) {
  if (version == "1.0") return DTLSv1_method();
  if (version == "1.2") return DTLSv1_2_method();
  OSTREL_CRYPTO_CHECK_ARGUMENT(false);
  return nullptr;
}
#pragma GCC diagnostic pop

void LoadCACertificates(SSL_CTX* ctx, const std::list<std::string>& certificates,
                        crypto::PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr && !certificates.empty());
  // All texts are parsed before the first certificate is added, so one that cannot be parsed
  // leaves the store as it was.
  std::list<crypto::X509Ptr> parsed;
  for (const std::string& pem : certificates) {
    parsed.push_back(ParsePEMCertificate(pem, callback, userData));
  }
  crypto::AddToCertificateStore(ctx, parsed);
}

void LoadCertificateChain(SSL_CTX* ctx, const std::list<std::string>& certificates,
                          crypto::PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr && !certificates.empty());
  const crypto::X509Ptr own = ParsePEMCertificate(certificates.front(), callback, userData);
  // The context takes its own reference, so own may be released at the end of the function.
  OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_use_certificate(ctx, own.get()));
  // The chain belongs to the context's current certificate, which the call above has just
  // selected; clearing it earlier could hit the chain of another certificate.
  SSL_CTX_set0_chain(ctx, nullptr);
  for (auto it = std::next(certificates.begin()); it != certificates.end(); ++it) {
    const crypto::X509Ptr link = ParsePEMCertificate(*it, callback, userData);
    OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_add1_chain_cert(ctx, link.get()));
  }
}

void LoadCipherList(SSL_CTX* ctx, const std::string& cipherList) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr);
  const std::string trimmed = Trimmed(cipherList);
  OSTREL_CRYPTO_CHECK_ARGUMENT(!trimmed.empty());
  // This list governs TLS 1.2 and below; OpenSSL keeps the TLS 1.3 suites in a separate setting.
  OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_set_cipher_list(ctx, trimmed.c_str()));
}

void LoadDHParams(SSL_CTX* ctx, const std::string& dhParams, crypto::PasswordCallback callback,
                  void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr);
  if (dhParams.empty()) return;
  SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE);
  crypto::EVP_PKEYPtr params =
      crypto::ParseDHParams(dhParams.data(), dhParams.size(), "PEM", callback, userData);
  // The context takes the parameters over only when it succeeds.
  OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_set0_tmp_dh_pkey(ctx, params.get()));
  // The context owns the parameters from here on. Without the release they would be freed twice;
  // if the call above throws, the pointer still frees them.
  params.release();
}

void LoadECDHParams(SSL_CTX* ctx, const std::string& type, const std::string& params,
                    crypto::PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr);
  if (type == "auto") {
    // OpenSSL 3 always chooses the curve itself; the call stays for what it states.
    OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_set_ecdh_auto(ctx, 1));
  } else if (type == "curve") {
    const int nid = OBJ_sn2nid(params.c_str());
    if (nid == NID_undef) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    // Replaces the context's list of groups with this single curve.
    OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_set1_groups(ctx, &nid, 1));
  } else if (type == "PEM") {
    const crypto::EVP_PKEYPtr key =
        crypto::ParsePUBKEY(params.data(), params.size(), "PEM", callback, userData);
    // Only the curve's name is taken from the key; its public point is not used. The type is
    // tested first because other kinds of key, such as DH, can have a group name too.
    char group[80] = {};
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1) {
      OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    }
    OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_set1_groups_list(ctx, group));
  }
}

void LoadPrivateKey(SSL_CTX* ctx, const std::string& privateKey, crypto::PasswordCallback callback,
                    void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(ctx != nullptr && !privateKey.empty());
  const crypto::EVP_PKEYPtr key =
      crypto::ParsePrivateKey(privateKey.data(), privateKey.size(), "PEM", callback, userData);
  // If a certificate of the same key type is already loaded, OpenSSL refuses a key that does not
  // belong to it. The context adds its own reference.
  OSTREL_CRYPTO_CHECK_OPENSSL(SSL_CTX_use_PrivateKey(ctx, key.get()));
}

long PostConnectionCheck(SSL* ssl, const std::string& serverName) {
  const crypto::X509Ptr certificate(ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr);
  if (!certificate) return X509_V_ERR_APPLICATION_VERIFICATION;
  char commonName[256] = {};
  // A missing or empty common name gives a result of 0 or less, and the check moves on to the
  // alternative names. These are also tried when the common name is present but does not match.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName,
                                commonName, sizeof commonName - 1) > 0 &&
      NameMatches(commonName, serverName)) {
    return X509_V_OK;
  }
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)),
      &GENERAL_NAMES_free);
  // names is null when the certificate has no such extension; the loop is then skipped.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // Built with the explicit length, because an ASN.1 string may contain zeros; reading up to the
    // first zero would hide them from the test below.
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                           static_cast<std::size_t>(ASN1_STRING_length(dns)));
    // A name with an embedded zero names nothing.
    if (text.find('\0') == std::string::npos && NameMatches(text, serverName)) return X509_V_OK;
  }
  return X509_V_ERR_APPLICATION_VERIFICATION;
}

int VerifyCallback(int preverified, X509_STORE_CTX* ctx) {
  // The return value decides whether OpenSSL goes on, so the callback never turns a refusal into
  // an acceptance.
  if (preverified != 0) return preverified;
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  char issuer[256] = {};
  char subject[256] = {};
  // Some errors concern no particular certificate, in which case OpenSSL has no current one to
  // name.
  if (X509* current = X509_STORE_CTX_get_current_cert(ctx)) {
    X509_NAME_oneline(X509_get_issuer_name(current), issuer, sizeof issuer);
    X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof subject);
  } else {
    std::strcpy(issuer, "Unknown issuer.");
    std::strcpy(subject, "Unknown subject.");
  }
  const char* text = X509_verify_cert_error_string(error);
  OSTREL_UTIL_LOG_ERROR(SUBSYSTEM,
                        "Error with certificate at depth: %i\n  issuer = %s\n  subject = %s\n"
                        "  error %i:%s\n",
                        depth, issuer, subject, error, text != nullptr ? text : "Unknown error.");
  return preverified;
}

}  // namespace stream
}  // namespace ostrel
