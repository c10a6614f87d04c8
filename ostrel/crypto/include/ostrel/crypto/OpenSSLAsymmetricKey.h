#pragma once
// OpenSSLAsymmetricKey: a key OpenSSL holds (RSA, DSA, EC, DH, HMAC, CMAC), private or public.
// Stored as "OpenSSLAsymmetricKey" version 1: after the AsymmetricKey part the key travels as
// PEM text, an unencrypted PKCS #8 "PRIVATE KEY" or a "PUBLIC KEY" (SubjectPublicKeyInfo):
// binary a SizeT length and the text, XML the element's text, JSON member "Key" an array of the
// text's lines. Key types without such a PEM form (HMAC, CMAC) cannot be stored. Also loads keys
// from PEM or DER files, buffers and certificates, and saves them as PEM files; files go through
// the file layer (a drive path lies under the machine root). Objects live in a secure page heap.
// Not locked: readable from several threads once made (OpenSSL keys are); Read is the holder's
// business. Nothing here ever asks for a pass phrase on a terminal.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/crypto/OpenSSLParsers.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {

class OpenSSLAsymmetricKey : public ReadsReplacing<OpenSSLAsymmetricKey, AsymmetricKey> {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<OpenSSLAsymmetricKey>;

  OSTREL_UTIL_DECLARE_HEAP(OpenSSLAsymmetricKey, 16)

  // Takes the key over; the caller states whether it is private. An empty pointer throws
  // Exception 87; a key type other than DH, DSA, EC, RSA, HMAC, CMAC throws -1 "Invalid key
  // type %s." (the type's name, "unknown" for others) and frees the key.
  OpenSSLAsymmetricKey(EVP_PKEYPtr key_, bool isPrivate_, const ID& id_, std::string name_,
                       std::string description_);

  EVP_PKEY* GetKey() const { return key.get(); }

  const char* GetKeyType() const override;
  // OpenSSL's bit size of the key (0 for HMAC and CMAC keys).
  util::ui64 GetKeyLength() const override;
  AsymmetricKey::SharedPtr GetPublicKey(const ID& id_, const std::string& name_,
                                        const std::string& description_) const override;

  // Keys from files or bytes in "PEM" or "DER" (exactly). The callback (null: encrypted keys
  // are refused) gives the pass phrase of an encrypted PEM private key. Another format or an
  // empty file throws Exception 87; bytes that do not parse throw the OpenSSL error; a short
  // read throws -1 "Unable to read %zu from %s. (%zu).".
  static AsymmetricKey::SharedPtr LoadPrivateKeyFromFile(const std::string& path,
                                                         const std::string& format,
                                                         PasswordCallback callback, void* userData,
                                                         const ID& id_, const std::string& name_,
                                                         const std::string& description_);
  static AsymmetricKey::SharedPtr LoadPublicKeyFromFile(const std::string& path,
                                                        const std::string& format,
                                                        PasswordCallback callback, void* userData,
                                                        const ID& id_, const std::string& name_,
                                                        const std::string& description_);
  static AsymmetricKey::SharedPtr LoadPrivateKeyFromBuffer(
      const void* buffer, std::size_t length, const std::string& format, PasswordCallback callback,
      void* userData, const ID& id_, const std::string& name_, const std::string& description_);
  static AsymmetricKey::SharedPtr LoadPublicKeyFromBuffer(const void* buffer, std::size_t length,
                                                          const std::string& format,
                                                          PasswordCallback callback, void* userData,
                                                          const ID& id_, const std::string& name_,
                                                          const std::string& description_);
  // The subject key of the first certificate of a PEM file. A file that cannot be read throws
  // the file layer's error, one without a certificate the OpenSSL error.
  static AsymmetricKey::SharedPtr LoadPublicKeyFromCertificate(const std::string& path,
                                                               PasswordCallback callback,
                                                               void* userData, const ID& id_,
                                                               const std::string& name_,
                                                               const std::string& description_);

  // Writes the key as a PEM file of mode 0600 (replacing the file only once it is complete): a
  // private key as PKCS #8, encrypted with cipher when one is given (the pass phrase from
  // passPhrase, else from the callback); a public key as "PUBLIC KEY". A failing write throws
  // the OpenSSL error, a failing file step its errno; the old file then stays.
  void Save(const std::string& path, const EVP_CIPHER* cipher, const void* passPhrase,
            std::size_t passPhraseLength, PasswordCallback callback, void* userData) const;

  std::size_t Size() const override;
  const char* Type() const override;
  util::ui16 Version() const override;
  // Read (from ReadsReplacing): the PEM text must hold a key of the kind the flag says, of one of
  // the accepted types (else the OpenSSL error, or -1 "Invalid key type %s."); a JSON "Key" that is
  // not an array of strings throws -1. A failed Read leaves the key as it was. A key without a PEM
  // form throws the OpenSSL error.
  void Write(util::JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(util::Serializer& serializer) const override;

  // Registers "OpenSSLAsymmetricKey" once per process.
  static void StaticInit();

 private:
  friend class util::Serializable;
  friend class ReadsReplacing<OpenSSLAsymmetricKey, AsymmetricKey>;
  // No key yet, a fresh identifier, for the readers.
  OpenSSLAsymmetricKey();

  void _Read(const TextHeader& header, const util::JSON::Object& object);
  void _Read(const TextHeader& header, const pugi::xml_node& node);
  void _Read(const BinHeader& header, util::Serializer& serializer);
  // The key from PEM text, of the kind the flag read says.
  void _ReadPEM(const util::SecureString& pem);
  void _Swap(OpenSSLAsymmetricKey& other) noexcept;
  // The key's PEM text, of the kind the flag says.
  util::SecureString _PEM() const;

  EVP_PKEYPtr key;
};

}  // namespace crypto
}  // namespace ostrel
