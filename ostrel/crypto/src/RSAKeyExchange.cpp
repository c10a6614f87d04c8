/*
 * Shares a symmetric key between a side holding an RSA public key and the side holding its private
 * key. The public side derives the key from random bytes, and its GetParams encrypts the
 * serialized key. The private side's constructor decrypts it from those parameters, and its
 * GetParams answers with a signature over the same serialized bytes. The public side then passes
 * the answer to DeriveSharedSymmetricKey, which returns the key only if the signature verifies.
 * RSAParams carries either payload in one buffer, so its meaning depends on which side made it.
 */
#include "ostrel/crypto/RSAKeyExchange.h"

#include <openssl/evp.h>

#include <pugixml.hpp>

#include "ostrel/crypto/Authenticator.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSA.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/RandomSource.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "RSAKeyExchange::RSAParams";
constexpr util::ui16 VERSION = 1;
// OpenSSL's OAEP padding code.
constexpr util::i32 OAEP = 4;

bool IsRSA(const AsymmetricKey::SharedPtr& key) { return key && key->GetKeyType() == KeyType::RSA; }

// Use together with GetUnreadCount(), which gives the number of bytes from this pointer on.
const util::ui8* UnreadBytes(const util::Buffer& buffer) { return buffer.data + buffer.readOffset; }

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(RSAKeyExchange::RSAParams)

RSAKeyExchange::RSAParams::RSAParams() = default;

RSAKeyExchange::RSAParams::RSAParams(const ID& id_, const ID& keyId_,
                                     std::vector<util::ui8> buffer_)
    : Params(id_), keyId(keyId_), buffer(std::move(buffer_)) {}

std::size_t RSAKeyExchange::RSAParams::Size() const { return Params::Size() + _SignedFieldsSize(); }

const char* RSAKeyExchange::RSAParams::Type() const { return TYPE; }

util::ui16 RSAKeyExchange::RSAParams::Version() const { return VERSION; }

// Must count exactly what _WriteSignedFields writes, since Size() adds it to the base size; a new
// field has to go into both.
std::size_t RSAKeyExchange::RSAParams::_SignedFieldsSize() const {
  return ID::SIZE + util::Serializer::Size(buffer);
}

void RSAKeyExchange::RSAParams::_WriteSignedFields(util::Serializer& serializer) const {
  serializer << keyId << buffer;
}

void RSAKeyExchange::RSAParams::Read(const TextHeader& header, const util::JSON::Object& object) {
  Params::Read(header, object);
  keyId = ID::FromHexString(util::GetMember<util::JSON::String>(object, "KeyId")->value);
  buffer = HexToBytes(util::GetMember<util::JSON::String>(object, "Buffer")->value);
}

void RSAKeyExchange::RSAParams::Read(const TextHeader& header, const pugi::xml_node& node) {
  Params::Read(header, node);
  keyId = ID::FromHexString(node.attribute("KeyId").value());
  buffer = HexToBytes(node.attribute("Buffer").value());
}

void RSAKeyExchange::RSAParams::Read(const BinHeader& header, util::Serializer& serializer) {
  Params::Read(header, serializer);
  // The order must match _WriteSignedFields, because the binary form has no field names.
  serializer >> keyId >> buffer;
}

void RSAKeyExchange::RSAParams::Write(util::JSON::Object& object) const {
  Params::Write(object);
  object.Add("KeyId", keyId.ToHexString());
  object.Add("Buffer", BytesToHex(buffer));
}

void RSAKeyExchange::RSAParams::Write(pugi::xml_node& node) const {
  Params::Write(node);
  node.append_attribute("KeyId").set_value(keyId.ToHexString().c_str());
  node.append_attribute("Buffer").set_value(BytesToHex(buffer).c_str());
}

void RSAKeyExchange::RSAParams::Write(util::Serializer& serializer) const {
  Params::Write(serializer);
  _WriteSignedFields(serializer);
}

// Registers under the same name that Type() returns.
void RSAKeyExchange::RSAParams::StaticInit() { RegisterType<RSAParams>(TYPE); }

RSAKeyExchange::RSAKeyExchange(const ID& id_, AsymmetricKey::SharedPtr key_,
                               std::size_t secretLength, const void* salt, std::size_t saltLength,
                               std::size_t keyLength, const EVP_MD* messageDigest,
                               std::size_t count, const ID& keyId, const std::string& keyName,
                               const std::string& keyDescription)
    : KeyExchange(id_), key(std::move(key_)) {
  // IsRSA also rejects a null key, so it must stand ahead of IsPrivate().
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsRSA(key) && !key->IsPrivate() && secretLength > 0 &&
                               messageDigest != nullptr && count > 0);
  util::SecureVector<util::ui8> secret(secretLength);
  // A short read is refused, because the rest of the secret would not be random and the key would
  // be derived from it all the same.
  if (util::RandomSource::Instance().GetBytes(secret.data(), secretLength) < secretLength) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for key.", secretLength);
  }
  symmetricKey =
      SymmetricKey::FromSecretAndSalt(secret.data(), secretLength, salt, saltLength, keyLength,
                                      messageDigest, count, keyId, keyName, keyDescription);
}

