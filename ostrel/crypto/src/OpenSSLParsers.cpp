/*
 * Decodes certificates, DH and DSA parameters, and public and private keys from memory, as DER or
 * PEM, into owning OpenSSL pointers. Each parser checks the input and the format name first, then
 * runs a d2i reader over the DER bytes or a PEM reader over a memory BIO. The helpers report
 * failure as null and the parsers turn that into an exception built from the OpenSSL error queue.
 * ParsePublicKey differs for DER: it tries three key types in turn and throws a message of its own
 * when none fits.
 */
#include "ostrel/crypto/OpenSSLParsers.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "OpenSSLFormat.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace crypto {
namespace {

// The upper limit lets MemoryBIO narrow the length to int without loss. An input of 3221225472
// bytes, for instance, exceeds INT_MAX (2147483647) and is refused.
bool IsInput(const void* data, std::size_t length) {
  return data != nullptr && length != 0 && length <= INT_MAX;
}

// A read-only memory BIO over the bytes; null when OpenSSL cannot make one.
BIOPtr MemoryBIO(const void* data, std::size_t length) {
  // The BIO reads the caller's bytes in place instead of copying them, so they must outlive it.
  return BIOPtr(BIO_new_mem_buf(data, static_cast<int>(length)));
}

// Runs a d2i reader over the whole input.
template <typename Reader>
auto ReadDER(const void* data, std::size_t length, Reader reader) {
  // d2i readers advance the pointer they are given. A fresh cursor on each call lets
  // ParsePublicKey run several readers over the same input, each from the first byte.
  const unsigned char* cursor = static_cast<const unsigned char*>(data);
  return reader(&cursor, static_cast<long>(length));
}

// The object from DER through derReader, or from PEM through pemReader (a PEM_read_bio reader);
// null when it does not decode.
template <typename T, typename DERReader, typename PEMReader>
T* ReadEncoded(const void* data, std::size_t length, const std::string& format,
               PasswordCallback callback, void* userData, DERReader derReader,
               PEMReader pemReader) {
  if (ToEncoding(format) == Encoding::DER) return ReadDER(data, length, derReader);
  BIOPtr bio = MemoryBIO(data, length);
  // The null second argument makes the reader allocate a new object, which the caller then owns.
  // The password callback plays a part only on this PEM path.
  return bio ? pemReader(bio.get(), nullptr, callback, userData) : nullptr;
}

// The body of the first PEM block with label (OpenSSL also takes the label's aliases) decoded
// by reader (a d2i reader that is also told the block's actual label); null when there is no
// such block or it does not decode.
template <typename Reader>
EVP_PKEY* ReadPEMBlock(BIO* bio, const char* label, PasswordCallback callback, void* userData,
                       Reader reader) {
  unsigned char* der = nullptr;
  long derLength = 0;
  char* name = nullptr;
  if (PEM_bytes_read_bio(&der, &derLength, &name, label, bio, callback, userData) != 1) {
    return nullptr;
  }
  const unsigned char* cursor = der;
  // The reader advances cursor, while der keeps the start of the block that has to be freed.
  EVP_PKEY* key = reader(name, &cursor, derLength);
  // The body may have been decrypted with the caller's password, so it is wiped as well as freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(derLength));
  // The reader uses name to choose the key type, so it may be freed only after the reader has run.
  OPENSSL_free(name);
  return key;
}

// Parameters of one key type from DER or from a PEM block.
EVP_PKEY* ReadParams(const void* data, std::size_t length, Encoding format,
                     PasswordCallback callback, void* userData, const char* label,
                     int (*typeOfLabel)(const char*)) {
  if (format == Encoding::DER) {
    return ReadDER(data, length, [&](const unsigned char** cursor, long count) {
      // DER carries no label, so the expected label alone decides the type.
      return d2i_KeyParams(typeOfLabel(label), nullptr, cursor, count);
    });
  }
  BIOPtr bio = MemoryBIO(data, length);
  if (!bio) return nullptr;
  return ReadPEMBlock(bio.get(), label, callback, userData,
                      [&](const char* name, const unsigned char** cursor, long count) {
                        // Here the label found in the block decides: asking for DH parameters also
                        // accepts an X9.42 block, which must be decoded as DHX.
                        return d2i_KeyParams(typeOfLabel(name), nullptr, cursor, count);
                      });
}

int DHTypeOfLabel(const char* label) {
  return std::strcmp(label, PEM_STRING_DHXPARAMS) == 0 ? EVP_PKEY_DHX : EVP_PKEY_DH;
}

// The label is ignored; the parameter is there to fit the function pointer that ReadParams takes.
int DSATypeOfLabel(const char*) { return EVP_PKEY_DSA; }

}  // namespace

