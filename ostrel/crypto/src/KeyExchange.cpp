/*
 * Signs and checks key exchange parameters and moves them to and from JSON, XML and binary form.
 * The signature covers the ID and whatever _WriteSignedFields adds, put together anew by
 * _SignedBytes both for signing and for checking. Beside the signature, the ID of the signing key
 * and the name of its digest are kept, so that ValidateSignature can refuse others than those. An
 * empty signature stands for parameters that are not signed.
 */
#include "ostrel/crypto/KeyExchange.h"

#include <pugixml.hpp>

#include "ostrel/crypto/Authenticator.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {
namespace {

std::string StringMember(const util::JSON::Object& object, const char* name) {
  return util::GetMember<util::JSON::String>(object, name)->value;
}

}  // namespace

// Empty bytes become empty text without a call to the encoder, and HexToBytes does the reverse, so
// the unsigned state survives a round trip.
std::string BytesToHex(const std::vector<util::ui8>& bytes) {
  return bytes.empty() ? std::string() : util::HexEncodeBuffer(bytes.data(), bytes.size());
}

std::vector<util::ui8> HexToBytes(const std::string& text) {
  return text.empty() ? std::vector<util::ui8>() : util::HexDecodeBuffer(text);
}

KeyExchange::Params::Params() = default;

KeyExchange::Params::Params(const ID& id_) : id(id_) {}

util::Buffer KeyExchange::Params::_SignedBytes() const {
  // Byte order, field order and content are part of what is signed: a change here makes signatures
  // already made fail.
  util::Buffer bytes(util::BigEndian, ID::SIZE + _SignedFieldsSize());
  bytes << id;
  _WriteSignedFields(bytes);
  return bytes;
}

void KeyExchange::Params::CreateSignature(AsymmetricKey::SharedPtr privateKey,
                                          MessageDigest::SharedPtr messageDigest) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(privateKey && messageDigest);
  const util::Buffer bytes = _SignedBytes();
  Authenticator authenticator(privateKey, messageDigest);
  const util::Buffer made =
      authenticator.SignBuffer(bytes.data + bytes.readOffset, bytes.GetUnreadCount());
  // The three members are set only after signing has worked, so a failure before this leaves the
  // old signature in place.
  signature.assign(made.data + made.readOffset, made.data + made.writeOffset);
  signatureKeyId = privateKey->GetID();
  signatureMessageDigestName = messageDigest->GetName();
}

bool KeyExchange::Params::ValidateSignature(AsymmetricKey::SharedPtr publicKey,
                                            MessageDigest::SharedPtr messageDigest) const {
  // A key or digest that does not match the stored ID or name is an argument error; false is left
  // for a signature that does not verify.
  OSTREL_CRYPTO_CHECK_ARGUMENT(
      publicKey && messageDigest &&
      TimeInsensitiveCompare(publicKey->GetID().data, signatureKeyId.data, ID::SIZE) &&
      messageDigest->GetName() == signatureMessageDigestName);
  if (signature.empty()) {
    OSTREL_UTIL_THROW_MESSAGE("Params (%s) are not signed.", id.ToHexString().c_str());
  }
  const util::Buffer bytes = _SignedBytes();
  Authenticator authenticator(publicKey, messageDigest);
  return authenticator.VerifyBufferSignature(bytes.data + bytes.readOffset, bytes.GetUnreadCount(),
                                             signature.data(), signature.size());
}

// The two IDs are id and signatureKeyId; the sum has to follow what the binary Write puts out.
std::size_t KeyExchange::Params::Size() const {
  return 2 * ID::SIZE + util::Serializer::Size(signature) +
         util::Serializer::Size(signatureMessageDigestName);
}

void KeyExchange::Params::Read(const TextHeader&, const util::JSON::Object& object) {
  id = ID::FromHexString(StringMember(object, "Id"));
  signature = HexToBytes(StringMember(object, "Signature"));
  signatureKeyId = ID::FromHexString(StringMember(object, "SignatureKeyId"));
  signatureMessageDigestName = StringMember(object, "SignatureMessageDigestName");
}

void KeyExchange::Params::Read(const TextHeader&, const pugi::xml_node& node) {
  // pugixml gives empty text for a missing attribute: a missing Id fails the length check in
  // FromHexString, while a missing Signature reads as unsigned.
  id = ID::FromHexString(node.attribute("Id").value());
  signature = HexToBytes(node.attribute("Signature").value());
  signatureKeyId = ID::FromHexString(node.attribute("SignatureKeyId").value());
  signatureMessageDigestName = node.attribute("SignatureMessageDigestName").value();
}

void KeyExchange::Params::Read(const BinHeader&, util::Serializer& serializer) {
  // The order has to be that of the binary Write, as no field names are stored.
  serializer >> id >> signature >> signatureKeyId >> signatureMessageDigestName;
}

void KeyExchange::Params::Write(util::JSON::Object& object) const {
  object.Add("Id", id.ToHexString());
  object.Add("Signature", BytesToHex(signature));
  object.Add("SignatureKeyId", signatureKeyId.ToHexString());
  object.Add("SignatureMessageDigestName", signatureMessageDigestName);
}

void KeyExchange::Params::Write(pugi::xml_node& node) const {
  node.append_attribute("Id").set_value(id.ToHexString().c_str());
  node.append_attribute("Signature").set_value(BytesToHex(signature).c_str());
  node.append_attribute("SignatureKeyId").set_value(signatureKeyId.ToHexString().c_str());
  node.append_attribute("SignatureMessageDigestName").set_value(signatureMessageDigestName.c_str());
}

void KeyExchange::Params::Write(util::Serializer& serializer) const {
  serializer << id << signature << signatureKeyId << signatureMessageDigestName;
}

}  // namespace crypto
}  // namespace ostrel
