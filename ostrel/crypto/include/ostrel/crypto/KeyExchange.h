#pragma once
// KeyExchange: one side of an exchange by which two parties, an initiator and a receiver, end
// up holding the same SymmetricKey after each has sent the other one parameter object
// (KeyExchange::Params). A parameter object carries the exchange's id and may be signed: the
// signature covers the object's signed bytes (its id and its own fields in their binary
// encodings, in a big-endian buffer), never the signature fields. Exchanges and parameter
// objects are not locked: one thread at a time uses an object; shared pointers may cross
// threads.

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/RefCounted.h"
#include "ostrel/util/Serializable.h"

namespace ostrel {
namespace crypto {

class KeyExchange : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<KeyExchange>;

  // Forms: binary the Id (32 bytes), Signature (SizeT count and bytes), SignatureKeyId (32
  // bytes) and SignatureMessageDigestName (serializer string); XML attributes and JSON string
  // members of those names in that order, bytes and ids as lower-case hexadecimal (an empty
  // byte field is the empty text). The concrete classes append their fields.
  class Params : public util::Serializable {
   public:
    using SharedPtr = util::RefCounted::SharedPtr<Params>;

    // A random Id (for the readers); or the exchange's id. Unsigned either way.
    Params();
    explicit Params(const ID& id_);

    const ID& GetID() const { return id; }
    const std::vector<util::ui8>& GetSignature() const { return signature; }
    const ID& GetSignatureKeyId() const { return signatureKeyId; }
    const std::string& GetSignatureMessageDigestName() const { return signatureMessageDigestName; }

    // Signs the object's signed bytes with the private key and digest, and records the key's
    // Id and the digest's name. Null arguments throw Exception 87; a public key throws the
    // authenticator's "Authenticator is setup for verify operation.".
    virtual void CreateSignature(AsymmetricKey::SharedPtr privateKey,
                                 MessageDigest::SharedPtr messageDigest);
    // Whether the signature verifies. Null arguments, a key whose Id is not SignatureKeyId or
    // a digest whose name is not SignatureMessageDigestName throw Exception 87; an unsigned
    // object throws -1 "Params (%s) are not signed." (its Id).
    virtual bool ValidateSignature(AsymmetricKey::SharedPtr publicKey,
                                   MessageDigest::SharedPtr messageDigest) const;

    std::size_t Size() const override;
    // The four fields. A malformed Id or SignatureKeyId throws as ID::FromHexString; a byte
    // text of odd length or with a non-digit throws the hexadecimal decoder's error; a JSON
    // member of another kind -1 "Value type %s is not %s.".
    void Read(const TextHeader& header, const util::JSON::Object& object) override;
    void Read(const TextHeader& header, const pugi::xml_node& node) override;
    void Read(const BinHeader& header, util::Serializer& serializer) override;
    void Write(util::JSON::Object& object) const override;
    void Write(pugi::xml_node& node) const override;
    void Write(util::Serializer& serializer) const override;

   protected:
    // The bytes the signature covers, written after the Id: the concrete class's own fields.
    virtual std::size_t _SignedFieldsSize() const = 0;
    virtual void _WriteSignedFields(util::Serializer& serializer) const = 0;

   private:
    // The signed bytes in a big-endian buffer of exactly their length.
    util::Buffer _SignedBytes() const;

    ID id;
    std::vector<util::ui8> signature;
    ID signatureKeyId = ID::Empty;
    std::string signatureMessageDigestName;
  };

  explicit KeyExchange(const ID& id_) : id(id_) {}

  const ID& GetID() const { return id; }

  // This side's parameter object for the peer, signed with the key and digest when both are
  // given (unsigned when either is missing).
  virtual Params::SharedPtr GetParams(AsymmetricKey::SharedPtr privateKey = {},
                                      MessageDigest::SharedPtr messageDigest = {}) = 0;
  // The shared key, given the peer's parameter object.
  virtual SymmetricKey::SharedPtr DeriveSharedSymmetricKey(Params::SharedPtr params) = 0;

 protected:
  ID id;
};

// Hexadecimal text of bytes for the text forms, the empty text for none; and back (the empty
// text gives no bytes; an odd length or a non-digit throws the decoder's error).
std::string BytesToHex(const std::vector<util::ui8>& bytes);
std::vector<util::ui8> HexToBytes(const std::string& text);

}  // namespace crypto
}  // namespace ostrel
