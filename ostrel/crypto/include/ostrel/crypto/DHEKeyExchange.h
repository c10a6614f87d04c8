#pragma once
// DHEKeyExchange: ephemeral Diffie-Hellman over finite-field DH, elliptic-curve or X25519
// parameters. Both sides make a fresh key pair from the same parameters, send each other their
// public keys, compute the same shared secret and derive the SymmetricKey from it with
// SymmetricKey::FromSecretAndSalt, salted with the initiator's salt and both public keys. The
// initiator chooses the parameters and the derivation settings; the receiver takes them from
// the initiator's DHEParams. Each side derives with the settings it holds and refuses a peer
// object that states other settings, so a changed message cannot weaken the key. One thread
// at a time uses an exchange.

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/crypto/KeyExchange.h"
#include "ostrel/crypto/Params.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {

class DHEKeyExchange : public KeyExchange {
 public:
  // The settings of an exchange and the sender's public key. Stored as
  // "DHEKeyExchange::DHEParams" version 1: the base fields, then Params (framed object), Salt
  // (bytes), KeyLength (SizeT), MessageDigestName (string), Count (SizeT), KeyId (32 bytes),
  // KeyName, KeyDescription (strings) and PublicKey (framed object). XML: the scalars as
  // attributes in that order (bytes and ids hexadecimal, numbers decimal), then the child
  // elements "Params" and "PublicKey"; JSON: members in that order, the two objects as
  // members. Reading refuses a KeyLength above 64 or a Count above MAX_COUNT, and numbers
  // that are not plain decimal, with Exception 87.
  class DHEParams : public KeyExchange::Params {
   public:
    using SharedPtr = util::RefCounted::SharedPtr<DHEParams>;
    OSTREL_UTIL_DECLARE_HEAP(DHEKeyExchange::DHEParams, 16)

    // The most digest rounds a received object may ask for.
    static constexpr std::size_t MAX_COUNT = std::size_t(1) << 20;

    DHEParams(const ID& id_, crypto::Params::SharedPtr params_, std::vector<util::ui8> salt_,
              std::size_t keyLength_, std::string messageDigestName_, std::size_t count_,
              const ID& keyId_, std::string keyName_, std::string keyDescription_,
              AsymmetricKey::SharedPtr publicKey_);

    const crypto::Params::SharedPtr& GetParams() const { return params; }
    const std::vector<util::ui8>& GetSalt() const { return salt; }
    std::size_t GetKeyLength() const { return keyLength; }
    const std::string& GetMessageDigestName() const { return messageDigestName; }
    std::size_t GetCount() const { return count; }
    const ID& GetKeyId() const { return keyId; }
    const std::string& GetKeyName() const { return keyName; }
    const std::string& GetKeyDescription() const { return keyDescription; }
    const AsymmetricKey::SharedPtr& GetPublicKey() const { return publicKey; }

    std::size_t Size() const override;
    const char* Type() const override;
    util::ui16 Version() const override;
    // A missing or unregistered embedded object throws the readers' errors; an embedded object
    // of the wrong kind throws Exception 87.
    void Read(const TextHeader& header, const util::JSON::Object& object) override;
    void Read(const TextHeader& header, const pugi::xml_node& node) override;
    void Read(const BinHeader& header, util::Serializer& serializer) override;
    // Writing an object without Params or PublicKey throws Exception 87.
    void Write(util::JSON::Object& object) const override;
    void Write(pugi::xml_node& node) const override;
    void Write(util::Serializer& serializer) const override;

    // Registers "DHEKeyExchange::DHEParams" once per process.
    static void StaticInit();

   protected:
    std::size_t _SignedFieldsSize() const override;
    void _WriteSignedFields(util::Serializer& serializer) const override;

   private:
    friend class util::Serializable;
    friend class DHEKeyExchange;
    // A random Id and KeyId, nothing else, for the readers.
    DHEParams();
    void _CheckWritable() const;
    void _CheckBounds() const;

    crypto::Params::SharedPtr params;
    std::vector<util::ui8> salt;
    std::size_t keyLength = 0;
    std::string messageDigestName;
    std::size_t count = 0;
    ID keyId;
    std::string keyName;
    std::string keyDescription;
    AsymmetricKey::SharedPtr publicKey;
  };

  // The initiator. Parameters of type DH, EC or X25519 (else Exception 87); the salt may be
  // null. A digest outside the suite's three, a keyLength or count of 0 fail only when deriving.
  DHEKeyExchange(const ID& id_, crypto::Params::SharedPtr params, const void* salt,
                 std::size_t saltLength, std::size_t keyLength, const EVP_MD* messageDigest,
                 std::size_t count, const ID& keyId, const std::string& keyName,
                 const std::string& keyDescription);
  // The receiver, from the initiator's DHEParams with parameters of type DH, EC or X25519
  // (else Exception 87).
  explicit DHEKeyExchange(KeyExchange::Params::SharedPtr params);

  // This side's settings and public key.
  KeyExchange::Params::SharedPtr GetParams(AsymmetricKey::SharedPtr privateKey = {},
                                           MessageDigest::SharedPtr messageDigest = {}) override;
  // The key agreed with the peer's DHEParams. Another class, a missing public key or one of
  // another kind, settings that differ from this side's, a KeyLength or Count of 0 or a digest
  // name outside the suite's three throw Exception 87; OpenSSL refusing the peer's key (other
  // parameters) throws the OpenSSL error; an X25519 secret of zeros throws Exception 87.
  SymmetricKey::SharedPtr DeriveSharedSymmetricKey(KeyExchange::Params::SharedPtr params) override;

  // The agreed secret of a private key and a peer's public key of the same kind: DH (as long
  // as the prime, leading zeros kept), EC or X25519. Keys of other kinds throw Exception 87,
  // keys OpenSSL refuses the OpenSSL error, an X25519 secret of zeros Exception 87.
  static util::SecureVector<util::ui8> ComputeSharedSecret(const AsymmetricKey& privateKey,
                                                           const AsymmetricKey& peerPublicKey);

 private:
  // This side's settings and public key as an object.
  DHEParams::SharedPtr _Settings() const;
  // Makes the ephemeral key pair from the parameters.
  void _MakeKeys();

  bool initiator;
  DHEParams::SharedPtr settings;
  AsymmetricKey::SharedPtr key;
};

}  // namespace crypto
}  // namespace ostrel
