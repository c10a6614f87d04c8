/*
 * Tests how a symmetric key is stored, serialized and wiped. A key goes out and comes back through
 * the binary, JSON and XML forms, and the same size limits, 1 to 64 bytes, are then tried on each
 * form with hand-made input. The helpers build such input and read it through the general
 * Serializable reader, which finds the class by its type name and so needs the registration done
 * first. The rest covers replacing the bytes, wiping them on destruction and the heap they live
 * in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <string>

#include "CryptoTestUtil.h"
#include "TestStream.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using util::test::TestStream;

const ID KEY_ID =
    ID::FromHexString("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

SymmetricKey::SharedPtr Key(const std::string& bytes) {
  return SymmetricKey::SharedPtr(
      new SymmetricKey(bytes.data(), bytes.size(), KEY_ID, "name", "description"));
}

// The binary form of a key whose payload after the base is given.
std::string BinaryForm(const std::string& keyPart) {
  TestStream stream(util::BigEndian);
  // The base is the 32 id bytes, then an empty name and an empty description. Small sizes take one
  // byte holding twice the value plus one: 0 is 0x01, 1 is 0x03, 32 is 0x41 and 65 is 0x83.
  const std::string base =
      std::string(reinterpret_cast<const char*>(KEY_ID.data), 32) + '\x01' + '\x01';
  // The size in the header is computed from the real payload, so a bad key part fails on its own
  // length and not on a wrong header.
  stream << util::Serializable::BinHeader("SymmetricKey", 1, base.size() + keyPart.size());
  return stream.bytes + base + keyPart;
}

SymmetricKey::SharedPtr ReadBinary(const std::string& bytes) {
  OpenSSLInit::RegisterSerializables();
  TestStream stream(util::BigEndian, bytes);
  util::Serializable::SharedPtr object;
  stream >> object;
  return SymmetricKey::SharedPtr(dynamic_cast<SymmetricKey*>(object.Get()));
}

// A key read from a JSON form whose "Key" member is keyMember, or that has none when null.
SymmetricKey::SharedPtr ReadJSON(const char* keyMember) {
  OpenSSLInit::RegisterSerializables();
  util::JSON::Object json;
  json.Add("Type", std::string("SymmetricKey"));
  json.Add("Version", util::ui16{1});
  json.Add("Id", KEY_ID.ToHexString());
  json.Add("Name", std::string("n"));
  json.Add("Description", std::string("d"));
  if (keyMember != nullptr) json.Add("Key", std::string(keyMember));
  util::Serializable::SharedPtr object;
  json >> object;
  return SymmetricKey::SharedPtr(dynamic_cast<SymmetricKey*>(object.Get()));
}

TEST(SymmetricKey, RoundTripsThroughEveryForm) {
  OpenSSLInit::RegisterSerializables();
  const std::string bytes = test::Pattern(64);
  const SymmetricKey::SharedPtr key = Key(bytes);

  TestStream stream(util::BigEndian);
  stream << *key;
  // 32 + 5 + 12 + 1 + 64 = 114 bytes; the strings and the key are each preceded by a size that
  // fits one byte.
  EXPECT_EQ(key->Size(), 32u + (1 + 4) + (1 + 11) + 1 + 64) << "base, SizeT of 64, bytes";
  const SymmetricKey::SharedPtr fromBinary = ReadBinary(stream.bytes);

  util::JSON::Object json;
  json << *key;
  ASSERT_EQ(json.values.size(), 6u);
  EXPECT_EQ(json.values[5].first, "Key");
  const std::string hex = json.values[5].second->To<std::string>();
  EXPECT_EQ(hex, ToHex(bytes)) << "128 lower-case digits";
  util::Serializable::SharedPtr fromJSON;
  json >> fromJSON;

  pugi::xml_document document;
  pugi::xml_node node = document.append_child("Key");
  node << *key;
  EXPECT_STREQ(node.attribute("Key").value(), ToHex(bytes).c_str());
  util::Serializable::SharedPtr fromXML;
  node >> fromXML;

  for (const util::Serializable::SharedPtr& read :
       {util::Serializable::SharedPtr(fromBinary), fromJSON, fromXML}) {
    const SymmetricKey* copy = dynamic_cast<const SymmetricKey*>(read.Get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(KeyBytes(*copy), bytes);
    EXPECT_EQ(copy->GetID(), KEY_ID);
    EXPECT_EQ(copy->GetName(), "name");
    EXPECT_EQ(copy->GetDescription(), "description");
  }
}

TEST(SymmetricKey, BinaryFormsOutsideTheLimits) {
  const struct {
    std::string keyPart;
    const char* message;
  } cases[] = {
      {'\x83' + test::Pattern(65), "Invalid key size 65."},  // SizeT 65
      {std::string(1, '\x01'), "Invalid key size 0."},
      {'\x41' + test::Pattern(20), "Unable to read 32 bytes for key."},  // 32 stated, 20 there
  };
  // The stated size is checked before the bytes are read: 65 is refused although all 65 are there,
  // while 32 is allowed and fails when just 20 can be read.
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { ReadBinary(BinaryForm(c.keyPart)); }), c.message);
  }
  // One byte is the shortest key.
  EXPECT_EQ(KeyBytes(*ReadBinary(BinaryForm(std::string("\x03", 1) + "k"))), "k");
}

TEST(SymmetricKey, TextFormsOutsideTheLimits) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "Invalid key size 0."},
      {"a", "Invalid key size 0."},
      {std::string(130, 'a'), "Invalid key size 65."},
      {std::string(129, 'a'), "[0x57:87 - The parameter is incorrect. ]"},  // odd length
      {"0g", "hexBuffer is not a hex encoded buffer."},
  };
  // The checks run in a fixed order: size, even length, digits. The size is the text length halved
  // and rounded down, so "a" counts as 0 and 130 digits as 65. 129 digits halve to 64, pass the
  // size check and then fail for being odd; "0g" passes both and fails on the digit.
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownMessage([&] { ReadJSON(c.text.c_str()); }), c.message) << c.text;
    pugi::xml_document document;
    pugi::xml_node node = document.append_child("Key");
    // Write fills in the key's own attributes, without the type and version that the reader needs
    // to find the class, so these are added by hand.
    Key("k")->Write(node);
    node.attribute("Key").set_value(c.text.c_str());
    node.prepend_attribute("Version").set_value("1");
    node.prepend_attribute("Type").set_value("SymmetricKey");
    util::Serializable::SharedPtr object;
    EXPECT_EQ(ThrownMessage([&] { node >> object; }), c.message) << c.text;
  }
  EXPECT_EQ(KeyBytes(*ReadJSON("ABCDEF")), FromHex("abcdef")) << "upper-case digits";
}

TEST(SymmetricKey, MissingKeyMemberOrAttributeIsAnEmptyKey) {
  // A missing member reads as an empty string, so the size check is what rejects it, with the same
  // message as an empty key.
  EXPECT_EQ(ThrownMessage([] { ReadJSON(nullptr); }), "Invalid key size 0.");
  pugi::xml_document document;
  pugi::xml_node node = document.append_child("Key");
  node << *Key("k");
  node.remove_attribute("Key");
  util::Serializable::SharedPtr object;
  EXPECT_EQ(ThrownMessage([&] { node >> object; }), "Invalid key size 0.");
}

TEST(SymmetricKey, SetReplacesTheBytesAndZeroesTheRest) {
  const SymmetricKey::SharedPtr key = Key(test::Pattern(32));
  key->Set("abc", 3);
  EXPECT_EQ(KeyBytes(*key), "abc");
  for (std::size_t i = 3; i < SymmetricKey::MAX_KEY_LENGTH; ++i) EXPECT_EQ(key->GetKey()[i], 0);

  const std::string tooLong = test::Pattern(65);
  for (const auto& [data, length] :
       {std::pair<const void*, std::size_t>{tooLong.data(), 65}, {"x", 0}, {nullptr, 3}}) {
    // The arguments have to be checked before the old bytes are touched; otherwise a refused call
    // would leave a wiped or half-written key.
    EXPECT_EQ(ThrownBy([&] { key->Set(data, length); }).errorCode, 87);
    EXPECT_EQ(KeyBytes(*key), "abc") << "the old key stays";
  }
  EXPECT_EQ(ThrownBy([&] { Key(test::Pattern(65)); }).errorCode, 87);
}

TEST(SymmetricKey, DestructionWipesTheBytes) {
  // Built in place in a buffer the test owns, so the memory can be looked at afterwards.
  alignas(SymmetricKey) unsigned char storage[sizeof(SymmetricKey)];
  const std::string secret = "0123456789abcdef0123456789abcdef";
  SymmetricKey* key = new (storage) SymmetricKey(secret.data(), secret.size(), KEY_ID, "", "");
  const std::string raw(reinterpret_cast<const char*>(storage), sizeof storage);
  // Proves that the key bytes lie inside the object itself. If they were elsewhere, the search
  // after destruction would find nothing and pass without having tested the wipe.
  ASSERT_NE(raw.find(secret), std::string::npos);
  // Called directly because the test owns the storage: delete would hand an array on the stack to
  // a heap.
  key->~SymmetricKey();
  const std::string after(reinterpret_cast<const char*>(storage), sizeof storage);
  // Searching for the first 8 characters alone also catches a wipe that clears just the later part
  // of the key.
  EXPECT_EQ(after.find(secret.substr(0, 8)), std::string::npos);
}

TEST(SymmetricKey, RegistrationIsOnceAndComplete) {
  OpenSSLInit::RegisterSerializables();
  OpenSSLInit::RegisterSerializables();
  SymmetricKey::StaticInit();
  EXPECT_TRUE(util::Serializable::IsType("SymmetricKey"));
  EXPECT_STREQ(Key("k")->Type(), "SymmetricKey");
  EXPECT_EQ(Key("k")->Version(), 1);
}

TEST(SymmetricKey, KeysLiveInTheSecureHeap) {
  const SymmetricKey::SharedPtr key = Key("k");
  EXPECT_TRUE(util::HeapRegistry::Instance().IsValidPtr(key.Get()));
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
