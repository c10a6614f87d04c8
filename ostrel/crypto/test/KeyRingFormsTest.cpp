/*
 * Checks that key rings keep their content when written and read back as bytes, JSON, XML and
 * files, and that malformed forms are refused. Rings are built in memory by small helpers, turned
 * into a form, sometimes altered by hand, and read into a new or an existing ring. The framed
 * binary form serves as the yardstick: two rings count as equal when their bytes match, ids
 * included. The last test reads into a ring already in use and watches which of its cached
 * ciphers, MACs and authenticators survive. Within a test the steps build on each other, since
 * files and JSON objects are reused from one check to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "KeyExchangeTestUtil.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// AES-256 in this suite calls for 32-byte cipher keys, hence the lengths passed to Key for rings
// that use it.
const char SUITE[] = "ECDHE_ECDSA_AES-256-GCM_SHA2-512";

// Each ID() is a new id, so rings and keys made this way can share a map without colliding.
KeyRing::SharedPtr Ring(const std::string& name, const std::string& suite = SUITE) {
  return KeyRing::SharedPtr(new KeyRing(CipherSuite(suite), ID(), name, name + " description"));
}

// The seed of the key bytes is the length of the name, not its text. "file key" gives seed 8 and
// "other key!" gives 10, so those two keys differ; names of equal length would give the same seed,
// so tests that need different keys must vary the name's length.
SymmetricKey::SharedPtr Key(std::size_t length, const std::string& name) {
  const std::string bytes = Pattern(length, static_cast<unsigned>(name.size()));
  return SymmetricKey::SharedPtr(new SymmetricKey(bytes.data(), bytes.size(), ID(), name, ""));
}

// Lets a search go by name where the id is random. T has to be the item type of the map searched:
// KeyRing for sub-rings, Serializable for user data, since that map mixes types.
template <typename T>
struct NameIs : KeyRing::ItemTest<T> {
  explicit NameIs(std::string name_) : name(std::move(name_)) {}
  bool Test(const T& item) const override { return item.GetName() == name; }
  std::string name;
};

// Three levels, every map of the top ring filled.
KeyRing::SharedPtr ThreeLevels() {
  const KeyRing::SharedPtr top = Ring("top");
  const KeyRing::SharedPtr middle = Ring("middle", "DHE_DSA_AES-128-GCM_SHA2-256");
  // The empty suite takes the bottom ring through the forms as well; it holds user data only,
  // which needs no algorithm from the suite.
  const KeyRing::SharedPtr bottom = Ring("bottom", "");
  EXPECT_TRUE(top->AddKeyExchangeParams(NamedP256()));
  EXPECT_TRUE(top->AddKeyExchangeParams(EC::ParamsFromX25519Curve()));
  EXPECT_TRUE(top->AddAuthenticatorParams(EC::ParamsFromEd25519Curve()));
  const AsymmetricKey::SharedPtr signer = NamedP256()->CreateKey(ID(), "signer", "");
  EXPECT_TRUE(top->AddAuthenticatorKey(signer));
  // The public half is a second item beside its private key. The add succeeds only if PublicOf
  // gives it an id of its own, as an id already in the map is turned down.
  EXPECT_TRUE(top->AddAuthenticatorKey(PublicOf(signer)));
  EXPECT_TRUE(top->AddAuthenticatorKey(EC::ParamsFromEd25519Curve()->CreateKey(ID(), "ed", "")));
  EXPECT_TRUE(top->AddCipherKey(Key(32, "cipher")));
  EXPECT_TRUE(top->AddMACKey(Key(5, "mac")));
  EXPECT_TRUE(top->AddUserData(Key(9, "data")));
  EXPECT_TRUE(top->AddUserData(EC::ParamsFromX25519Curve()->CreateKey(ID(), "x", "")));
  EXPECT_TRUE(middle->AddKeyExchangeParams(FixtureDHParams()));
  // 16 bytes here, because the middle ring's own suite names AES-128; a ring checks keys against
  // its own suite, not its parent's.
  EXPECT_TRUE(middle->AddCipherKey(Key(16, "middle cipher")));
  EXPECT_TRUE(bottom->AddUserData(Key(3, "bottom data")));
  EXPECT_TRUE(middle->AddSubring(bottom));
  EXPECT_TRUE(top->AddSubring(middle));
  return top;
}

// Pins the exact layout, so that a change of the format which still reads back its own output is
// noticed. The body is 32 bytes of id, 2 for the empty name and description, 4 for the parts of
// the suite and 8 for the container counts: 46.
TEST(KeyRingForms, EmptyRingBytes) {
  const KeyRing::SharedPtr ring(new KeyRing(CipherSuite(), ID(), "", ""));
  EXPECT_EQ(ring->Size(), 46u);
  const std::string body = BodyOf(*ring);
  // The id is skipped because it differs on each run. An empty string or a zero count takes the
  // single byte 01.
  EXPECT_EQ(ToHex(body.substr(32)),
            "0101"
            "01010101"
            "0101010101010101");
  TempFolder folder;
  const std::string path = folder.Path() + "/empty.ring";
  ring->Save(path, nullptr, nullptr, 0, true);
  const std::string file = ReadFile(path);
  // The header takes 4 bytes of prefix, 1 for the type's length, 7 for "KeyRing", 2 for the
  // version and 1 for the body's length: 15, and 15 + 46 = 61. Short lengths n are stored as 2n +
  // 1, so 7 becomes 0f and 46 becomes 5d.
  ASSERT_EQ(file.size(), 61u);
  EXPECT_EQ(ToHex(file.substr(0, 15)),
            "46415253"
            "0f" +
                ToHex("KeyRing") +
                "0001"
                "5d");
  EXPECT_EQ(file.substr(15), body);

  // Every container is written, each empty; the empty suite is "___" and reads back empty.
  const XMLForm xml(*ring);
  EXPECT_STREQ(xml.node.attribute("CipherSuite").value(), "___");
  std::size_t containers = 0;
  for (const pugi::xml_node& child : xml.node.children()) {
    EXPECT_TRUE(child.first_child().empty()) << child.name();
    ++containers;
  }
  // Without the count, the loop would also pass on a node that has no children at all.
  EXPECT_EQ(containers, 8u);
  const util::JSON::Object json = JSONOf(*ring);
  for (const char* container :
       {"KeyExchangeParams", "KeyExchangeKeys", "AuthenticatorParams", "AuthenticatorKeys",
        "CipherKeys", "MACKeys", "UserDatas", "SubRings"}) {
    const auto array = json.Get<util::JSON::Array>(container);
    ASSERT_TRUE(array) << container;
    EXPECT_TRUE(array->values.empty()) << container;
  }
  EXPECT_EQ(json.Get<util::JSON::String>("CipherSuite")->value, "___");
  EXPECT_EQ(BinaryOf(*FromJSON<KeyRing>(json)), BinaryOf(*ring));
}

TEST(KeyRingForms, ThreeLevelsThroughEveryFormAndFile) {
  const KeyRing::SharedPtr ring = ThreeLevels();
  const std::string binary = BinaryOf(*ring);
  // GetSize covers header and body, whereas Size in the test above is the body alone.
  EXPECT_EQ(binary.size(), ring->GetSize());
  EXPECT_EQ(BinaryOf(*FromBinary<KeyRing>(binary)), binary);
  EXPECT_EQ(BinaryOf(*FromJSON<KeyRing>(JSONOf(*ring))), binary);
  const XMLForm xml(*ring);
  const KeyRing::SharedPtr fromXML = FromXML<KeyRing>(xml.node);
  EXPECT_EQ(BinaryOf(*fromXML), binary);
  // Each nested level carries its own type and version.
  const pugi::xml_node middle = xml.node.child("SubRings").child("SubRing");
  EXPECT_STREQ(middle.attribute("Type").value(), "KeyRing");
  EXPECT_STREQ(middle.attribute("Version").value(), "1");
  EXPECT_STREQ(middle.attribute("CipherSuite").value(), "DHE_DSA_AES-128-GCM_SHA2-256");
  EXPECT_STREQ(middle.child("SubRings").child("SubRing").attribute("Name").value(), "bottom");
  // The search for "bottom" must be recursive, since that ring is a child of "middle" and not of
  // the ring read; the user data is then looked up in the found ring only.
  EXPECT_EQ(fromXML->GetSubring(NameIs<KeyRing>("bottom"), true)
                ->GetUserData(NameIs<Serializable>("bottom data"), false)
                ->GetName(),
            "bottom data");

  // Saved enciphered, loaded with the same cipher and associated data.
  TempFolder folder;
  const std::string path = folder.Path() + "/keys.ring";
  const Cipher::SharedPtr cipher = CipherSuite::Strongest.GetCipher(Key(32, "file key"));
  ring->Save(path, cipher.Get(), "ad", 2);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A file in the clear spells out the type in its header, so its absence shows that the header is
  // enciphered along with the body.
  EXPECT_EQ(ReadFile(path).find("KeyRing"), std::string::npos) << "nothing in the clear";
  const KeyRing::SharedPtr loaded = KeyRing::Load(path, cipher.Get(), "ad", 2);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(BinaryOf(*loaded), binary);
  EXPECT_EQ(loaded->GetCipherSuite().ToString(), SUITE);

  // Changed bytes, other associated data or another key are refused.
  std::string tampered = ReadFile(path);
  // One flipped bit leaves the length as it was, so the refusal has to come from the content. The
  // result goes to a second file because the checks below still load the first.
  tampered[tampered.size() / 2] ^= 1;
  WriteFile(folder.Path() + "/tampered.ring", tampered);
  EXPECT_TRUE(
      CaughtFrom([&] { KeyRing::Load(folder.Path() + "/tampered.ring", cipher.Get(), "ad", 2); }));
  // Same length as "ad", so the bytes themselves must matter.
  EXPECT_TRUE(CaughtFrom([&] { KeyRing::Load(path, cipher.Get(), "da", 2); }));
  const Cipher::SharedPtr other = CipherSuite::Strongest.GetCipher(Key(32, "other key!"));
  EXPECT_TRUE(CaughtFrom([&] { KeyRing::Load(path, other.Get(), "ad", 2); }));

  // Keys in the clear only on request.
  EXPECT_EQ(ThrownBy([&] { ring->Save(path, nullptr, nullptr, 0); }).errorCode, 87);
  // The refused save must fail before it touches the file: it still opens with the old cipher.
  EXPECT_EQ(BinaryOf(*KeyRing::Load(path, cipher.Get(), "ad", 2)), binary) << "old file kept";
  ring->Save(path, nullptr, nullptr, 0, true);
  EXPECT_EQ(ReadFile(path), binary);
  EXPECT_EQ(BinaryOf(*KeyRing::Load(path, nullptr, nullptr, 0)), binary);

  // A file of another registered type gives no ring.
  WriteFile(path, BinaryOf(*Key(16, "not a ring")));
  // A wrong type yields a null pointer and no exception, so callers of Load have to test the
  // result.
  EXPECT_EQ(KeyRing::Load(path, nullptr, nullptr, 0), KeyRing::SharedPtr());
}

TEST(KeyRingForms, FormsThatAreRefused) {
  OpenSSLInit::RegisterSerializables();
  const KeyRing::SharedPtr ring = ThreeLevels();
  // An independent copy, made through bytes, to be the target of the failing Read while the
  // original stays as the reference.
  const KeyRing::SharedPtr before = FromBinary<KeyRing>(BinaryOf(*ring));

  // A symmetric key where an asymmetric key belongs.
  util::JSON::Object json = JSONOf(*ring);
  util::RefCounted::SharedPtr<util::JSON::Array> keys(new util::JSON::Array());
  util::RefCounted::SharedPtr<util::JSON::Object> key(new util::JSON::Object());
  *key << *Key(4, "misfiled");
  keys->Add(key);
  // The misfiled key is a valid object of a registered type, so it can be created; only its kind
  // is wrong for this container.
  SetMember(json, "KeyExchangeKeys", keys);
  EXPECT_EQ(ThrownBy([&] { FromJSON<KeyRing>(json); }).errorCode, 87);
  // A failed read leaves the ring as it was.
  EXPECT_TRUE(CaughtFrom([&] { before->Read(util::Serializable::TextHeader(), json); }));
  EXPECT_EQ(BinaryOf(*before), BinaryOf(*ring));

  // Containers of the wrong kind, and elements that are not objects.
  SetMember(json, "KeyExchangeKeys", JSONString("none"));
  EXPECT_EQ(ThrownMessage([&] { FromJSON<KeyRing>(json); }), "Value type String is not Array.");
  util::RefCounted::SharedPtr<util::JSON::Array> strings(new util::JSON::Array());
  strings->Add(JSONString("x"));
  SetMember(json, "KeyExchangeKeys", strings);
  EXPECT_EQ(ThrownMessage([&] { FromJSON<KeyRing>(json); }), "Value type String is not Object.");
  // Puts back a valid empty array, so that the next failures can come only from the suite.
  SetMember(json, "KeyExchangeKeys", util::JSON::Value::SharedPtr(new util::JSON::Array()));
  SetMember(json, "CipherSuite", util::JSON::Value::SharedPtr(new util::JSON::Bool(true)));
  EXPECT_EQ(ThrownMessage([&] { FromJSON<KeyRing>(json); }), "Value type Bool is not String.");
  // Two parts, where a suite name has four separated by underscores.
  SetMember(json, "CipherSuite", JSONString("ECDHE_ECDSA"));
  EXPECT_EQ(ThrownMessage([&] { FromJSON<KeyRing>(json); }), "Invalid cipher suite: ECDHE_ECDSA");

  // One Id twice in a map names the second item; the same Id in two maps is allowed.
  XMLForm xml(*ring);
  pugi::xml_node ciphers = xml.node.child("CipherKeys");
  ciphers.append_copy(ciphers.first_child());
  EXPECT_EQ(ThrownMessage([&] { FromXML<KeyRing>(xml.node); }),
            "Unable to instert Cipher key: cipher");
  // Takes the duplicate out again; the form has to be valid for the read further down.
  ciphers.remove_child(ciphers.last_child());
  // The copy is renamed because a container takes only elements of its own item name; under the
  // old name it would be skipped.
  xml.node.child("MACKeys").append_copy(ciphers.first_child()).set_name("MACKey");
  // Other elements, text and comments inside a container are skipped.
  ciphers.append_child(pugi::node_comment).set_value("note");
  ciphers.append_child("Other");
  const KeyRing::SharedPtr read = FromXML<KeyRing>(xml.node);
  const ID cipherId = ring->GetCipherKey(NameIs<SymmetricKey>("cipher"), false)->GetID();
  EXPECT_EQ(read->GetMACKey(cipherId, false)->GetName(), "cipher");
  EXPECT_EQ(read->GetCipherKey(cipherId, false)->GetName(), "cipher");
}

TEST(KeyRingForms, NestingIsBounded) {
  OpenSSLInit::RegisterSerializables();
  // A form can nest rings without the limit that AddSubring keeps: build one by hand.
  const auto nested = [](std::size_t levels) {
    util::RefCounted::SharedPtr<util::JSON::Object> current(new util::JSON::Object());
    *current << *Ring("leaf");
    // Starts at 1 because the leaf is already one level: nested(3) wraps it twice.
    for (std::size_t level = 1; level < levels; ++level) {
      util::RefCounted::SharedPtr<util::JSON::Object> parent(new util::JSON::Object());
      *parent << *Ring("level");
      util::RefCounted::SharedPtr<util::JSON::Array> subRings(new util::JSON::Array());
      subRings->Add(current);
      SetMember(*parent, "SubRings", subRings);
      current = parent;
    }
    return current;
  };
  EXPECT_TRUE(FromJSON<KeyRing>(*nested(KeyRing::MAX_DEPTH)));
  // One level more than the accepted form above, which fixes the limit exactly.
  EXPECT_EQ(ThrownBy([&] { FromJSON<KeyRing>(*nested(KeyRing::MAX_DEPTH + 1)); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { FromJSON<KeyRing>(*nested(200)); }).errorCode, 87)
      << "refused at the limit, not read on";
}

// A Read that files another key under an id, or none, must not leave an object built over the
// old key in the ring's caches; one over an unchanged key stays.
TEST(KeyRingForms, AReadKeepsCachedObjectsOnlyOverUnchangedKeys) {
  // Needed here because the test calls Read directly, without the From helpers that register the
  // factories.
  OpenSSLInit::RegisterSerializables();
  // One id for all keys, so that a replaced key lands exactly where the cache already has an
  // object.
  const ID id = FIXED_ID;
  const auto symmetric = [&id](unsigned seed) {
    const std::string bytes = Pattern(32, seed);
    return SymmetricKey::SharedPtr(new SymmetricKey(bytes.data(), bytes.size(), id, "key", ""));
  };
  // CreateKey makes a new pair on each call, unlike symmetric, which repeats its bytes for a seed.
  // The authenticator entry therefore makes its two keys once and keeps them; otherwise variant 0
  // would be a different key in the ring and in the source.
  const auto signing = [&id]() { return NamedP256()->CreateKey(id, "key", ""); };
  // Held, so that a new object cannot take the old one's place in memory.
  using Object = util::RefCounted::SharedPtr<util::RefCounted>;
  const struct {
    const char* cache;
    std::function<void(KeyRing&, int variant)> file;  // variant 0 or 1: two different keys
    std::function<Object(KeyRing&)> built;             // the cached object, built on first use
  } kinds[] = {
      {"cipher", [&](KeyRing& ring, int v) { ring.AddCipherKey(symmetric(v + 1)); },
       [&](KeyRing& ring) { return Object(ring.GetCipher(id, false)); }},
      {"MAC", [&](KeyRing& ring, int v) { ring.AddMACKey(symmetric(v + 1)); },
       [&](KeyRing& ring) { return Object(ring.GetMAC(id, false)); }},
      {"authenticator",
       [&, keys = std::vector<AsymmetricKey::SharedPtr>{signing(), signing()}](KeyRing& ring,
                                                                               int v) {
         ring.AddAuthenticatorKey(keys[static_cast<std::size_t>(v)]);
       },
       [&](KeyRing& ring) { return Object(ring.GetAuthenticator(id, false)); }},
  };
  enum Form { SAME_KEY, OTHER_KEY, NO_KEY };
  for (const auto& kind : kinds) {
    for (const Form form : {SAME_KEY, OTHER_KEY, NO_KEY}) {
      SCOPED_TRACE(std::string(kind.cache) + " " + std::to_string(form));
      const KeyRing::SharedPtr ring(new KeyRing(CipherSuite(SUITE), ID(), "ring", ""));
      kind.file(*ring, 0);
      // Fills the cache before the Read; without this there would be no old object to keep or
      // discard.
      const Object before = kind.built(*ring);
      ASSERT_TRUE(before);
      const KeyRing::SharedPtr source(new KeyRing(CipherSuite(SUITE), ID(), "ring", ""));
      if (form != NO_KEY) kind.file(*source, form == SAME_KEY ? 0 : 1);
      // The key arrives as text and becomes a new object, so SAME_KEY can keep the cached object
      // only if keys are compared by content and not by address.
      ring->Read(util::Serializable::TextHeader(), JSONOf(*source));
      const Object after = kind.built(*ring);
      switch (form) {
        case SAME_KEY: EXPECT_EQ(after, before); break;
        case OTHER_KEY: EXPECT_TRUE(after && after != before); break;
        case NO_KEY: EXPECT_FALSE(after); break;
      }
    }
  }
  // The cipher rebuilt after a Read works with the key the ring now files.
  const KeyRing::SharedPtr ring(new KeyRing(CipherSuite(SUITE), ID(), "ring", ""));
  ring->AddCipherKey(symmetric(1));
  // Called for its effect alone: it caches a cipher over the first key.
  ring->GetCipher(id, false);
  const KeyRing::SharedPtr source(new KeyRing(CipherSuite(SUITE), ID(), "ring", ""));
  source->AddCipherKey(symmetric(2));
  ring->Read(util::Serializable::TextHeader(), JSONOf(*source));
  const util::Buffer sealed = ring->GetCipher(id, false)->Encrypt("secret", 6, nullptr, 0);
  // Built apart from the ring over the second key. It can open the text only if the ring sealed it
  // with that key, which a leftover cipher over seed 1 would not have done.
  const Cipher::SharedPtr current = CipherSuite(SUITE).GetCipher(symmetric(2));
  EXPECT_EQ(Unread(current->Decrypt(sealed.data + sealed.readOffset, sealed.GetUnreadCount(),
                                    nullptr, 0, false, util::BigEndian)),
            "secret");
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
