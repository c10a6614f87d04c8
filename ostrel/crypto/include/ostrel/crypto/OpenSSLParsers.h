#pragma once
// Readers of certificates, keys and key parameters from their DER or PEM encodings. Every
// reader takes the encoded bytes, a format that is exactly "DER" or "PEM", and OpenSSL's PEM
// password callback with its user data (used for encrypted PEM private keys). Null bytes, a
// length of 0 or above 2^31 - 1, or another format throw Exception 87; bytes that do not
// decode throw the OpenSSL error. Pure functions: any thread may call them.

#include <cstddef>
#include <string>

#include "ostrel/crypto/OpenSSLDeleters.h"

namespace ostrel {
namespace crypto {

// OpenSSL's pem_password_cb: fills buffer (of size bytes) with the password and returns its
// length, or a negative value to refuse; rwflag is 0 when reading.
using PasswordCallback = int (*)(char* buffer, int size, int rwflag, void* userData);

// An X.509 certificate ("CERTIFICATE").
X509Ptr ParseCertificate(const void* data, std::size_t length, const std::string& format,
                         PasswordCallback callback, void* userData);
// Diffie-Hellman parameters ("DH PARAMETERS", or the X9.42 form), as a parameter-only key.
EVP_PKEYPtr ParseDHParams(const void* data, std::size_t length, const std::string& format,
                          PasswordCallback callback, void* userData);
// DSA parameters ("DSA PARAMETERS"), as a parameter-only key.
EVP_PKEYPtr ParseDSAParams(const void* data, std::size_t length, const std::string& format,
                           PasswordCallback callback, void* userData);
// A SubjectPublicKeyInfo public key ("PUBLIC KEY").
EVP_PKEYPtr ParsePUBKEY(const void* data, std::size_t length, const std::string& format,
                        PasswordCallback callback, void* userData);
// A private key of any type; DER is recognised by its structure, PEM takes every private-key
// label, encrypted ones through the callback.
EVP_PKEYPtr ParsePrivateKey(const void* data, std::size_t length, const std::string& format,
                            PasswordCallback callback, void* userData);
// A bare public key. DER tries in turn an RSA key in its PKCS#1 form, a DSA public key and an
// EC key in its SubjectPublicKeyInfo form; when none decodes it throws -1 "Unable to determine
// public key type. (Tried: RSA, DSA, EC)". PEM reads an "RSA PUBLIC KEY" (PKCS#1).
EVP_PKEYPtr ParsePublicKey(const void* data, std::size_t length, const std::string& format,
                           PasswordCallback callback, void* userData);

}  // namespace crypto
}  // namespace ostrel
