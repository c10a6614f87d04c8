#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "KeyExchangeTestUtil.h"
#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSAKeyExchange.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

KeyRing::SharedPtr Ring(const std::string& suite, const std::string& name = "ring",
                        const ID& id = ID()) {
  return KeyRing::SharedPtr(new KeyRing(CipherSuite(suite), id, name, name + " description"));
}

ID IdOf(util::ui8 first) {
  ID id;
  id.data[0] = first;
  return id;
}

SymmetricKey::SharedPtr Key(std::size_t length, const ID& id = ID(), const std::string& name = "") {
  const std::string bytes = Pattern(length, static_cast<unsigned>(id.data[1]));
  return SymmetricKey::SharedPtr(new SymmetricKey(bytes.data(), bytes.size(), id, name, ""));
}

const char SUITE[] = "ECDHE_ECDSA_AES-256-GCM_SHA2-512";

TEST(KeyRing, ItemsFiledByIdWithTheSuitesChecks) {
  const KeyRing::SharedPtr ring = Ring(SUITE);
  const ID id = IdOf(0x10);
  const SymmetricKey::SharedPtr first = Key(32, id, "first");
  const Cipher::SharedPtr ready = CipherSuite::Strongest.GetCipher(first);
  EXPECT_TRUE(ring->AddCipherKey(first, ready));
  // A second key under the id changes nothing, its ready cipher included.
  EXPECT_FALSE(
      ring->AddCipherKey(Key(32, id, "second"), CipherSuite::Strongest.GetCipher(Key(32))));
  EXPECT_EQ(ring->GetCipherKey(id, false)->GetName(), "first");
  EXPECT_EQ(ring->GetCipher(id, false), ready);
  EXPECT_EQ(ThrownBy([&] { ring->AddCipherKey(Key(16)); }).errorCode, 87);
  EXPECT_TRUE(ring->AddMACKey(Key(1)));
  EXPECT_EQ(ThrownBy([&] { ring->AddMACKey({}); }).errorCode, 87);

  // Dropping the key drops its cached cipher: a new key under the id builds a new one.
  EXPECT_TRUE(ring->DropCipherKey(id, false));
  EXPECT_FALSE(ring->DropCipherKey(id, false));
  EXPECT_EQ(ring->GetCipher(id, false), Cipher::SharedPtr());
  EXPECT_TRUE(ring->AddCipherKey(Key(32, id)));
  const Cipher::SharedPtr built = ring->GetCipher(id, false);
  ASSERT_TRUE(built);
  EXPECT_NE(built, ready);
  EXPECT_EQ(ring->GetCipher(id, false), built) << "cached";

  // A ready object for an id the cache already holds: the key stays filed, the add throws.
  const AsymmetricKey::SharedPtr signer = NamedP256()->CreateKey(IdOf(0x20), "signer", "");
  EXPECT_TRUE(ring->AddAuthenticatorKey(signer));
  const Authenticator::SharedPtr authenticator = ring->GetAuthenticator(signer->GetID(), false);
  EXPECT_TRUE(ring->DropAuthenticatorKey(signer->GetID(), false));
  EXPECT_TRUE(ring->AddAuthenticatorKey(signer, authenticator));
  EXPECT_EQ(ring->GetAuthenticator(signer->GetID(), false), authenticator);
  EXPECT_EQ(ThrownBy([&] { ring->AddAuthenticatorKey(FixtureRSAKey()); }).errorCode, 87);

  // Admission of parameters and exchange keys follows the suite.
  EXPECT_TRUE(ring->AddKeyExchangeParams(EC::ParamsFromX25519Curve()));
  EXPECT_EQ(ThrownBy([&] { ring->AddKeyExchangeParams(FixtureDHParams()); }).errorCode, 87);
  EXPECT_TRUE(ring->AddAuthenticatorParams(EC::ParamsFromEd25519Curve()));
  EXPECT_EQ(ThrownBy([&] { ring->AddKeyExchangeKey(PublicOf(FixtureRSAKey())); }).errorCode, 87);
  const KeyRing::SharedPtr rsaRing = Ring("RSA_RSA_AES-128-CBC_SHA2-256");
  EXPECT_TRUE(rsaRing->AddKeyExchangeKey(FixtureRSAKey()));
  EXPECT_EQ(ThrownBy([&] { rsaRing->AddKeyExchangeParams(FixtureDHParams()); }).errorCode, 87);
  EXPECT_TRUE(ring->AddUserData(Key(5)));
  EXPECT_EQ(ThrownBy([&] { ring->AddUserData({}); }).errorCode, 87);

  // Get by test picks the first match in id order.
  struct NamedSecond : KeyRing::ItemTest<SymmetricKey> {
    bool Test(const SymmetricKey& key) const override { return key.GetKeyLength() == 32; }
  };
  EXPECT_EQ(ring->GetCipherKey(NamedSecond(), false)->GetID(), id);

  // Clear keeps the identity and the suite.
  ring->AddKeyExchange(ID::Empty, 0, nullptr, 0, 1, ID(), "", "", false);
  ring->Clear();
  EXPECT_EQ(ring->GetCipherKey(id, false), SymmetricKey::SharedPtr());
  EXPECT_EQ(ring->GetCipher(id, false), Cipher::SharedPtr());
  EXPECT_EQ(ring->GetRandomKeyExchangeParams(), Params::SharedPtr());
  EXPECT_EQ(ring->GetName(), "ring");
  EXPECT_EQ(ring->GetCipherSuite().ToString(), SUITE);
}

