/*
 * Tests the Ed25519 and X25519 key and parameter objects: creating keys, taking public halves, and
 * writing and reading the binary, JSON and XML forms. EdKey and XKey build keys from patterned
 * bytes, KeyHex reads the key material back whatever the class, and KeyJSON builds JSON forms with
 * a chosen "Key". Many checks compare binary bodies, in which a key has 34 bytes, then the private
 * flag at offset 34, then the key bytes from offset 35. The tests that cut or patch a body depend
 * on those offsets and on the empty names and descriptions of the helpers' keys.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KeyFormTestUtil.h"
#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/Ed25519AsymmetricKey.h"
#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"
#include "ostrel/crypto/X25519Params.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// The length comes from the caller, since the key getters return bare pointers.
std::string Hex(const unsigned char* bytes, std::size_t length) {
  return ToHex(std::string(reinterpret_cast<const char*>(bytes), length));
}

// Gives 128 digits for a private Ed25519 key (seed, then public half) and 64 for the others. A key
// of neither class makes the reference cast throw std::bad_cast.
std::string KeyHex(const AsymmetricKey& key) {
  if (const auto* ed = dynamic_cast<const Ed25519AsymmetricKey*>(&key)) {
    return key.IsPrivate() ? Hex(ed->GetPrivateKey(), 64) : Hex(ed->GetPublicKeyBytes(), 32);
  }
  return Hex(dynamic_cast<const X25519AsymmetricKey&>(key).GetKey(), 32);
}

// The constructor takes no length: isPrivate decides whether 64 or 32 bytes are used, so bytes
// must be long enough for the kind asked for.
AsymmetricKey::SharedPtr EdKey(const std::string& bytes, bool isPrivate) {
  return AsymmetricKey::SharedPtr(
      new Ed25519AsymmetricKey(bytes.data(), isPrivate, FIXED_ID, "", ""));
}

// Private and public X25519 keys both take 32 bytes, so a 64-byte pattern is more than enough.
AsymmetricKey::SharedPtr XKey(const std::string& bytes, bool isPrivate) {
  return AsymmetricKey::SharedPtr(
      new X25519AsymmetricKey(bytes.data(), isPrivate, FIXED_ID, "", ""));
}

TEST(CurveKeys, NewKeysAndTheirPublicHalves) {
  const Params::SharedPtr params[] = {
      Params::SharedPtr(new Ed25519Params(ID(), "p", "")),
      Params::SharedPtr(new X25519Params(ID(), "p", "")),
  };
  // Works through the base class, so both algorithms go through the same checks and differ only
  // where ed is consulted.
  for (const Params::SharedPtr& p : params) {
    const AsymmetricKey::SharedPtr key = p->CreateKey(FIXED_ID, "name", "description");
    const bool ed = p->GetKeyType() == KeyType::Ed25519;
    EXPECT_TRUE(ed || p->GetKeyType() == KeyType::X25519);
    EXPECT_TRUE(key->IsPrivate());
    EXPECT_EQ(key->GetKeyType(), p->GetKeyType()) << "the same constant, not a copy";
    // Lengths are in bits: 64 bytes of seed and public half make 512, while an X25519 key of 32
    // bytes makes 256.
    EXPECT_EQ(key->GetKeyLength(), ed ? 512u : 256u);
    EXPECT_EQ(key->GetID(), FIXED_ID);
    EXPECT_EQ(key->GetName(), "name");

    const ID publicId;
    const AsymmetricKey::SharedPtr publicKey = key->GetPublicKey(publicId, "pub", "d");
    EXPECT_FALSE(publicKey->IsPrivate());
    EXPECT_EQ(publicKey->GetKeyLength(), 256u);
    EXPECT_EQ(publicKey->GetID(), publicId);
    EXPECT_EQ(publicKey->GetName(), "pub");
    EXPECT_EQ(publicKey->GetDescription(), "d");
    std::string expected(32, '\0');
    if (ed) {
      // Skips 64 hex digits, the 32 bytes of the seed, and leaves the stored public half.
      expected = FromHex(KeyHex(*key).substr(64));
    } else {
      // X25519 keeps no public half in the private key, so the expected value is computed with the
      // raw function.
      X25519::GetPublicKey(FromHex(KeyHex(*key)).data(), &expected[0]);
    }
    EXPECT_EQ(KeyHex(*publicKey), ToHex(expected));
    // Asking a public key for its public key is allowed and gives the same bytes.
    EXPECT_EQ(KeyHex(*publicKey->GetPublicKey(ID(), "", "")), ToHex(expected));
    EXPECT_NE(KeyHex(*p->CreateKey(ID(), "", "")), KeyHex(*key)) << "fresh bytes each time";
  }
}

TEST(CurveKeys, FormsRoundTripWithTheirSizes) {
  const std::string bytes = Pattern(64);
  const struct {
    util::Serializable::SharedPtr object;
    // A key body is 34 + 1 + key bytes: 99 for the 64 of a private Ed25519 key, 67 for 32.
    // Parameters have neither flag nor key and stop at 34.
    std::size_t body;
    std::size_t keyDigits;  // 0: no "Key"
  } cases[] = {
      {EdKey(bytes, true), 99, 128},
      {EdKey(bytes, false), 67, 64},
      {XKey(bytes, true), 67, 64},
      {XKey(bytes, false), 67, 64},
      {Params::SharedPtr(new Ed25519Params(FIXED_ID, "", "")), 34, 0},
      {Params::SharedPtr(new X25519Params(FIXED_ID, "", "")), 34, 0},
  };
  for (const auto& c : cases) {
    const util::Serializable& object = *c.object;
    SCOPED_TRACE(object.Type());
    // Size() has to match what is really written, which the next check measures.
    EXPECT_EQ(object.Size(), c.body);
    EXPECT_EQ(BodyOf(object).size(), c.body);
    const util::JSON::Object json = JSONOf(object);
    XMLForm xml(object);
    // Reading as plain Serializable means the concrete class must be found from the type named in
    // the form. Comparing bodies then covers all the binary fields at once.
    for (const util::Serializable::SharedPtr& read :
         {FromBinary<util::Serializable>(BinaryOf(object)), FromJSON<util::Serializable>(json),
          FromXML<util::Serializable>(xml.node)}) {
      // Stops here on a null result, which the lines below would dereference.
      ASSERT_TRUE(read);
      EXPECT_STREQ(read->Type(), object.Type());
      EXPECT_EQ(BodyOf(*read), BodyOf(object));
    }
    if (c.keyDigits != 0) {
      const std::string key = json.Get<util::JSON::String>("Key")->value;
      EXPECT_EQ(key.size(), c.keyDigits);
      // The text forms hold the key as lower-case hexadecimal, two digits a byte, exactly as
      // KeyHex gives it.
      EXPECT_EQ(key, KeyHex(dynamic_cast<const AsymmetricKey&>(object)));
      EXPECT_EQ(std::string(xml.node.attribute("Key").value()), key);
    }
  }
  // A public Ed25519 key keeps exactly the 32 bytes it was given.
  EXPECT_EQ(BodyOf(*EdKey(bytes, false)).substr(35), bytes.substr(0, 32));
}

// A JSON form of a key whose "Key" member is given (absent when null).
util::JSON::Object KeyJSON(const char* type, bool isPrivate, util::JSON::Value::SharedPtr key) {
  util::JSON::Object json;
  json.Add("Type", std::string(type));
  json.Add("Version", util::ui16{1});
  json.Add("Id", FIXED_ID.ToHexString());
  json.Add("Name", std::string());
  json.Add("Description", std::string());
  // Wrapped as a JSON Bool because the reader refuses a string here, as the test of the private
  // flag shows.
  json.Add("Private", util::JSON::Value::SharedPtr(new util::JSON::Bool(isPrivate)));
  if (key) json.Add("Key", key);
  return json;
}

TEST(CurveKeys, KeyTextsThatAreRefused) {
  const char* ED = "Ed25519AsymmetricKey";
  const char* X = "X25519AsymmetricKey";
  // 64 characters in all, the right length for a 32-byte key, so the length check passes and the
  // bad last digit is what gets reported.
  const std::string nonHex = std::string(63, 'a') + "g";
  const struct {
    const char* type;
    bool isPrivate;
    // A JSON value rather than a string, so that a member of the wrong type can be tried as well.
    util::JSON::Value::SharedPtr key;
    // Lengths in these messages count hex digits, so 128 stands for 64 bytes. A missing "Key"
    // reads as empty text and is reported as 0 received.
    std::string message;
  } cases[] = {
      {ED, true, JSONString(std::string(64, 'a')),
       "Wrong private key length. Expected 128, received 64."},
      {ED, true, nullptr, "Wrong private key length. Expected 128, received 0."},
      {ED, false, JSONString(std::string(128, 'a')),
       "Wrong public key length. Expected 64, received 128."},
      {ED, false, JSONString(nonHex), "hexBuffer is not a hex encoded buffer."},
      {X, true, JSONString(std::string(128, 'a')), "Wrong key length. Expected 64, received 128."},
      {X, false, nullptr, "Wrong key length. Expected 64, received 0."},
      {X, true, JSONString(nonHex), "hexBuffer is not a hex encoded buffer."},
      {X, true, util::JSON::Value::SharedPtr(new util::JSON::Bool(true)),
       "Value type Bool is not String."},
  };
  for (const auto& c : cases) {
    const util::JSON::Object json = KeyJSON(c.type, c.isPrivate, c.key);
    EXPECT_EQ(ThrownMessage([&] { FromJSON<AsymmetricKey>(json); }), c.message) << c.type;
    // The XML form reads the same text from its attribute.
    if (!c.key || dynamic_cast<const util::JSON::String*>(c.key.Get()) != nullptr) {
      // Attributes hold only text, so the Bool case has no XML counterpart and is skipped. A null
      // key leaves the attribute out and must give the same message as the missing JSON member.
      pugi::xml_document document;
      pugi::xml_node node = document.append_child("Key");
      node.append_attribute("Type").set_value(c.type);
      node.append_attribute("Version").set_value("1");
      node.append_attribute("Id").set_value(FIXED_ID.ToHexString().c_str());
      node.append_attribute("Private").set_value(c.isPrivate ? "true" : "false");
      if (c.key) node.append_attribute("Key").set_value(c.key->To<std::string>().c_str());
      EXPECT_EQ(ThrownMessage([&] { FromXML<AsymmetricKey>(node); }), c.message) << c.type;
    }
  }
  // Upper-case digits are read and written back in lower case.
  const std::string upper = "ABCDEF" + std::string(58, '0');
  // The text is 6 + 58 = 64 digits long, as a 32-byte key needs.
  const AsymmetricKey::SharedPtr key =
      FromJSON<AsymmetricKey>(KeyJSON(X, false, JSONString(upper)));
  EXPECT_EQ(JSONOf(*key).Get<util::JSON::String>("Key")->value, "abcdef" + std::string(58, '0'));
}

TEST(CurveKeys, BinaryFormsCutShort) {
  const std::string bytes = Pattern(64);
  const struct {
    AsymmetricKey::SharedPtr key;
    // 40 bytes cover the seed and 8 bytes of the public half; the message still speaks of 64
    // because the two halves are read as one block.
    std::size_t keep;  // key bytes left in the form
    const char* message;
  } cases[] = {
      {EdKey(bytes, true), 40, "Read (key.privateKey, 64) != 64"},
      {EdKey(bytes, false), 31, "Read (key.publicKey.value, 32) != 32"},
      {XKey(bytes, true), 10, "Read (key, 32) != 32"},
  };
  for (const auto& c : cases) {
    const std::string body = BodyOf(*c.key);
    // Keeps everything up to and including the flag, so the read fails within the key bytes: the
    // first case leaves 35 + 40 = 75 of 99 bytes.
    const std::string cut = body.substr(0, 35 + c.keep);
    EXPECT_EQ(ThrownMessage([&] { FromBinary<AsymmetricKey>(FramedBinary(c.key->Type(), cut)); }),
              c.message);
  }
}

TEST(AsymmetricKey, PrivateFlagInEveryForm) {
  const std::string bytes = Pattern(64);
  // X25519 suits this test because its private and public keys are equally long: changing the flag
  // leaves a body of the right size.
  const std::string body = BodyOf(*XKey(bytes, true));
  // Only the byte 1 means private; 2 and 0xff read as public, not as "anything but zero".
  for (const auto& c : {std::make_pair('\x01', true), std::make_pair('\x00', false),
                        std::make_pair('\x02', false), std::make_pair('\xff', false)}) {
    std::string flagged = body;
    flagged[34] = c.first;
    EXPECT_EQ(FromBinary<AsymmetricKey>(FramedBinary("X25519AsymmetricKey", flagged))->IsPrivate(),
              c.second)
        << int(c.first);
  }
  const struct {
    // The text counts as private when it starts with lower-case "true" after optional blanks, so
    // "trueish" passes while "True" and "1" do not.
    const char* text;  // null: no attribute
    bool isPrivate;
  } xmlCases[] = {{"true", true},  {"  true", true}, {"trueish", true},
                  {"True", false}, {"TRUE", false},  {"1", false},
                  {"yes", false},  {nullptr, false}, {"false", false}};
  for (const auto& c : xmlCases) {
    XMLForm xml(*XKey(bytes, true));
    // The old attribute must go first, as append_attribute would add a second one of the same
    // name. For a null text none is put back.
    xml.node.remove_attribute("Private");
    if (c.text != nullptr) xml.node.append_attribute("Private").set_value(c.text);
    EXPECT_EQ(FromXML<AsymmetricKey>(xml.node)->IsPrivate(), c.isPrivate)
        << (c.text ? c.text : "(none)");
  }
  util::JSON::Object json = JSONOf(*XKey(bytes, true));
  RemoveMember(json, "Private");
  EXPECT_FALSE(FromJSON<AsymmetricKey>(json)->IsPrivate()) << "no member: public";
  // JSON is stricter than XML here: the text "true" is an error, not a flag.
  SetMember(json, "Private", JSONString("true"));
  EXPECT_EQ(ThrownMessage([&] { FromJSON<AsymmetricKey>(json); }),
            "Value type String is not Bool.");
}

TEST(CurveKeys, AFailedReadLeavesTheKeyAsItWas) {
  const std::string bytes = Pattern(64);
  for (const AsymmetricKey::SharedPtr& key : {EdKey(bytes, true), XKey(bytes, true)}) {
    const std::string before = BodyOf(*key);
    util::JSON::Object json = JSONOf(*key);
    // Id and flag are valid and the key text is too short. A reader that stored fields as it went
    // would have changed the first two before failing, and the body comparison would show it.
    SetMember(json, "Id", JSONString(ID().ToHexString()));
    SetMember(json, "Private", util::JSON::Value::SharedPtr(new util::JSON::Bool(false)));
    SetMember(json, "Key", JSONString("00"));
    util::Serializable::TextHeader header;
    // Calls Read on the existing object, since reading through FromJSON would build a new one and
    // leave nothing to compare.
    EXPECT_TRUE(CaughtFrom([&] { key->Read(header, json); }));
    EXPECT_EQ(BodyOf(*key), before) << key->Type();
    // 50 bytes are the 35 before the key and 15 of its bytes, too few for either class.
    TestStream cut(util::BigEndian, before.substr(0, 50));
    EXPECT_TRUE(CaughtFrom([&] { key->Read(util::Serializable::BinHeader(), cut); }));
    EXPECT_EQ(BodyOf(*key), before) << key->Type();
  }
}

TEST(CurveKeys, StoredHalvesAreKeptAsTheyAre) {
  // A private key whose public half is not its seed's reads without complaint; its public key
  // is the stored half (signing refuses such a key).
  const std::string bytes = Pattern(64);
  const AsymmetricKey::SharedPtr read =
      FromJSON<AsymmetricKey>(KeyJSON("Ed25519AsymmetricKey", true, JSONString(ToHex(bytes))));
  // Here substr counts raw bytes, so 32 skips the seed half of the pattern; the result is the
  // stored half, not one computed from the seed.
  EXPECT_EQ(KeyHex(*read->GetPublicKey(ID(), "", "")), ToHex(bytes.substr(32)));
}

TEST(CurveKeys, RegistrationIsOnce) {
  // Registers the types; the StaticInit calls after it must then do nothing, as a second
  // registration of a name throws.
  OpenSSLInit::RegisterSerializables();
  Ed25519AsymmetricKey::StaticInit();
  X25519Params::StaticInit();
  for (const char* type : {"Ed25519AsymmetricKey", "Ed25519Params", "X25519AsymmetricKey",
                           "X25519Params", "OpenSSLAsymmetricKey", "OpenSSLParams"}) {
    EXPECT_TRUE(util::Serializable::IsType(type)) << type;
  }
  // Constructing a MapInitializer directly bypasses the guard in StaticInit. It is given the entry
  // already in the map, so the name being taken is the only ground for complaint.
  EXPECT_EQ(ThrownMessage([] {
              util::Serializable::MapInitializer("X25519Params",
                                                 util::Serializable::GetMap()["X25519Params"]);
            }),
            "'X25519Params' is already registered.");
}

TEST(CurveKeys, NullKeyBytesAreInvalid) {
  // The constructors themselves must throw, whether the key is flagged private or public, before
  // any byte is copied from the null pointer.
  EXPECT_EQ(ThrownBy([] { Ed25519AsymmetricKey(nullptr, true, ID(), "", ""); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { X25519AsymmetricKey(nullptr, false, ID(), "", ""); }).errorCode, 87);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
