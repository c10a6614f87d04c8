/*
 * Agrees on a symmetric key by Diffie-Hellman over DH, EC or X25519 params. The initiator is built
 * from chosen settings, the receiver from the initiator's DHEParams; both generate a key pair on
 * the same params and hand out their settings and public key through GetParams.
 * DeriveSharedSymmetricKey then takes the other side's object, insists that its settings equal its
 * own, computes the raw secret and derives the key with a salt extended by both public keys.
 * DHEParams travels as JSON, XML or binary, and its readers limit the numbers they accept.
 */
#include "ostrel/crypto/DHEKeyExchange.h"

#include <openssl/dh.h>
#include <openssl/evp.h>

#include <pugixml.hpp>

#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "DHEKeyExchange::DHEParams";
constexpr util::ui16 VERSION = 1;

// Keeps out params whose keys are made for signing, and treats null as unsuitable instead of
// dereferencing it.
bool IsAgreementType(const crypto::Params::SharedPtr& params) {
  if (!params) return false;
  const char* type = params->GetKeyType();
  return type == KeyType::DH || type == KeyType::EC || type == KeyType::X25519;
}

// A null pointer or a zero length means no salt and gives an empty vector.
std::vector<util::ui8> BytesOf(const void* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return {};
  const auto* begin = static_cast<const util::ui8*>(bytes);
  return std::vector<util::ui8>(begin, begin + length);
}

// The body of an object's binary form, to compare two objects byte for byte.
std::string BodyOf(const util::Serializable& object) {
  util::Buffer body(util::BigEndian, object.Size());
  object.Write(body);
  return body.ToString();
}

// A plain unsigned decimal number of at most limit; anything else throws Exception 87.
std::size_t DecimalAttribute(const pugi::xml_node& node, const char* name, std::size_t limit) {
  const std::string text = node.attribute(name).value();
  // A missing attribute reads as empty text in pugixml and is refused here. The largest 64-bit
  // number has 20 digits, so longer text cannot be in range.
  OSTREL_CRYPTO_CHECK_ARGUMENT(!text.empty() && text.size() <= 20);
  util::ui64 value = 0;
  for (const char c : text) {
    OSTREL_CRYPTO_CHECK_ARGUMENT(c >= '0' && c <= '9');
    // Tests value * 10 + digit <= limit without forming the product, which might overflow. With a
    // limit of 64 and value 6, the digit 4 passes since (64 - 4) / 10 is 6, while 5 fails since
    // (64 - 5) / 10 is 5.
    OSTREL_CRYPTO_CHECK_ARGUMENT(value <= (limit - static_cast<util::ui64>(c - '0')) / 10);
    value = value * 10 + static_cast<util::ui64>(c - '0');
  }
  return static_cast<std::size_t>(value);
}

std::string StringMember(const util::JSON::Object& object, const char* name) {
  return util::GetMember<util::JSON::String>(object, name)->value;
}

// An embedded object of the expected class; one of another class throws Exception 87.
template <typename T, typename Form>
util::RefCounted::SharedPtr<T> ReadEmbedded(Form&& form) {
  util::RefCounted::SharedPtr<T> object;
  form >> object;
  OSTREL_CRYPTO_CHECK_ARGUMENT(object);
  return object;
}

// The shared secret of an OpenSSL key pair and the peer's public key. DH secrets keep the
// prime's length (leading zeros kept), so both sides and other tools get the same bytes.
util::SecureVector<util::ui8> OpenSSLSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new(own, OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_derive_init(ctx.get()));
  if (EVP_PKEY_get_base_id(own) == EVP_PKEY_DH) {
    // Without padding OpenSSL drops leading zero bytes of a DH secret, so its length would now and
    // then be shorter.
    OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1));
  }
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_derive_set_peer(ctx.get(), peer));
  std::size_t length = 0;
  // The first call, without a buffer, asks for the greatest length; the second fills the buffer
  // and reports what it really wrote, and the vector is cut to that.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_derive(ctx.get(), nullptr, &length));
  util::SecureVector<util::ui8> secret(length);
  std::size_t written = length;
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_derive(ctx.get(), secret.data(), &written));
  secret.resize(written);
  return secret;
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(DHEKeyExchange::DHEParams)

DHEKeyExchange::DHEParams::DHEParams() = default;

// publicKey may be null at this point: the exchange creates the settings first and fills it in
// once its key pair exists.
DHEKeyExchange::DHEParams::DHEParams(const ID& id_, crypto::Params::SharedPtr params_,
                                     std::vector<util::ui8> salt_, std::size_t keyLength_,
                                     std::string messageDigestName_, std::size_t count_,
                                     const ID& keyId_, std::string keyName_,
                                     std::string keyDescription_,
                                     AsymmetricKey::SharedPtr publicKey_)
    : Params(id_),
      params(std::move(params_)),
      salt(std::move(salt_)),
      keyLength(keyLength_),
      messageDigestName(std::move(messageDigestName_)),
      count(count_),
      keyId(keyId_),
      keyName(std::move(keyName_)),
      keyDescription(std::move(keyDescription_)),
      publicKey(std::move(publicKey_)) {}