X509Ptr ParseCertificate(const void* data, std::size_t length, const std::string& format,
                         PasswordCallback callback, void* userData) {
  // The format must be checked before it is used, because ToEncoding treats everything other than
  // "DER" as PEM.
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsInput(data, length) && IsFormat(format));
  X509Ptr certificate(ReadEncoded<X509>(
      data, length, format, callback, userData,
      [](const unsigned char** cursor, long count) { return d2i_X509(nullptr, cursor, count); },
      PEM_read_bio_X509));
  if (!certificate) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return certificate;
}

EVP_PKEYPtr ParseDHParams(const void* data, std::size_t length, const std::string& format,
                          PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsInput(data, length) && IsFormat(format));
  // PEM input may give either a DH or a DHX key, depending on the block's label; DER input is read
  // as DH.
  EVP_PKEYPtr params(ReadParams(data, length, ToEncoding(format), callback, userData,
                                PEM_STRING_DHPARAMS, DHTypeOfLabel));
  if (!params) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return params;
}

EVP_PKEYPtr ParseDSAParams(const void* data, std::size_t length, const std::string& format,
                           PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsInput(data, length) && IsFormat(format));
  EVP_PKEYPtr params(ReadParams(data, length, ToEncoding(format), callback, userData,
                                PEM_STRING_DSAPARAMS, DSATypeOfLabel));
  if (!params) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return params;
}

EVP_PKEYPtr ParsePUBKEY(const void* data, std::size_t length, const std::string& format,
                        PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsInput(data, length) && IsFormat(format));
  // This form names its own algorithm, so unlike ParsePublicKey there is no need to try key types
  // one after another.
  EVP_PKEYPtr key(ReadEncoded<EVP_PKEY>(
      data, length, format, callback, userData,
      [](const unsigned char** cursor, long count) { return d2i_PUBKEY(nullptr, cursor, count); },
      PEM_read_bio_PUBKEY));
  if (!key) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return key;
}

EVP_PKEYPtr ParsePrivateKey(const void* data, std::size_t length, const std::string& format,
                            PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsInput(data, length) && IsFormat(format));
  EVP_PKEYPtr key(ReadEncoded<EVP_PKEY>(
      data, length, format, callback, userData,
      [](const unsigned char** cursor, long count) {
        // The key type is worked out from the structure of the DER, so the caller need not name
        // it.
        return d2i_AutoPrivateKey(nullptr, cursor, count);
      },
      PEM_read_bio_PrivateKey));
  if (!key) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  return key;
}

EVP_PKEYPtr ParsePublicKey(const void* data, std::size_t length, const std::string& format,
                           PasswordCallback callback, void* userData) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsInput(data, length) && IsFormat(format));
  if (ToEncoding(format) == Encoding::PEM) {
    EVP_PKEYPtr key;
    // If no BIO can be made, key stays null and the check below throws, just as for a block that
    // does not decode.
    if (BIOPtr bio = MemoryBIO(data, length)) {
      key.reset(ReadPEMBlock(bio.get(), PEM_STRING_RSA_PUBLIC, callback, userData,
                             [](const char*, const unsigned char** cursor, long count) {
                               return d2i_PublicKey(EVP_PKEY_RSA, nullptr, cursor, count);
                             }));
    }
    if (!key) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    return key;
  }
  // An EC point alone names no curve, so EC keys are taken in the form that carries it.
  const auto readers = {
      +[](const unsigned char** cursor, long count) {
        return d2i_PublicKey(EVP_PKEY_RSA, nullptr, cursor, count);
      },
      +[](const unsigned char** cursor, long count) {
        return d2i_PublicKey(EVP_PKEY_DSA, nullptr, cursor, count);
      },
      +[](const unsigned char** cursor, long count) {
        EVP_PKEYPtr key(d2i_PUBKEY(nullptr, cursor, count));
        // The wrapper frees a decoded key of another type, so a key that is not EC gives null here
        // instead of leaking.
        return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC ? key.release() : nullptr;
      },
  };
  // The order matters, since the first reader that decodes the bytes settles the key type.
  for (const auto reader : readers) {
    EVP_PKEYPtr key(ReadDER(data, length, reader));
    if (key) {
      // Failed earlier tries must not surface in a later, unrelated OpenSSL error.
      ERR_clear_error();
      return key;
    }
  }
  // The failed tries have each left errors queued, and the message below stands in for them.
  ERR_clear_error();
  OSTREL_UTIL_THROW_MESSAGE("Unable to determine public key type. (Tried: %s, %s, %s)", "RSA",
                            "DSA", "EC");
}

}  // namespace crypto
}  // namespace ostrel
