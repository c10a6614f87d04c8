/*
 * Holds a symmetric key in a fixed array of MAX_KEY_LENGTH bytes, of which the first keyLength are
 * in use. Construction and Set copy the caller's bytes; the Read overloads wipe the old key first
 * and set keyLength last, so a read that fails on the key leaves it empty. The text forms carry
 * the key as hexadecimal, the binary form as a length and raw bytes.
 */
#include "ostrel/crypto/SymmetricKey.h"

#include <openssl/crypto.h>

#include <cstring>
#include <pugixml.hpp>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/SecureHeap.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/SecureString.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {
namespace {

// RSAKeyExchange compares the type in a received header with this same text, so the two must
// change together.
constexpr const char TYPE[] = "SymmetricKey";
constexpr util::ui16 VERSION = 1;

// The text forms' "Key": two lower-case digits a byte; empty for a key made without bytes.
std::string HexText(const util::ui8* key, std::size_t length) {
  return length != 0 ? util::HexEncodeBuffer(key, length) : std::string();
}

}  // namespace

OSTREL_CRYPTO_IMPLEMENT_SECURE_HEAP(SymmetricKey)

SymmetricKey::SymmetricKey() : Serializable(ID(), std::string(), std::string()), key{} {}

SymmetricKey::SymmetricKey(const void* key_, std::size_t length, const ID& id_, std::string name_,
                           std::string description_)
    : Serializable(id_, std::move(name_), std::move(description_)), key{} {
  OSTREL_CRYPTO_CHECK_ARGUMENT(length <= MAX_KEY_LENGTH && (key_ != nullptr || length == 0));
  // An empty key may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (length != 0) std::memcpy(key, key_, length);
  keyLength = length;
}

SymmetricKey::~SymmetricKey() { _Wipe(); }

void SymmetricKey::Set(const void* key_, std::size_t length) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key_ != nullptr && length != 0 && length <= MAX_KEY_LENGTH);
  // The bytes may lie inside this key; move them before the rest is wiped.
  std::memmove(key, key_, length);
  // Clears what a longer earlier key left behind: going from 32 bytes to 16 wipes everything from
  // byte 16 on.
  OPENSSL_cleanse(key + length, MAX_KEY_LENGTH - length);
  keyLength = length;
}

std::size_t SymmetricKey::Size() const {
  return Serializable::Size() + util::SizeT::Size(keyLength) + keyLength;
}

const char* SymmetricKey::Type() const { return TYPE; }

util::ui16 SymmetricKey::Version() const { return VERSION; }

void SymmetricKey::Read(const TextHeader& header, const util::JSON::Object& object) {
  Serializable::Read(header, object);
  const util::SecureString text(util::GetMember<util::JSON::String>(object, "Key")->value);
  _ReadHex(text.data(), text.size());
}

void SymmetricKey::Read(const TextHeader& header, const pugi::xml_node& node) {
  Serializable::Read(header, node);
  const util::SecureString text(node.attribute("Key").value());
  _ReadHex(text.data(), text.size());
}

void SymmetricKey::Read(const BinHeader& header, util::Serializer& serializer) {
  Serializable::Read(header, serializer);
  _Wipe();
  util::SizeT length;
  serializer >> length;
  // The length comes from the input, so it must be checked against the array before any bytes are
  // read into it.
  if (length.value == 0 || length.value > MAX_KEY_LENGTH) {
    OSTREL_UTIL_THROW_MESSAGE("Invalid key size %zu.", static_cast<std::size_t>(length.value));
  }
  if (serializer.Read(key, length) != length) {
    // A short read may have filled part of the array; those bytes must not remain.
    _Wipe();
    OSTREL_UTIL_THROW_MESSAGE("Unable to read %zu bytes for key.",
                              static_cast<std::size_t>(length.value));
  }
  keyLength = length;
}

void SymmetricKey::_ReadHex(const char* text, std::size_t length) {
  _Wipe();
  // Two digits make a byte, so 64 digits give 32. Empty or one-digit text gives 0 and is refused,
  // and the upper bound keeps the decoder inside the array.
  const std::size_t bytes = length / 2;
  if (bytes == 0 || bytes > MAX_KEY_LENGTH)
    OSTREL_UTIL_THROW_MESSAGE("Invalid key size %zu.", bytes);
  try {
    util::HexDecodeBuffer(text, length, key);
  } catch (...) {
    // Decoding may fail after some bytes are already stored.
    _Wipe();
    throw;
  }
  keyLength = bytes;
}

void SymmetricKey::Write(util::JSON::Object& object) const {
  Serializable::Write(object);
  object.Add("Key", HexText(key, keyLength));
}

void SymmetricKey::Write(pugi::xml_node& node) const {
  Serializable::Write(node);
  node.append_attribute("Key").set_value(HexText(key, keyLength).c_str());
}

void SymmetricKey::Write(util::Serializer& serializer) const {
  Serializable::Write(serializer);
  serializer << util::SizeT(keyLength);
  serializer.WriteExact(key, keyLength, "Unable to write %zu bytes for key.");
}

void SymmetricKey::StaticInit() { RegisterType<SymmetricKey>(TYPE); }

void SymmetricKey::_Wipe() {
  // Clears the whole array, not just keyLength bytes, because after a failed read keyLength is
  // still 0 while key bytes may be present. Unlike a plain memset, OPENSSL_cleanse is not
  // optimized away in the destructor.
  OPENSSL_cleanse(key, MAX_KEY_LENGTH);
  keyLength = 0;
}

}  // namespace crypto
}  // namespace ostrel