// Sizing and writing dereference both pointers, so an object that was default constructed and
// never read is refused first.
void DHEKeyExchange::DHEParams::_CheckWritable() const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(params && publicKey);
}

// Keeps a received object from dictating an arbitrary key length or count for the derivation. The
// JSON and binary readers call it; the XML reader passes the same limits to DecimalAttribute.
void DHEKeyExchange::DHEParams::_CheckBounds() const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(keyLength <= SymmetricKey::MAX_KEY_LENGTH && count <= MAX_COUNT);
}

std::size_t DHEKeyExchange::DHEParams::Size() const { return Params::Size() + _SignedFieldsSize(); }

const char* DHEKeyExchange::DHEParams::Type() const { return TYPE; }

util::ui16 DHEKeyExchange::DHEParams::Version() const { return VERSION; }

std::size_t DHEKeyExchange::DHEParams::_SignedFieldsSize() const {
  _CheckWritable();
  // The terms must match _WriteSignedFields one for one, since Size promises the bytes that Write
  // produces. A field added to one belongs in the other and in the binary Read.
  return params->GetSize() + util::Serializer::Size(salt) + util::SizeT::Size(keyLength) +
         util::Serializer::Size(messageDigestName) + util::SizeT::Size(count) + ID::SIZE +
         util::Serializer::Size(keyName) + util::Serializer::Size(keyDescription) +
         publicKey->GetSize();
}

void DHEKeyExchange::DHEParams::_WriteSignedFields(util::Serializer& serializer) const {
  // This order is the binary format: params first, publicKey last, with the two numbers as
  // util::SizeT. The binary Read takes the fields back in the same order.
  _CheckWritable();
  serializer << *params << salt << util::SizeT(keyLength) << messageDigestName << util::SizeT(count)
             << keyId << keyName << keyDescription << *publicKey;
}

void DHEKeyExchange::DHEParams::Read(const TextHeader& header, const util::JSON::Object& object) {
  Params::Read(header, object);
  salt = HexToBytes(StringMember(object, "Salt"));
  keyLength = util::GetMember<util::JSON::Number>(object, "KeyLength")->To<util::ui64>();
  messageDigestName = StringMember(object, "MessageDigestName");
  count = util::GetMember<util::JSON::Number>(object, "Count")->To<util::ui64>();
  // The numbers are checked before the embedded params and key are read, so an object out of range
  // is refused early.
  _CheckBounds();
  keyId = ID::FromHexString(StringMember(object, "KeyId"));
  keyName = StringMember(object, "KeyName");
  keyDescription = StringMember(object, "KeyDescription");
  params = ReadEmbedded<crypto::Params>(*util::GetMember<util::JSON::Object>(object, "Params"));
  publicKey =
      ReadEmbedded<AsymmetricKey>(*util::GetMember<util::JSON::Object>(object, "PublicKey"));
}

void DHEKeyExchange::DHEParams::Read(const TextHeader& header, const pugi::xml_node& node) {
  Params::Read(header, node);
  salt = HexToBytes(node.attribute("Salt").value());
  keyLength = DecimalAttribute(node, "KeyLength", SymmetricKey::MAX_KEY_LENGTH);
  messageDigestName = node.attribute("MessageDigestName").value();
  count = DecimalAttribute(node, "Count", MAX_COUNT);
  keyId = ID::FromHexString(node.attribute("KeyId").value());
  keyName = node.attribute("KeyName").value();
  keyDescription = node.attribute("KeyDescription").value();
  params = ReadEmbedded<crypto::Params>(node.child("Params"));
  publicKey = ReadEmbedded<AsymmetricKey>(node.child("PublicKey"));
}

void DHEKeyExchange::DHEParams::Read(const BinHeader& header, util::Serializer& serializer) {
  Params::Read(header, serializer);
  params = ReadEmbedded<crypto::Params>(serializer);
  // The two lengths pass through util::SizeT, the form in which they were written, and are checked
  // before the rest of the stream is read.
  util::SizeT length;
  util::SizeT rounds;
  serializer >> salt >> length >> messageDigestName >> rounds;
  keyLength = static_cast<std::size_t>(length.value);
  count = static_cast<std::size_t>(rounds.value);
  _CheckBounds();
  serializer >> keyId >> keyName >> keyDescription;
  publicKey = ReadEmbedded<AsymmetricKey>(serializer);
}