TEST(KeyRing, SearchThroughSubRings) {
  // top -> {a (id 0x01) -> deep (0x03), b (0x02)}; ids of sub-rings decide the order.
  const KeyRing::SharedPtr top = Ring(SUITE, "top");
  const KeyRing::SharedPtr a = Ring(SUITE, "a", IdOf(0x01));
  const KeyRing::SharedPtr b = Ring(SUITE, "b", IdOf(0x02));
  const KeyRing::SharedPtr deep = Ring(SUITE, "deep", IdOf(0x03));
  ASSERT_TRUE(a->AddSubring(deep));
  ASSERT_TRUE(top->AddSubring(b));
  ASSERT_TRUE(top->AddSubring(a));

  const ID shared = IdOf(0x40);
  ASSERT_TRUE(deep->AddCipherKey(Key(32, shared, "deep")));
  ASSERT_TRUE(b->AddCipherKey(Key(32, shared, "b")));
  EXPECT_EQ(top->GetCipherKey(shared, false), SymmetricKey::SharedPtr());
  EXPECT_EQ(top->GetCipherKey(shared, true)->GetName(), "deep") << "depth first, smaller id first";
  EXPECT_EQ(a->GetCipherKey(shared, true)->GetName(), "deep");

  // A built object is cached in the ring that holds the key.
  const Cipher::SharedPtr cipher = top->GetCipher(shared, true);
  EXPECT_EQ(deep->GetCipher(shared, false), cipher);
  EXPECT_EQ(top->GetRandomCipher(), Cipher::SharedPtr()) << "only this ring's keys";
  EXPECT_EQ(b->GetRandomCipher(), b->GetCipher(shared, false));

  // Drop removes from the first ring in search order only.
  EXPECT_TRUE(top->DropCipherKey(shared, true));
  EXPECT_EQ(top->GetCipherKey(shared, true)->GetName(), "b");
  EXPECT_EQ(deep->GetCipher(shared, false), Cipher::SharedPtr());
  ASSERT_TRUE(deep->AddMACKey(Key(7)));
  top->ClearCipherKeys(false);
  EXPECT_TRUE(top->GetCipherKey(shared, true));
  top->ClearCipherKeys(true);
  EXPECT_FALSE(top->GetCipherKey(shared, true));
  EXPECT_EQ(top->GetSubring(deep->GetID(), true), deep);
  EXPECT_EQ(top->GetSubring(deep->GetID(), false), KeyRing::SharedPtr());

  // The tree never loops back on itself.
  EXPECT_EQ(ThrownBy([&] { deep->AddSubring(top); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { a->AddSubring(a); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { deep->AddSubring(a); }).errorCode, 87);
  EXPECT_TRUE(b->AddSubring(Ring(SUITE)));
  KeyRing::SharedPtr chain = Ring(SUITE);
  for (std::size_t depth = 1; depth < KeyRing::MAX_DEPTH; ++depth) {
    KeyRing::SharedPtr parent = Ring(SUITE);
    ASSERT_TRUE(parent->AddSubring(chain));
    chain = parent;
  }
  EXPECT_EQ(ThrownBy([&] { Ring(SUITE)->AddSubring(chain); }).errorCode, 87) << "too deep";
}

TEST(KeyRing, KeyExchangesBetweenTwoRings) {
  struct Case {
    const char* suite;
    std::function<void(KeyRing&)> fill;
  };
  const AsymmetricKey::SharedPtr receiverKey = FixtureRSAKey();
  const Params::SharedPtr dh = FixtureDHParams();
  const Case cases[] = {
      {"ECDHE_ECDSA_AES-256-GCM_SHA2-512",
       [](KeyRing& ring) { ring.AddKeyExchangeParams(EC::ParamsFromX25519Curve()); }},
      {"DHE_RSA_AES-192-CBC_SHA2-256", [&](KeyRing& ring) { ring.AddKeyExchangeParams(dh); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    // The initiator signs with its ECDSA key; the receiver knows the public half.
    const AsymmetricKey::SharedPtr signer = NamedP256()->CreateKey(ID(), "signer", "");
    const KeyRing::SharedPtr initiatorRing = Ring(c.suite);
    const KeyRing::SharedPtr paramsRing = Ring(c.suite);
    c.fill(*paramsRing);
    ASSERT_TRUE(initiatorRing->AddSubring(paramsRing));
    const KeyRing::SharedPtr receiverRing = Ring(c.suite);
    const CipherSuite& suite = initiatorRing->GetCipherSuite();
    const bool rsaAuth = suite.authenticator == "RSA";
    const AsymmetricKey::SharedPtr signingKey = rsaAuth ? FixtureRSAKey() : signer;
    ASSERT_TRUE(receiverRing->AddAuthenticatorKey(PublicWithId(signingKey)));

    // ID::Empty picks this ring's own parameters only.
    EXPECT_EQ(ThrownMessage([&] {
                initiatorRing->AddKeyExchange(ID::Empty, 0, nullptr, 0, 1, ID(), "", "", true);
              }),
              "Unable to get params for id: " + std::string(64, 'f'));
    const ID paramsId = paramsRing->GetRandomKeyExchangeParams()->GetID();
    const KeyExchange::SharedPtr initiator =
        initiatorRing->AddKeyExchange(paramsId, 0, "salt", 4, 1, ID(), "session", "", true);
    const KeyExchange::Params::SharedPtr sent =
        initiator->GetParams(signingKey, suite.GetMessageDigest());
    const KeyExchange::SharedPtr receiver = receiverRing->CreateKeyExchange(sent, false);
    const SymmetricKey::SharedPtr key = initiatorRing->GetKeyExchange(initiator->GetID(), false)
                                            ->DeriveSharedSymmetricKey(receiver->GetParams());
    EXPECT_EQ(KeyBytes(*key), KeyBytes(*receiver->DeriveSharedSymmetricKey(sent)));
    EXPECT_EQ(key->GetKeyLength(), GetCipherKeyLength(CipherSuite::GetOpenSSLCipher(suite.cipher)));
    EXPECT_EQ(initiatorRing->GetKeyExchange(initiator->GetID(), true), KeyExchange::SharedPtr())
        << "collected once";

    // A signature by a key the receiver does not know, or over changed bytes, is refused.
    const AsymmetricKey::SharedPtr stranger = NamedP256()->CreateKey(ID(), "", "");
    EXPECT_EQ(ThrownMessage([&] {
                receiverRing->CreateKeyExchange(
                    initiator->GetParams(stranger, suite.GetMessageDigest()), false);
              }),
              "Unable to get public key for id: " + stranger->GetID().ToHexString());
    util::JSON::Object changed = JSONOf(*sent);
    SetMember(changed, "KeyName", JSONString("changed"));
    EXPECT_EQ(ThrownMessage([&] {
                receiverRing->CreateKeyExchange(FromJSON<KeyExchange::Params>(changed), false);
              }),
              "Params failed signature validation: " + sent->GetID().ToHexString());
    // Unsigned parameters need no key.
    EXPECT_TRUE(receiverRing->CreateKeyExchange(initiator->GetParams(), false));
  }

  // RSA: the initiator holds the receiver's public key, the receiver its private key.
  const char rsaSuite[] = "RSA_RSA_AES-128-CBC_SHA2-256";
  const KeyRing::SharedPtr initiatorRing = Ring(rsaSuite);
  const KeyRing::SharedPtr receiverRing = Ring(rsaSuite);
  const AsymmetricKey::SharedPtr publicKey = PublicWithId(receiverKey);
  ASSERT_TRUE(initiatorRing->AddKeyExchangeKey(publicKey));
  ASSERT_TRUE(receiverRing->AddKeyExchangeKey(receiverKey));
  EXPECT_EQ(ThrownMessage([&] {
              receiverRing->AddKeyExchange(receiverKey->GetID(), 32, nullptr, 0, 1, ID(), "", "",
                                           false);
            }),
            "Unable to get key for id: " + receiverKey->GetID().ToHexString());
  const KeyExchange::SharedPtr initiator =
      initiatorRing->AddKeyExchange(publicKey->GetID(), 32, nullptr, 0, 1, ID(), "", "", false);
  const KeyExchange::Params::SharedPtr sent = initiator->GetParams();
  const KeyExchange::SharedPtr receiver = receiverRing->CreateKeyExchange(sent, false);
  EXPECT_EQ(KeyBytes(*initiator->DeriveSharedSymmetricKey(receiver->GetParams())),
            KeyBytes(*receiver->DeriveSharedSymmetricKey(sent)));
  EXPECT_EQ(ThrownMessage([&] {
              receiverRing->CreateKeyExchange(
                  DHEKeyExchange(ID(), EC::ParamsFromX25519Curve(), nullptr, 0, 16, EVP_sha256(), 1,
                                 ID(), "", "")
                      .GetParams(),
                  false);
            }),
            "Incorrect key exchange parameters type: DHEKeyExchange::DHEParams, expected "
            "RSAKeyExchange::RSAParams.");
  EXPECT_EQ(
      ThrownMessage([&] { Ring("")->AddKeyExchange(ID(), 1, nullptr, 0, 1, ID(), "", "", false); }),
      "Unknown key exchange type: ");
  EXPECT_EQ(ThrownBy([&] { receiverRing->CreateKeyExchange({}, false); }).errorCode, 87);
}

// Files ring beneath parent as a sub-ring or as user data: true when filed, false when refused
// with Exception 87 (anything else fails the test).
bool File(KeyRing& parent, const KeyRing::SharedPtr& ring, bool asUserData) {
  try {
    return asUserData ? parent.AddUserData(ring) : parent.AddSubring(ring);
  } catch (const util::Exception& e) {
    EXPECT_EQ(e.errorCode, 87);
    return false;
  }
}

// A chain of levels rings, each filed in the one above as a sub-ring or, every other level when
// mixed, as user data; the top, with bottom set to the last ring.
KeyRing::SharedPtr Chain(std::size_t levels, bool mixed, KeyRing** bottom = nullptr) {
  const KeyRing::SharedPtr top = Ring(SUITE, "top");
  KeyRing* last = top.Get();
  for (std::size_t level = 2; level <= levels; ++level) {
    const KeyRing::SharedPtr next = Ring(SUITE, "level");
    EXPECT_TRUE(File(*last, next, mixed && level % 2 == 0)) << level;
    last = next.Get();
  }
  if (bottom != nullptr) *bottom = last;
  return top;
}

TEST(KeyRing, RingsNestAtMostMaxDepthWhereverTheyAreFiled) {
  constexpr std::size_t MAX = KeyRing::MAX_DEPTH;
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "sub-rings and user data" : "sub-rings");
    // Grown at the bottom, far past the bound: it stops there, and the deepest tree there is
    // can be sized, written, read back and released.
    const KeyRing::SharedPtr top = Ring(SUITE, "top");
    KeyRing* bottom = top.Get();
    std::size_t levels = 1;
    while (levels < 1000) {
      const KeyRing::SharedPtr next = Ring(SUITE, "level");
      if (!File(*bottom, next, mixed && levels % 2 == 1)) break;
      bottom = next.Get();
      ++levels;
    }
    EXPECT_EQ(levels, MAX);
    EXPECT_EQ(BinaryOf(*top).size(), top->GetSize());
    EXPECT_EQ(BinaryOf(*FromBinary<KeyRing>(BinaryOf(*top))), BinaryOf(*top));
    EXPECT_EQ(BinaryOf(*FromJSON<KeyRing>(JSONOf(*top))), BinaryOf(*top));
    EXPECT_EQ(BinaryOf(*FromXML<KeyRing>(XMLForm(*top).node)), BinaryOf(*top));

    // Two trees joined: the bound holds for the tree they make, wherever they meet.
    KeyRing* deep = nullptr;
    const KeyRing::SharedPtr twenty = Chain(20, mixed, &deep);
    EXPECT_FALSE(File(*deep, Chain(20, mixed), mixed)) << "40 deep";
    EXPECT_FALSE(File(*deep, Chain(MAX - 19, mixed), mixed));
    EXPECT_TRUE(File(*deep, Chain(MAX - 20, mixed), mixed)) << "exactly MAX deep";
    EXPECT_TRUE(File(*twenty, Chain(MAX - 1, mixed), mixed)) << "right below the top";

    // A ring filed in two trees counts the deeper place.
    const KeyRing::SharedPtr shared = Ring(SUITE, "shared");
    EXPECT_TRUE(File(*Chain(1, mixed), shared, mixed));
    KeyRing* fifteen = nullptr;
    const KeyRing::SharedPtr holder = Chain(15, mixed, &fifteen);
    EXPECT_TRUE(File(*fifteen, shared, mixed));
    EXPECT_FALSE(File(*shared, Chain(MAX - 15, mixed), mixed));
    EXPECT_TRUE(File(*shared, Chain(MAX - 16, mixed), mixed));

    // No ring holds itself, through any mix of sub-rings and user data.
    EXPECT_FALSE(File(*shared, shared, mixed));
    EXPECT_FALSE(File(*shared, holder, !mixed));
  }
}

TEST(KeyRing, ARingTakenOutOfATreeMayGrowAgain) {
  constexpr std::size_t MAX = KeyRing::MAX_DEPTH;
  struct Any : KeyRing::ItemTest<KeyRing> {
    bool Test(const KeyRing&) const override { return true; }
  };
  const struct {
    const char* how;
    std::function<void(KeyRing::SharedPtr& top, const KeyRing& second)> takeOut;
  } cases[] = {
      {"dropped",
       [](KeyRing::SharedPtr& top, const KeyRing& second) {
         EXPECT_TRUE(top->DropSubring(second.GetID(), false));
       }},
      {"sub-rings cleared", [](KeyRing::SharedPtr& top, const KeyRing&) { top->ClearSubrings(); }},
      {"cleared", [](KeyRing::SharedPtr& top, const KeyRing&) { top->Clear(); }},
      {"read over",
       [](KeyRing::SharedPtr& top, const KeyRing&) {
         top->Read(util::Serializable::TextHeader(), JSONOf(*Ring(SUITE)));
       }},
      {"released", [](KeyRing::SharedPtr& top, const KeyRing&) { top.Reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    KeyRing* bottom = nullptr;
    KeyRing::SharedPtr top = Chain(MAX, false, &bottom);
    const KeyRing::SharedPtr second = top->GetSubring(Any(), false);
    ASSERT_TRUE(second);
    EXPECT_FALSE(File(*bottom, Ring(SUITE), false));
    c.takeOut(top, *second);
    EXPECT_TRUE(File(*bottom, Ring(SUITE), false)) << "one level freed";
    EXPECT_FALSE(File(*bottom, Chain(2, false), false));
  }
}

// Reading a form into a ring deep in a tree counts from the top of that tree.
TEST(KeyRing, AReadIntoARingOfATreeKeepsTheBound) {
  constexpr std::size_t MAX = KeyRing::MAX_DEPTH;
  KeyRing* twenty = nullptr;
  const KeyRing::SharedPtr top = Chain(20, false, &twenty);
  const std::string before = BinaryOf(*top);
  const util::JSON::Object tooDeep = JSONOf(*Chain(MAX - 18, false));
  EXPECT_EQ(ThrownBy([&] { twenty->Read(util::Serializable::TextHeader(), tooDeep); }).errorCode,
            87);
  EXPECT_EQ(BinaryOf(*top), before) << "unchanged";
  twenty->Read(util::Serializable::TextHeader(), JSONOf(*Chain(MAX - 19, false)));
  EXPECT_EQ(BinaryOf(*FromBinary<KeyRing>(BinaryOf(*top))), BinaryOf(*top));
  // The rings read are linked into the tree: its bottom takes no further ring.
  struct Any : KeyRing::ItemTest<KeyRing> {
    bool Test(const KeyRing&) const override { return true; }
  };
  KeyRing::SharedPtr bottom = top;
  std::size_t levels = 1;
  for (KeyRing::SharedPtr below; (below = bottom->GetSubring(Any(), false)); ++levels) {
    bottom = below;
  }
  EXPECT_EQ(levels, MAX);
  EXPECT_FALSE(File(*bottom, Ring(SUITE), false));
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