RSAKeyExchange::RSAKeyExchange(AsymmetricKey::SharedPtr key_, KeyExchange::Params::SharedPtr params)
    : KeyExchange(ID::Empty), key(std::move(key_)) {
  const auto* rsaParams = dynamic_cast<const RSAParams*>(params.Get());
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsRSA(key) && key->IsPrivate() && rsaParams != nullptr);
  // The base was started with ID::Empty because params could be null or of another type until the
  // check above. Both sides now share the sender's exchange ID.
  id = rsaParams->GetID();
  const std::vector<util::ui8>& encrypted = rsaParams->GetBuffer();
  OSTREL_CRYPTO_CHECK_ARGUMENT(!encrypted.empty());
  // The true argument puts the plaintext, which contains the key, in secure memory.
  util::Buffer decrypted =
      RSADecrypt(encrypted.data(), encrypted.size(), key, OAEP, true, util::BigEndian);
  // Only a symmetric key may arrive here: any other registered type would leave the exchange
  // without a key.
  util::Serializable::BinHeader header;
  // Reads the header through a second buffer over the same bytes, so the read offset of decrypted
  // does not move and the full read below still starts at the header.
  util::TenantReadBuffer peek(util::BigEndian, UnreadBytes(decrypted), decrypted.GetUnreadCount());
  peek >> header;
  OSTREL_CRYPTO_CHECK_ARGUMENT(header.type == "SymmetricKey");
  decrypted >> symmetricKey;
  OSTREL_CRYPTO_CHECK_ARGUMENT(symmetricKey);
}

// These bytes are both what is encrypted and what is signed. Each side serializes its own copy, so
// the signature verifies only if the ID, name, description and key bytes agree; a change in the
// format must reach both sides together.
util::SecureBuffer RSAKeyExchange::_SerializedKey() const {
  util::SecureBuffer serialized(util::BigEndian, symmetricKey->GetSize());
  serialized << *symmetricKey;
  return serialized;
}

KeyExchange::Params::SharedPtr RSAKeyExchange::GetParams(AsymmetricKey::SharedPtr privateKey,
                                                         MessageDigest::SharedPtr messageDigest) {
  const util::SecureBuffer serialized = _SerializedKey();
  util::Buffer made;
  // The private side proves that it could decrypt the key by signing it; the public side sends the
  // key itself, encrypted.
  if (key->IsPrivate()) {
    Authenticator authenticator(key, MessageDigest::SharedPtr(new MessageDigest(EVP_sha256())));
    made = authenticator.SignBuffer(UnreadBytes(serialized), serialized.GetUnreadCount());
  } else {
    made = RSAEncrypt(UnreadBytes(serialized), serialized.GetUnreadCount(), key, OAEP);
  }
  RSAParams::SharedPtr params(new RSAParams(
      id, key->GetID(),
      std::vector<util::ui8>(UnreadBytes(made), UnreadBytes(made) + made.GetUnreadCount())));
  // The parameters are signed only when both the key and the digest are given; with either one
  // null they go out unsigned.
  if (privateKey && messageDigest) params->CreateSignature(privateKey, messageDigest);
  return params;
}

SymmetricKey::SharedPtr RSAKeyExchange::DeriveSharedSymmetricKey(
    KeyExchange::Params::SharedPtr params) {
  // The private side already got the key in its constructor, so params is ignored here and may be
  // null.
  if (key->IsPrivate()) return symmetricKey;
  const auto* rsaParams = dynamic_cast<const RSAParams*>(params.Get());
  OSTREL_CRYPTO_CHECK_ARGUMENT(rsaParams != nullptr);
  const std::vector<util::ui8>& signature = rsaParams->GetBuffer();
  const util::SecureBuffer serialized = _SerializedKey();
  // The digest must be the one GetParams signs with, or no signature would verify.
  Authenticator authenticator(key, MessageDigest::SharedPtr(new MessageDigest(EVP_sha256())));
  if (!authenticator.VerifyBufferSignature(UnreadBytes(serialized), serialized.GetUnreadCount(),
                                           signature.data(), signature.size())) {
    OSTREL_UTIL_THROW_MESSAGE("Key (%s) failed signature verification.",
                              symmetricKey->GetID().ToHexString().c_str());
  }
  return symmetricKey;
}

}  // namespace crypto
}  // namespace ostrel