void DHEKeyExchange::DHEParams::Write(util::JSON::Object& object) const {
  _CheckWritable();
  Params::Write(object);
  object.Add("Salt", BytesToHex(salt));
  object.Add("KeyLength", static_cast<util::ui64>(keyLength));
  object.Add("MessageDigestName", messageDigestName);
  object.Add("Count", static_cast<util::ui64>(count));
  object.Add("KeyId", keyId.ToHexString());
  object.Add("KeyName", keyName);
  object.Add("KeyDescription", keyDescription);
  // Both embedded objects are written the same way, each into a JSON object of its own under its
  // name. The raw pointers are borrowed; params and publicKey keep the objects alive.
  for (const auto& embedded :
       {std::make_pair("Params", static_cast<const util::Serializable*>(params.Get())),
        std::make_pair("PublicKey", static_cast<const util::Serializable*>(publicKey.Get()))}) {
    util::RefCounted::SharedPtr<util::JSON::Object> member(new util::JSON::Object());
    *member << *embedded.second;
    object.Add(embedded.first, member);
  }
}

void DHEKeyExchange::DHEParams::Write(pugi::xml_node& node) const {
  _CheckWritable();
  Params::Write(node);
  node.append_attribute("Salt").set_value(BytesToHex(salt).c_str());
  node.append_attribute("KeyLength").set_value(std::to_string(keyLength).c_str());
  node.append_attribute("MessageDigestName").set_value(messageDigestName.c_str());
  node.append_attribute("Count").set_value(std::to_string(count).c_str());
  node.append_attribute("KeyId").set_value(keyId.ToHexString().c_str());
  node.append_attribute("KeyName").set_value(keyName.c_str());
  node.append_attribute("KeyDescription").set_value(keyDescription.c_str());
  pugi::xml_node paramsNode = node.append_child("Params");
  paramsNode << *params;
  pugi::xml_node publicKeyNode = node.append_child("PublicKey");
  publicKeyNode << *publicKey;
}

void DHEKeyExchange::DHEParams::Write(util::Serializer& serializer) const {
  // The base part has to come first, because the binary Read lets the base class read before it
  // takes the fields.
  Params::Write(serializer);
  _WriteSignedFields(serializer);
}

void DHEKeyExchange::DHEParams::StaticInit() { RegisterType<DHEParams>(TYPE); }

DHEKeyExchange::DHEKeyExchange(const ID& id_, crypto::Params::SharedPtr params, const void* salt,
                               std::size_t saltLength, std::size_t keyLength,
                               const EVP_MD* messageDigest, std::size_t count, const ID& keyId,
                               const std::string& keyName, const std::string& keyDescription)
    : KeyExchange(id_), initiator(true) {
  // The check comes before the params are moved into the settings and before _MakeKeys creates a
  // key on them. The digest is kept by name, which is the form that travels to the other side.
  OSTREL_CRYPTO_CHECK_ARGUMENT(IsAgreementType(params));
  settings = DHEParams::SharedPtr(
      new DHEParams(id_, std::move(params), BytesOf(salt, saltLength), keyLength,
                    CipherSuite::GetOpenSSLMessageDigestName(messageDigest), count, keyId, keyName,
                    keyDescription, AsymmetricKey::SharedPtr()));
  _MakeKeys();
}

// Builds the answering side. It adopts the initiator's ID and settings unchanged, as
// DeriveSharedSymmetricKey on either side requires equality. The initiator's public key is not
// kept here; it is read from the object passed in for the derivation.
DHEKeyExchange::DHEKeyExchange(KeyExchange::Params::SharedPtr params)
    : KeyExchange(ID::Empty), initiator(false) {
  const auto* peer = dynamic_cast<const DHEParams*>(params.Get());
  // A dynamic_cast of a null pointer gives null, so missing params and params of another exchange
  // class fail the same test.
  OSTREL_CRYPTO_CHECK_ARGUMENT(peer != nullptr && IsAgreementType(peer->params));
  id = peer->GetID();
  settings = DHEParams::SharedPtr(new DHEParams(
      id, peer->params, peer->salt, peer->keyLength, peer->messageDigestName, peer->count,
      peer->keyId, peer->keyName, peer->keyDescription, AsymmetricKey::SharedPtr()));
  _MakeKeys();
}

// Generates a new key pair on the settings' params and puts the public half where GetParams will
// find it. Both constructors end with this call, so settings always has a public key afterwards.
void DHEKeyExchange::_MakeKeys() {
  key = settings->params->CreateKey(ID(), std::string(), std::string());
  settings->publicKey = key->GetPublicKey(ID(), std::string(), std::string());
}

