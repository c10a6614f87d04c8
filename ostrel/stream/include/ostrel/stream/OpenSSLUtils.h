#pragma once
// TLS helpers: OpenSSL protocol methods by version text, context set-up from PEM texts (CA
// certificates, certificate chain, cipher list, DH and ECDH parameters, private key), the
// host-name check of a peer's certificate after the handshake, and a verify callback that logs
// why a certificate was refused. Failures throw: Exception 87 for an invalid argument, the
// OpenSSL error otherwise. No state of their own: a context must not be set up from two
// threads at once; the callback runs on the handshaking thread.

#include <openssl/ssl.h>

#include <list>
#include <memory>
#include <string>

#include "ostrel/crypto/OpenSSLParsers.h"

namespace ostrel {
namespace stream {

struct SSLDeleter {
  void operator()(SSL* ssl) const noexcept;
};
struct SSL_CTXDeleter {
  void operator()(SSL_CTX* ctx) const noexcept;
};
struct SSL_SESSIONDeleter {
  void operator()(SSL_SESSION* session) const noexcept;
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;
using SSL_CTXPtr = std::unique_ptr<SSL_CTX, SSL_CTXDeleter>;
using SSL_SESSIONPtr = std::unique_ptr<SSL_SESSION, SSL_SESSIONDeleter>;

// "1.0", "1.1", "1.2" (exactly): the method that both accepts and connects with that version.
const SSL_METHOD* GetTLSMethod(const std::string& version);
// "1.0", "1.2": the DTLS method of that version.
const SSL_METHOD* GetDTLSMethod(const std::string& version);

// Adds the PEM certificates to the context's certificate store. An empty list is invalid.
void LoadCACertificates(SSL_CTX* ctx, const std::list<std::string>& certificates,
                        crypto::PasswordCallback callback, void* userData);
// The first certificate is the context's own, the others its chain (which they replace). An
// empty list is invalid.
void LoadCertificateChain(SSL_CTX* ctx, const std::list<std::string>& certificates,
                          crypto::PasswordCallback callback, void* userData);
// The OpenSSL cipher list, trimmed of surrounding white space; an empty one is invalid.
void LoadCipherList(SSL_CTX* ctx, const std::string& cipherList);
// PEM DH parameters for DHE suites (each handshake a fresh key); an empty text changes nothing.
void LoadDHParams(SSL_CTX* ctx, const std::string& dhParams, crypto::PasswordCallback callback,
                  void* userData);
// ECDH by type: "auto" (OpenSSL's own choice), "curve" (params is a short curve name such as
// "prime256v1"), "PEM" (params is a public EC key, whose curve is used); another type changes
// nothing.
void LoadECDHParams(SSL_CTX* ctx, const std::string& type, const std::string& params,
                    crypto::PasswordCallback callback, void* userData);
// The context's PEM private key; an empty text is invalid.
void LoadPrivateKey(SSL_CTX* ctx, const std::string& privateKey, crypto::PasswordCallback callback,
                    void* userData);

// X509_V_OK (0) when the peer's certificate names serverName in its common name or in a DNS
// entry of its subject alternative names; X509_V_ERR_APPLICATION_VERIFICATION (50) otherwise,
// and without a peer certificate. A name with "*" matches when each "*" stands for one or more
// characters (case matters); other names compare without regard to ASCII case.
long PostConnectionCheck(SSL* ssl, const std::string& serverName);
// OpenSSL's verify callback: returns preverified unchanged; a refused certificate (0) is
// logged at Error under "ostrel_stream" with its depth, issuer, subject and error.
int VerifyCallback(int preverified, X509_STORE_CTX* ctx);

}  // namespace stream
}  // namespace ostrel
