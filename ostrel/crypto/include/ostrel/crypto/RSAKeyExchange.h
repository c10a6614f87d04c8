#pragma once
// RSAKeyExchange: the key exchange for a receiver that holds an RSA key pair. The initiator,
// knowing only the receiver's public key, makes a random secret, derives the shared
// SymmetricKey from it and sends that key RSA-encrypted (hybrid, OAEP); the receiver decrypts
// it with its private key and answers with its SHA-256 RSA signature over the same key, which
// the initiator checks. The side follows from the key: public for the initiator, private for
// the receiver. One thread at a time uses an exchange.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/crypto/KeyExchange.h"
#include "ostrel/util/Heap.h"

namespace ostrel {
namespace crypto {

class RSAKeyExchange : public KeyExchange {
 public:
  // What each side sends: KeyId, the Id of the RSA key that made Buffer (the public key's on
  // the initiator's side, the private key's in the reply), and Buffer (the encrypted key, or
  // the signature over it). Stored as "RSAKeyExchange::RSAParams" version 1: the base fields,
  // then KeyId (32 bytes; XML attribute and JSON member, 64 hexadecimal digits) and Buffer
  // (SizeT count and bytes; hexadecimal text).
  class RSAParams : public KeyExchange::Params {
   public:
    using SharedPtr = util::RefCounted::SharedPtr<RSAParams>;
    OSTREL_UTIL_DECLARE_HEAP(RSAKeyExchange::RSAParams, 16)

    RSAParams(const ID& id_, const ID& keyId_, std::vector<util::ui8> buffer_);

    const ID& GetKeyId() const { return keyId; }
    const std::vector<util::ui8>& GetBuffer() const { return buffer; }

    std::size_t Size() const override;
    const char* Type() const override;
    util::ui16 Version() const override;
    void Read(const TextHeader& header, const util::JSON::Object& object) override;
    void Read(const TextHeader& header, const pugi::xml_node& node) override;
    void Read(const BinHeader& header, util::Serializer& serializer) override;
    void Write(util::JSON::Object& object) const override;
    void Write(pugi::xml_node& node) const override;
    void Write(util::Serializer& serializer) const override;

    // Registers "RSAKeyExchange::RSAParams" once per process.
    static void StaticInit();

   protected:
    std::size_t _SignedFieldsSize() const override;
    void _WriteSignedFields(util::Serializer& serializer) const override;

   private:
    friend class util::Serializable;
    // A random Id and KeyId and no Buffer, for the readers.
    RSAParams();

    ID keyId;
    std::vector<util::ui8> buffer;
  };

  // The initiator: a public RSA key, secretLength > 0 random bytes, a digest and count > 0 (else
  // Exception 87); the key is SymmetricKey::FromSecretAndSalt of the secret and the rest.
  RSAKeyExchange(const ID& id_, AsymmetricKey::SharedPtr key_, std::size_t secretLength,
                 const void* salt, std::size_t saltLength, std::size_t keyLength,
                 const EVP_MD* messageDigest, std::size_t count, const ID& keyId,
                 const std::string& keyName, const std::string& keyDescription);
  // The receiver: a private RSA key and the initiator's RSAParams (else Exception 87). The
  // decrypted bytes must hold a SymmetricKey (else Exception 87); a damaged Buffer throws
  // RSADecrypt's error.
  RSAKeyExchange(AsymmetricKey::SharedPtr key_, KeyExchange::Params::SharedPtr params);

  // Initiator: the encrypted key (different bytes each call). Receiver: its signature.
  KeyExchange::Params::SharedPtr GetParams(AsymmetricKey::SharedPtr privateKey = {},
                                           MessageDigest::SharedPtr messageDigest = {}) override;
  // Receiver: its key, whatever params is. Initiator: params must be an RSAParams whose Buffer
  // is the receiver's signature over the key (else Exception 87 for another class, -1 "Key (%s)
  // failed signature verification." with the key's Id for a wrong signature).
  SymmetricKey::SharedPtr DeriveSharedSymmetricKey(KeyExchange::Params::SharedPtr params) override;

 private:
  // The key with its binary header, in secure big-endian memory.
  util::SecureBuffer _SerializedKey() const;

  AsymmetricKey::SharedPtr key;
  SymmetricKey::SharedPtr symmetricKey;
};

}  // namespace crypto
}  // namespace ostrel