// Returns a new object on each call, so that signing one or changing its fields does not reach the
// settings used for the derivation. The params and the public key themselves are shared, not
// copied.
DHEKeyExchange::DHEParams::SharedPtr DHEKeyExchange::_Settings() const {
  const DHEParams& own = *settings;
  return DHEParams::SharedPtr(new DHEParams(id, own.params, own.salt, own.keyLength,
                                            own.messageDigestName, own.count, own.keyId,
                                            own.keyName, own.keyDescription, own.publicKey));
}

KeyExchange::Params::SharedPtr DHEKeyExchange::GetParams(AsymmetricKey::SharedPtr privateKey,
                                                         MessageDigest::SharedPtr messageDigest) {
  DHEParams::SharedPtr params = _Settings();
  // Signs only if both a key and a digest are given; with either one missing the params go out
  // unsigned.
  if (privateKey && messageDigest) params->CreateSignature(privateKey, messageDigest);
  return params;
}

util::SecureVector<util::ui8> DHEKeyExchange::ComputeSharedSecret(
    const AsymmetricKey& privateKey, const AsymmetricKey& peerPublicKey) {
  // X25519 keys are handled by this library's own code, DH and EC keys by OpenSSL. A peer key held
  // in the other class makes its cast null and fails the check, so the two kinds cannot be mixed.
  if (privateKey.GetKeyType() == KeyType::X25519) {
    const auto* own = dynamic_cast<const X25519AsymmetricKey*>(&privateKey);
    const auto* peer = dynamic_cast<const X25519AsymmetricKey*>(&peerPublicKey);
    OSTREL_CRYPTO_CHECK_ARGUMENT(own != nullptr && own->IsPrivate() && peer != nullptr);
    util::SecureVector<util::ui8> secret(X25519::KEY_LENGTH);
    X25519::ComputeSharedSecret(own->GetKey(), peer->GetKey(), secret.data());
    return secret;
  }
  const auto* own = dynamic_cast<const OpenSSLAsymmetricKey*>(&privateKey);
  const auto* peer = dynamic_cast<const OpenSSLAsymmetricKey*>(&peerPublicKey);
  OSTREL_CRYPTO_CHECK_ARGUMENT(
      own != nullptr && own->IsPrivate() && peer != nullptr &&
      (own->GetKeyType() == KeyType::DH || own->GetKeyType() == KeyType::EC));
  return OpenSSLSecret(own->GetKey(), peer->GetKey());
}

SymmetricKey::SharedPtr DHEKeyExchange::DeriveSharedSymmetricKey(
    KeyExchange::Params::SharedPtr params) {
  const auto* peer = dynamic_cast<const DHEParams*>(params.Get());
  OSTREL_CRYPTO_CHECK_ARGUMENT(peer != nullptr && peer->params && peer->publicKey);
  // Own values are used from here on. The peer's object contributes its public key and is
  // otherwise only compared with the settings, params included, by type name and binary body.
  const DHEParams& own = *settings;
  // Both sides state the same settings; an object that differs was changed on its way.
  OSTREL_CRYPTO_CHECK_ARGUMENT(
      peer->GetID() == id && peer->salt == own.salt && peer->keyLength == own.keyLength &&
      peer->messageDigestName == own.messageDigestName && peer->count == own.count &&
      peer->keyId == own.keyId && peer->keyName == own.keyName &&
      peer->keyDescription == own.keyDescription &&
      peer->params->Type() == std::string(own.params->Type()) &&
      BodyOf(*peer->params) == BodyOf(*own.params));

  const util::SecureVector<util::ui8> secret = ComputeSharedSecret(*key, *peer->publicKey);

  // The roles fix the order: the initiator's key comes first on both sides. Ordering by own and
  // peer instead would give the two sides different salts and so different keys.
  const AsymmetricKey& initiatorKey = initiator ? *own.publicKey : *peer->publicKey;
  const AsymmetricKey& receiverKey = initiator ? *peer->publicKey : *own.publicKey;
  util::Buffer salt(util::BigEndian, util::Serializer::Size(own.salt) + initiatorKey.GetSize() +
                                         receiverKey.GetSize());
  // With both public keys in the salt, the derived key depends on the keys exchanged and not just
  // on the secret. If a public key was altered on its way, the two sides build different salts and
  // do not arrive at a common key.
  salt << own.salt << initiatorKey << receiverKey;
  // The unread part of the buffer is exactly what was just written. The result carries the key ID,
  // name and description from the settings, so both sides label the shared key alike.
  return SymmetricKey::FromSecretAndSalt(
      secret.data(), secret.size(), salt.data + salt.readOffset, salt.GetUnreadCount(),
      own.keyLength, CipherSuite::GetOpenSSLMessageDigest(own.messageDigestName), own.count,
      own.keyId, own.keyName, own.keyDescription);
}

}  // namespace crypto
}  // namespace ostrel
