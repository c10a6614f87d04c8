/*
 * Holds a raw X25519 key, private or public, and converts it to and from JSON, XML and binary
 * form. The text forms carry the key as hex under "Key", the binary form as bare bytes. Readers
 * and writers handle the base class part first, so both directions must keep the same order.
 * GetPublicKey makes a separate public key object from either kind.
 */
#include "ostrel/crypto/X25519AsymmetricKey.h"

#include <openssl/crypto.h>

#include <cstring>
#include <pugixml.hpp>

#include "RawKeyText.h"
#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "X25519AsymmetricKey";
constexpr util::ui16 VERSION = 1;
constexpr const char LENGTH_MESSAGE[] = "Wrong key length. Expected %zu, received %zu.";

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(X25519AsymmetricKey)

X25519AsymmetricKey::X25519AsymmetricKey()
    : ReadsReplacing(false, ID(), std::string(), std::string()), key{} {}

X25519AsymmetricKey::X25519AsymmetricKey(const void* key_, bool isPrivate_, const ID& id_,
                                         std::string name_, std::string description_)
    : ReadsReplacing(isPrivate_, id_, std::move(name_), std::move(description_)), key{} {
  // The caller must supply KEY_LENGTH readable bytes; only a null pointer can be detected here.
  OSTREL_CRYPTO_CHECK_ARGUMENT(key_ != nullptr);
  std::memcpy(key, key_, KEY_LENGTH);
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// released.
X25519AsymmetricKey::~X25519AsymmetricKey() { OPENSSL_cleanse(key, sizeof key); }

const char* X25519AsymmetricKey::GetKeyType() const { return KeyType::X25519; }

// Counted in bits: 32 bytes of 8.
util::ui64 X25519AsymmetricKey::GetKeyLength() const { return 256; }

AsymmetricKey::SharedPtr X25519AsymmetricKey::GetPublicKey(const ID& id_, const std::string& name_,
                                                           const std::string& description_) const {
  unsigned char publicKey[KEY_LENGTH];
  // Only a private key needs the curve computation. A public key already holds the answer, which
  // is copied.
  if (isPrivate) {
    X25519::GetPublicKey(key, publicKey);
  } else {
    std::memcpy(publicKey, key, KEY_LENGTH);
  }
  return AsymmetricKey::SharedPtr(
      new X25519AsymmetricKey(publicKey, false, id_, name_, description_));
}

// Has to agree with the binary Write: the base part, then the key with no length prefix of its
// own.
std::size_t X25519AsymmetricKey::Size() const { return AsymmetricKey::Size() + KEY_LENGTH; }

const char* X25519AsymmetricKey::Type() const { return TYPE; }

util::ui16 X25519AsymmetricKey::Version() const { return VERSION; }

void X25519AsymmetricKey::_Read(const TextHeader& header, const util::JSON::Object& object) {
  AsymmetricKey::Read(header, object);
  // Every byte takes two hex digits, so 32 key bytes need exactly 64 characters of text.
  DecodeKeyText(KeyText(object), 2 * KEY_LENGTH, LENGTH_MESSAGE, key);
}

void X25519AsymmetricKey::_Read(const TextHeader& header, const pugi::xml_node& node) {
  AsymmetricKey::Read(header, node);
  DecodeKeyText(KeyText(node), 2 * KEY_LENGTH, LENGTH_MESSAGE, key);
}

void X25519AsymmetricKey::_Read(const BinHeader& header, util::Serializer& serializer) {
  AsymmetricKey::Read(header, serializer);
  serializer.ReadExact(key, KEY_LENGTH, "Read (key, %zu) != %zu");
}

void X25519AsymmetricKey::_Swap(X25519AsymmetricKey& other) noexcept {
  _SwapBase(other);
  for (std::size_t i = 0; i < KEY_LENGTH; ++i) std::swap(key[i], other.key[i]);
}

void X25519AsymmetricKey::Write(util::JSON::Object& object) const {
  AsymmetricKey::Write(object);
  object.Add("Key", util::HexEncodeBuffer(key, KEY_LENGTH));
}

void X25519AsymmetricKey::Write(pugi::xml_node& node) const {
  AsymmetricKey::Write(node);
  node.append_attribute("Key").set_value(util::HexEncodeBuffer(key, KEY_LENGTH).c_str());
}

void X25519AsymmetricKey::Write(util::Serializer& serializer) const {
  AsymmetricKey::Write(serializer);
  serializer.WriteExact(key, KEY_LENGTH, "Write (key, %zu) != %zu");
}

// Registers the class under the same string that Type returns, so the two cannot drift apart.
void X25519AsymmetricKey::StaticInit() { RegisterType<X25519AsymmetricKey>(TYPE); }

}  // namespace crypto
}  // namespace ostrel
