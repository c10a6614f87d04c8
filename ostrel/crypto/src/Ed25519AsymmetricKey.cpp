/*
 * Holds an Ed25519 key pair or a lone public key in one 64-byte array: a private key fills it, and
 * its last 32 bytes are the public key, which is where a lone public key lies too. isPrivate
 * decides which part counts, so the readers take the base's part before the key bytes. The text
 * forms carry the bytes as hex in Key, the binary form carries them raw. The array is wiped when
 * the object goes.
 */
#include "ostrel/crypto/Ed25519AsymmetricKey.h"

#include <openssl/crypto.h>

#include <cstring>
#include <pugixml.hpp>

#include "RawKeyText.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr const char TYPE[] = "Ed25519AsymmetricKey";
constexpr util::ui16 VERSION = 1;

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(Ed25519AsymmetricKey)

Ed25519AsymmetricKey::Ed25519AsymmetricKey()
    : ReadsReplacing(false, ID(), std::string(), std::string()), key{} {}

Ed25519AsymmetricKey::Ed25519AsymmetricKey(const void* key_, bool isPrivate_, const ID& id_,
                                           std::string name_, std::string description_)
    : ReadsReplacing(isPrivate_, id_, std::move(name_), std::move(description_)), key{} {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key_ != nullptr);
  // The bytes are aligned to the end of the array: 64 private bytes go to offset 0, 32 public ones
  // to offset 64 - 32 = 32.
  std::memcpy(key + 64 - _KeyLength(), key_, _KeyLength());
}

// OPENSSL_cleanse is used since a plain memset of a dying object may be optimised away.
Ed25519AsymmetricKey::~Ed25519AsymmetricKey() { OPENSSL_cleanse(key, sizeof key); }

const char* Ed25519AsymmetricKey::GetKeyType() const { return KeyType::Ed25519; }

util::ui64 Ed25519AsymmetricKey::GetKeyLength() const { return isPrivate ? 512 : 256; }

AsymmetricKey::SharedPtr Ed25519AsymmetricKey::GetPublicKey(const ID& id_, const std::string& name_,
                                                            const std::string& description_) const {
  // Offset 32 holds the public key in both cases, so this works on a public key as well; the
  // constructor copies the bytes.
  return AsymmetricKey::SharedPtr(
      new Ed25519AsymmetricKey(key + 32, false, id_, name_, description_));
}

// Has to agree with the binary Write, which adds the key bytes without a length before them.
std::size_t Ed25519AsymmetricKey::Size() const { return AsymmetricKey::Size() + _KeyLength(); }

const char* Ed25519AsymmetricKey::Type() const { return TYPE; }

util::ui16 Ed25519AsymmetricKey::Version() const { return VERSION; }

void Ed25519AsymmetricKey::_Read(const TextHeader& header, const util::JSON::Object& object) {
  AsymmetricKey::Read(header, object);
  _ReadText(KeyText(object));
}

void Ed25519AsymmetricKey::_Read(const TextHeader& header, const pugi::xml_node& node) {
  AsymmetricKey::Read(header, node);
  _ReadText(KeyText(node));
}

void Ed25519AsymmetricKey::_ReadText(const util::SecureString& text) {
  // The expected lengths are in hex digits, two a byte: 128 for 64 bytes, 64 for 32.
  if (isPrivate) {
    DecodeKeyText(text, 128, "Wrong private key length. Expected %zu, received %zu.", key);
  } else {
    DecodeKeyText(text, 64, "Wrong public key length. Expected %zu, received %zu.", key + 32);
  }
}

void Ed25519AsymmetricKey::_Read(const BinHeader& header, util::Serializer& serializer) {
  AsymmetricKey::Read(header, serializer);
  if (isPrivate) {
    serializer.ReadExact(key, 64, "Read (key.privateKey, %zu) != %zu");
  } else {
    serializer.ReadExact(key + 32, 32, "Read (key.publicKey.value, %zu) != %zu");
  }
}

void Ed25519AsymmetricKey::_Swap(Ed25519AsymmetricKey& other) noexcept {
  _SwapBase(other);
  // The whole array is exchanged whatever isPrivate says, as either object may hold a private key.
  for (std::size_t i = 0; i < sizeof key; ++i) std::swap(key[i], other.key[i]);
}

void Ed25519AsymmetricKey::Write(util::JSON::Object& object) const {
  AsymmetricKey::Write(object);
  object.Add("Key", util::HexEncodeBuffer(_KeyBytes(), _KeyLength()));
}

void Ed25519AsymmetricKey::Write(pugi::xml_node& node) const {
  AsymmetricKey::Write(node);
  node.append_attribute("Key").set_value(util::HexEncodeBuffer(_KeyBytes(), _KeyLength()).c_str());
}

void Ed25519AsymmetricKey::Write(util::Serializer& serializer) const {
  AsymmetricKey::Write(serializer);
  serializer.WriteExact(
      _KeyBytes(), _KeyLength(),
      isPrivate ? "Write (key.privateKey, %zu) != %zu" : "Write (key.publicKey.value, %zu) != %zu");
}

void Ed25519AsymmetricKey::StaticInit() { RegisterType<Ed25519AsymmetricKey>(TYPE); }

}  // namespace crypto
}  // namespace ostrel
