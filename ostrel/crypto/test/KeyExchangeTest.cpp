/*
 * Exercises key agreement between an initiator and a receiver, both with Diffie-Hellman style
 * parameters and with a secret sent under an RSA key. In a typical run the initiator's GetParams
 * makes a message, which may pass through a binary, JSON or XML form; a receiver is built from it,
 * and the receiver's GetParams gives the reply from which the initiator derives the same key. The
 * signature tests sign such messages and check them here and with the openssl tool. Refusals are
 * provoked by spoiling one part of a working exchange and expecting an error code or message.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "KeyExchangeTestUtil.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/DSA.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSA.h"
#include "ostrel/crypto/RSAKeyExchange.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

MessageDigest::SharedPtr Digest(const EVP_MD* md) {
  return MessageDigest::SharedPtr(new MessageDigest(md));
}

std::string Bytes(const SymmetricKey::SharedPtr& key) { return KeyBytes(*key); }

// Compares the key bytes and also the id, name and description, because both sides must end up
// with the same key object and not only the same secret. The null check comes first since the
// lines after it dereference both pointers; a fatal assertion leaves this helper only, not the
// calling test.
void ExpectSameKey(const SymmetricKey::SharedPtr& a, const SymmetricKey::SharedPtr& b) {
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Bytes(a), Bytes(b));
  EXPECT_EQ(a->GetID(), b->GetID());
  EXPECT_EQ(a->GetName(), b->GetName());
  EXPECT_EQ(a->GetDescription(), b->GetDescription());
}

// An initiator on the given parameters with a 32-byte SHA-512 key and one round.
KeyExchange::SharedPtr Initiator(const Params::SharedPtr& params, const std::string& salt = "salt",
                                 std::size_t keyLength = 32, const EVP_MD* md = EVP_sha512()) {
  // The salt goes in as pointer and length, so an empty string is a salt of length zero. The name
  // "shared" is checked later on the derived key, and ID() gives each exchange and each key an id
  // of its own.
  return KeyExchange::SharedPtr(new DHEKeyExchange(ID(), params, salt.data(), salt.size(),
                                                   keyLength, md, 1, ID(), "shared", "agreed"));
}

// Each object read back from its text form: a JSON member or XML attribute replaced.
KeyExchange::Params::SharedPtr WithMember(const KeyExchange::Params& params,
                                          const std::string& name,
                                          util::JSON::Value::SharedPtr value) {
  // The change is made on a JSON copy that is parsed again, so params itself stays as it was.
  // Parsing can refuse the new value, in which case the exception comes out of this helper; the
  // bounds test relies on that.
  util::JSON::Object json = JSONOf(params);
  SetMember(json, name, value);
  return FromJSON<KeyExchange::Params>(json);
}

// Signs the parameters of one exchange with an RSA, a P-256 and an Ed25519 key in turn. The kind
// of the signing key is independent of the kind of the agreement parameters, which are P-256
// throughout.
TEST(KeyExchangeParams, SignaturesMadeCheckedAndVerifiedByOpenssl) {
  TempFolder folder;
  const AsymmetricKey::SharedPtr rsa = FixtureRSAKey();
  const AsymmetricKey::SharedPtr ec = NamedP256()->CreateKey(ID(), "ec", "");
  const AsymmetricKey::SharedPtr ed = EC::ParamsFromEd25519Curve()->CreateKey(ID(), "ed", "");
  struct Case {
    AsymmetricKey::SharedPtr key;
    const EVP_MD* md;
    const char* dgst;  // the openssl dgst option, empty when the tool cannot check it here
  };
  const Case cases[] = {
      {rsa, EVP_sha256(), "-sha256"}, {ec, EVP_sha384(), "-sha384"}, {ed, EVP_sha512(), ""}};
  const KeyExchange::SharedPtr exchange = Initiator(NamedP256());
  for (const Case& c : cases) {
    // Only a key and a digest given together produce a signature. The object then records the
    // signing key's id and the digest's name, and validation compares its own arguments with these
    // two.
    const KeyExchange::Params::SharedPtr params = exchange->GetParams(c.key, Digest(c.md));
    ASSERT_FALSE(params->GetSignature().empty());
    EXPECT_EQ(params->GetID(), exchange->GetID());
    EXPECT_EQ(params->GetSignatureKeyId(), c.key->GetID());
    EXPECT_EQ(params->GetSignatureMessageDigestName(),
              CipherSuite::GetOpenSSLMessageDigestName(c.md));
    // The verifier needs the private key's id, because the signature names its key by id.
    // PublicWithId keeps that id, whereas PublicOf would give the public key a new one.
    const AsymmetricKey::SharedPtr verifier = PublicWithId(c.key);
    EXPECT_TRUE(params->ValidateSignature(verifier, Digest(c.md)));

    // Every form keeps the signature valid.
    EXPECT_TRUE(FromBinary<KeyExchange::Params>(BinaryOf(*params))
                    ->ValidateSignature(verifier, Digest(c.md)));
    EXPECT_TRUE(
        FromJSON<KeyExchange::Params>(JSONOf(*params))->ValidateSignature(verifier, Digest(c.md)));
    // The node belongs to the XMLForm, so the form is kept in a variable while the node is read.
    const XMLForm xml(*params);
    EXPECT_TRUE(FromXML<KeyExchange::Params>(xml.node)->ValidateSignature(verifier, Digest(c.md)));

    // The wrong digest or key is refused before anything is verified.
    EXPECT_EQ(
        ThrownBy([&] { params->ValidateSignature(verifier, Digest(EVP_sha224())); }).errorCode, 87);
    // This is the right public key under a fresh id, so the mathematics would succeed; it is the
    // id comparison that refuses it.
    EXPECT_EQ(ThrownBy([&] { params->ValidateSignature(PublicOf(c.key), Digest(c.md)); }).errorCode,
              87);
    // The private key has the matching id and the digest matches too, so both comparisons pass.
    // The refusal comes one step later, when the authenticator finds a key meant for signing.
    EXPECT_EQ(ThrownMessage([&] { params->ValidateSignature(c.key, Digest(c.md)); }),
              "Authenticator is setup for sign operation.");

    // A signed field changed on the way no longer verifies.
    const KeyExchange::Params::SharedPtr changed =
        WithMember(*params, "KeyName", JSONString("other"));
    // The key id, digest name and signature are untouched, so the check really runs and gives
    // false. A bad signature is a result here, while unsuitable arguments are exceptions.
    EXPECT_FALSE(changed->ValidateSignature(verifier, Digest(c.md)));

    // An empty option skips the tool for the Ed25519 case, which is then checked by this library
    // alone.
    if (*c.dgst != '\0') {
      const std::string data = folder.Path() + "/signed.bin";
      const std::string signature = folder.Path() + "/signature.bin";
      const std::string key = folder.Path() + "/key.pem";
      // The tool gets exactly the bytes the signature covers: the object's id, then the body
      // behind the base fields. If a field were added to the base part, SignedBytesOf would cut at
      // the new size, and this check would show whether the signed bytes still agree.
      WriteFile(data, SignedBytesOf(*params));
      WriteFile(signature,
                std::string(params->GetSignature().begin(), params->GetSignature().end()));
      // The PEM file holds the public key without its id, so it does not matter that SavePublicKey
      // goes through PublicOf and its new id.
      SavePublicKey(c.key, key);
      // The verdict is looked for inside the output, so other text printed around it does no harm.
      EXPECT_NE(Openssl(std::string("dgst ") + c.dgst + " -verify " + key + " -signature " +
                        signature + " " + data)
                    .find("Verified OK"),
                std::string::npos);
    }
  }
  // The reverse of the earlier mismatch: signing needs the private key, and a public one is
  // refused with the message for verifying.
  EXPECT_EQ(ThrownMessage([&] {
              exchange->GetParams()->CreateSignature(PublicOf(rsa), Digest(EVP_sha256()));
            }),
            "Authenticator is setup for verify operation.");
  EXPECT_EQ(ThrownBy([&] { exchange->GetParams()->CreateSignature(rsa, nullptr); }).errorCode, 87);
}

// Covers parameters that carry no signature, and a signed object whose signature was emptied. The
// exchange has an empty salt, so two byte fields are empty in each round trip.
TEST(KeyExchangeParams, UnsignedObjectsInEveryForm) {
  const AsymmetricKey::SharedPtr rsa = FixtureRSAKey();
  const KeyExchange::SharedPtr exchange = Initiator(EC::ParamsFromX25519Curve(), "");
  // Three ways to stay unsigned: no arguments, a key without a digest, and a digest without a key.
  // A missing half does not throw; it leaves the signature, its key id and its digest name unset
  // together.
  for (const KeyExchange::Params::SharedPtr& params :
       {exchange->GetParams(), exchange->GetParams(rsa),
        exchange->GetParams({}, Digest(EVP_sha256()))}) {
    EXPECT_TRUE(params->GetSignature().empty());
    EXPECT_EQ(params->GetSignatureKeyId(), ID::Empty);
    EXPECT_EQ(params->GetSignatureMessageDigestName(), "");
    // Empty byte fields (the signature, the salt) are the empty text.
    const std::string binary = BinaryOf(*params);
    // Comparing binary forms compares the serialized fields at once, so a field lost or altered by
    // JSON would show without being named here.
    EXPECT_EQ(BinaryOf(*FromJSON<KeyExchange::Params>(JSONOf(*params))), binary);
    const XMLForm xml(*params);
    EXPECT_STREQ(xml.node.attribute("Signature").value(), "");
    EXPECT_EQ(BinaryOf(*FromXML<KeyExchange::Params>(xml.node)), binary);
    // A real key does not name the unset signature key.
    EXPECT_EQ(ThrownBy([&] {
                // The key has an id of its own and the object holds ID::Empty, so the id
                // comparison fails before the missing signature is noticed.
                params->ValidateSignature(PublicWithId(rsa), Digest(EVP_sha256()));
              }).errorCode,
              87);
  }
  // The key and digest match but nothing is signed.
  const KeyExchange::Params::SharedPtr signedParams =
      exchange->GetParams(rsa, Digest(EVP_sha256()));
  // Only the signature is emptied, while the key id and digest name remain. That lets validation
  // pass both comparisons and reach the separate check for an unsigned object.
  const KeyExchange::Params::SharedPtr stripped =
      WithMember(*signedParams, "Signature", JSONString(""));
  EXPECT_EQ(
      ThrownMessage([&] { stripped->ValidateSignature(PublicWithId(rsa), Digest(EVP_sha256())); }),
      "Params (" + stripped->GetID().ToHexString() + ") are not signed.");
}

// Runs a complete exchange for four kinds of parameters, each with and without salt and with and
// without signing, which makes 4 x 2 x 2 = 16 combinations.
TEST(DHEKeyExchange, BothSidesAgreeOnEveryKindOfParameters) {
  const AsymmetricKey::SharedPtr signer = NamedP256()->CreateKey(ID(), "signer", "");
  struct Case {
    const char* name;
    Params::SharedPtr params;
  };
  const Case cases[] = {{"DH", FixtureDHParams()},
                        {"EC named", NamedP256()},
                        {"EC explicit", EC::ParamsFromCurveName("RFC5639_CURVE_256")},
                        {"X25519", EC::ParamsFromX25519Curve()}};
  for (const Case& c : cases) {
    for (const std::string salt : {"", "some salt"}) {
      for (const bool sign : {false, true}) {
        // The trace names the combination in any failure, for example "X25519 signed salted".
        SCOPED_TRACE(std::string(c.name) + (sign ? " signed" : "") +
                     (salt.empty() ? "" : " salted"));
        // The key and digest are either both set or both null, so one GetParams call serves the
        // signed and the unsigned case.
        const AsymmetricKey::SharedPtr key = sign ? signer : AsymmetricKey::SharedPtr();
        const MessageDigest::SharedPtr md =
            sign ? Digest(EVP_sha256()) : MessageDigest::SharedPtr();
        const KeyExchange::SharedPtr initiator = Initiator(c.params, salt);
        // The receiver is built from the initiator's object as it arrives over the wire.
        const KeyExchange::Params::SharedPtr sent =
            FromBinary<KeyExchange::Params>(BinaryOf(*initiator->GetParams(key, md)));
        // The receiver has no settings of its own: the id, parameters, salt, key length and digest
        // come from the received object. That is why its id must equal the initiator's.
        const KeyExchange::SharedPtr receiver(new DHEKeyExchange(sent));
        EXPECT_EQ(receiver->GetID(), initiator->GetID());
        // The reply travels as JSON and the first message as binary, so one exchange tests both
        // forms.
        const KeyExchange::Params::SharedPtr reply =
            FromJSON<KeyExchange::Params>(JSONOf(*receiver->GetParams(key, md)));
        // Each side derives from the other's message: the initiator from the reply, the receiver
        // from the object it was built on.
        const SymmetricKey::SharedPtr a = initiator->DeriveSharedSymmetricKey(reply);
        const SymmetricKey::SharedPtr b = receiver->DeriveSharedSymmetricKey(sent);
        ExpectSameKey(a, b);
        EXPECT_EQ(a->GetKeyLength(), 32u);
        EXPECT_EQ(a->GetName(), "shared");
        // A fresh exchange on the same parameters agrees on another key.
        const KeyExchange::SharedPtr other = Initiator(c.params, salt);
        const KeyExchange::SharedPtr otherReceiver(new DHEKeyExchange(other->GetParams()));
        // The id, key pairs and secret are new although the parameters and salt are the same, so
        // equal bytes would mean that something was reused.
        EXPECT_NE(Bytes(other->DeriveSharedSymmetricKey(otherReceiver->GetParams())), Bytes(a));
      }
    }
  }
}

TEST(DHEKeyExchange, SecretsAgreeWithOpensslIncludingLeadingZeros) {
  TempFolder folder;
  struct Case {
    const char* name;
    Params::SharedPtr params;
  };
  const Case cases[] = {{"DH", FixtureDHParams()}, {"EC", NamedP256()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pairs are drawn until one's secret starts with a zero byte (one in 256): OpenSSL's
    // default derivation drops such a byte for DH, this library keeps the prime's length.
    AsymmetricKey::SharedPtr a, b;
    util::SecureVector<util::ui8> secret;
    // With a chance of 1 in 256 for each pair, 4000 tries all miss with a probability of about
    // (255/256)^4000, or roughly one in six million. The limit turns a derivation that never
    // yields a leading zero into a failed test instead of an endless loop.
    for (int tries = 0; tries < 4000; ++tries) {
      a = c.params->CreateKey(ID(), "", "");
      b = c.params->CreateKey(ID(), "", "");
      // The first argument supplies the private key and the second the peer's public key.
      secret = DHEKeyExchange::ComputeSharedSecret(*a, *PublicOf(b));
      if (secret[0] == 0) break;
    }
    // Stops the test here if the loop ran out, since a pair without the leading zero would prove
    // nothing about padding.
    ASSERT_EQ(secret[0], 0) << "no pair with a leading zero";
    // The same pair with the roles swapped must give the same secret, leading zero included.
    EXPECT_EQ(DHEKeyExchange::ComputeSharedSecret(*b, *PublicOf(a)), secret);
    const std::string aFile = folder.Path() + "/a.pem";
    const std::string bFile = folder.Path() + "/b.pem";
    // Key a is saved whole because the tool needs its private half for -inkey; for b only the
    // public half is written. Both files are overwritten in the second round.
    dynamic_cast<const OpenSSLAsymmetricKey&>(*a).Save(aFile, nullptr, nullptr, 0, nullptr,
                                                       nullptr);
    SavePublicKey(b, bFile);
    const std::string expected = ToHex(std::string(secret.begin(), secret.end()));
    // dh_pad makes the tool keep leading zeros so that the lengths agree. EC needs no option,
    // because an ECDH secret has the fixed length of the curve's field.
    const std::string padded = std::string(c.name) == "DH" ? " -pkeyopt dh_pad:1" : "";
    EXPECT_EQ(ToHex(Openssl("pkeyutl -derive -inkey " + aFile + " -peerkey " + bFile + padded)),
              expected);
  }
  // Keys of different kinds, or a public key in place of the private one, are refused.
  const AsymmetricKey::SharedPtr ec = NamedP256()->CreateKey(ID(), "", "");
  const AsymmetricKey::SharedPtr x = EC::ParamsFromX25519Curve()->CreateKey(ID(), "", "");
  // Both directions are tried, so neither kind is accepted merely for standing in the private
  // position.
  EXPECT_EQ(ThrownBy([&] { DHEKeyExchange::ComputeSharedSecret(*ec, *PublicOf(x)); }).errorCode,
            87);
  EXPECT_EQ(ThrownBy([&] { DHEKeyExchange::ComputeSharedSecret(*x, *PublicOf(ec)); }).errorCode,
            87);
  // The two arguments are the wrong way round: the public key stands where the private one
  // belongs.
  EXPECT_EQ(ThrownBy([&] { DHEKeyExchange::ComputeSharedSecret(*PublicOf(x), *x); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] {
              // An RSA key has a private half but takes no part in Diffie-Hellman agreement.
              DHEKeyExchange::ComputeSharedSecret(*FixtureRSAKey(), *PublicOf(ec));
            }).errorCode,
            87);
}

// Covers settings altered in transit, peers that do not fit, settings that fail at derivation and
// parameters refused by the constructor.
TEST(DHEKeyExchange, ChangedSettingsAndBadPeersAreRefused) {
  const KeyExchange::SharedPtr initiator = Initiator(EC::ParamsFromX25519Curve());
  const KeyExchange::Params::SharedPtr sent = initiator->GetParams();
  // A tampered first message: the receiver takes its settings, but the initiator derives
  // with its own and refuses the difference instead of agreeing on a weaker key.
  struct Change {
    const char* member;
    util::JSON::Value::SharedPtr value;
  };
  // Each entry differs from what Initiator sets: 32 bytes, one round, SHA-512, the salt "salt" and
  // the name "shared". An entry equal to the original would be accepted and fail the test.
  const Change changes[] = {
      {"KeyLength",
       util::JSON::Value::SharedPtr(new util::JSON::Number(util::Variant(util::ui64{1})))},
      {"Count", util::JSON::Value::SharedPtr(new util::JSON::Number(util::Variant(util::ui64{2})))},
      {"MessageDigestName", JSONString("SHA2-256")},
      {"Salt", JSONString("")},
      {"KeyName", JSONString("x")},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.member);
    const KeyExchange::Params::SharedPtr tampered = WithMember(*sent, change.member, change.value);
    // The receiver adopts the altered value without complaint, since it has nothing to compare it
    // with. The difference shows only when the two sides' settings meet in a derivation.
    const KeyExchange::SharedPtr receiver(new DHEKeyExchange(tampered));
    EXPECT_EQ(
        ThrownBy([&] { initiator->DeriveSharedSymmetricKey(receiver->GetParams()); }).errorCode,
        87);
    // The receiver refuses as well: the untouched message no longer matches the settings it took
    // over.
    EXPECT_EQ(ThrownBy([&] { receiver->DeriveSharedSymmetricKey(sent); }).errorCode, 87);
  }
  // Peers of the wrong class, kind or value.
  const KeyExchange::SharedPtr receiver(new DHEKeyExchange(sent));
  EXPECT_EQ(ThrownBy([&] { initiator->DeriveSharedSymmetricKey({}); }).errorCode, 87);
  // The object carries the initiator's own id, so a differing id cannot be the reason for the
  // refusal; what is wrong is the class.
  const KeyExchange::Params::SharedPtr rsaParams(
      new RSAKeyExchange::RSAParams(initiator->GetID(), ID(), {1, 2, 3}));
  EXPECT_EQ(ThrownBy([&] { initiator->DeriveSharedSymmetricKey(rsaParams); }).errorCode, 87);
  util::JSON::Object lowOrder = JSONOf(*receiver->GetParams());
  // PublicKey is a nested object shared by pointer, so setting its Key member through the cast
  // changes lowOrder itself. The cast relies on PublicKey being written as a JSON object.
  for (auto& member : lowOrder.values) {
    if (member.first == "PublicKey") {
      SetMember(*util::RefCounted::SharedPtr<util::JSON::Object>(
                    static_cast<util::JSON::Object*>(member.second.Get())),
                "Key", JSONString(std::string(64, '0')));
    }
  }
  EXPECT_EQ(ThrownBy([&] {
              initiator->DeriveSharedSymmetricKey(FromJSON<KeyExchange::Params>(lowOrder));
            }).errorCode,
            87);

  // Settings the derivation cannot use fail when deriving, not when building.
  for (const auto& bad : {std::make_pair(std::size_t{0}, EVP_sha512()),
                          std::make_pair(std::size_t{32}, EVP_sha1())}) {
    // The first pair asks for a key of no bytes. The second asks for 32 bytes with SHA-1, whose
    // digest has only 20.
    const KeyExchange::SharedPtr weak =
        Initiator(EC::ParamsFromX25519Curve(), "s", bad.first, bad.second);
    const KeyExchange::SharedPtr peer(new DHEKeyExchange(weak->GetParams()));
    EXPECT_EQ(ThrownBy([&] { weak->DeriveSharedSymmetricKey(peer->GetParams()); }).errorCode, 87);
  }
  // Parameters that make no agreement keys.
  EXPECT_EQ(ThrownBy([] { Initiator(EC::ParamsFromEd25519Curve()); }).errorCode, 87);
  // DSA, like Ed25519 above, is a signature scheme, so its parameters cannot yield keys for an
  // agreement.
  EXPECT_EQ(ThrownBy([] { Initiator(DSA::ParamsFromKeyLength(1024)); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([] { Initiator(Params::SharedPtr()); }).errorCode, 87);
  // The variable needs a name. Without one, DHEKeyExchange(rsaParams); would declare a new
  // variable called rsaParams instead of passing the existing one to the constructor.
  EXPECT_EQ(ThrownBy([&] { DHEKeyExchange receiverOf(rsaParams); }).errorCode, 87);
}

// Checks the limits applied when parameters are read, before any derivation could act on a huge
// length or round count.
TEST(DHEKeyExchange, ReadNumbersAreBounded) {
  const KeyExchange::Params::SharedPtr sent = Initiator(EC::ParamsFromX25519Curve())->GetParams();
  struct Case {
    const char* attribute;
    const char* text;
    bool accepted;
  };
  // The pairs sit on either side of a limit: 64 and 65 for KeyLength, 1048576 (2^20) and 1048577
  // for Count. 18446744073709551617 is 2^64 + 1, which would wrap to an acceptable 1 if overflow
  // went unnoticed. A sign, trailing text or an empty value is refused too, so only plain digits
  // count.
  const Case cases[] = {
      {"KeyLength", "64", true},  {"KeyLength", "65", false},
      {"KeyLength", "-1", false}, {"KeyLength", "1x", false},
      {"KeyLength", "", false},   {"KeyLength", "18446744073709551617", false},
      {"Count", "1048576", true}, {"Count", "1048577", false},
      {"Count", "+1", false},
  };
  for (const Case& c : cases) {
    // A new form is made for each case, so one case's edit does not carry over to the next.
    XMLForm xml(*sent);
    xml.node.attribute(c.attribute).set_value(c.text);
    const std::optional<util::Exception> thrown =
        CaughtFrom([&] { FromXML<KeyExchange::Params>(xml.node); });
    EXPECT_EQ(!thrown, c.accepted) << c.attribute << "=" << c.text;
    if (thrown) {
      EXPECT_EQ(thrown->errorCode, 87) << c.attribute << "=" << c.text;
    }
  }
  // 2^40 arrives as a JSON number and not as text, so it shows that the limit also holds on this
  // path.
  EXPECT_EQ(ThrownBy([&] {
              WithMember(*sent, "Count",
                         util::JSON::Value::SharedPtr(
                             new util::JSON::Number(util::Variant(util::ui64{1} << 40))));
            }).errorCode,
            87);
  // The text "1" would be a valid count in XML, but JSON must hold a real number; the type is
  // checked and the text is not converted.
  EXPECT_EQ(ThrownMessage([&] { WithMember(*sent, "Count", JSONString("1")); }),
            "Value type String is not Number.");
}

// The initiator sends a secret encrypted with the receiver's public key, and the reply has to
// prove that the receiver could decrypt it before the initiator releases the key.
TEST(RSAKeyExchange, KeyTransportedAndReceiptChecked) {
  const AsymmetricKey::SharedPtr receiverKey = FixtureRSAKey();
  const AsymmetricKey::SharedPtr publicKey = PublicOf(receiverKey);
  // The transported secret has 32 bytes and the key derived from it 16; the 4 is the length of
  // "salt".
  const KeyExchange::SharedPtr initiator(new RSAKeyExchange(
      ID(), publicKey, 32, "salt", 4, 16, EVP_sha256(), 1, ID(), "transported", "key"));
  const KeyExchange::Params::SharedPtr first = initiator->GetParams();
  const KeyExchange::Params::SharedPtr second = initiator->GetParams();
  const auto* firstRSA = dynamic_cast<const RSAKeyExchange::RSAParams*>(first.Get());
  const auto* secondRSA = dynamic_cast<const RSAKeyExchange::RSAParams*>(second.Get());
  // The same secret is encrypted anew for each call, so the buffers differ. The loop below shows
  // that both still lead to the same exchange.
  EXPECT_NE(firstRSA->GetBuffer(), secondRSA->GetBuffer());
  EXPECT_EQ(firstRSA->GetKeyId(), publicKey->GetID());

  for (const KeyExchange::Params::SharedPtr& sent : {first, second}) {
    // The receiver needs its private key already in the constructor. The temporary XMLForm lives
    // until the whole declaration is done, so its node stays valid while it is read.
    const KeyExchange::SharedPtr receiver(
        new RSAKeyExchange(receiverKey, FromXML<KeyExchange::Params>(XMLForm(*sent).node)));
    EXPECT_EQ(receiver->GetID(), initiator->GetID());
    const KeyExchange::Params::SharedPtr reply = receiver->GetParams();
    // The reply names the receiver's own key object, whose id differs from that of the public key
    // the initiator holds.
    EXPECT_EQ(dynamic_cast<const RSAKeyExchange::RSAParams&>(*reply).GetKeyId(),
              receiverKey->GetID());
    const SymmetricKey::SharedPtr key = initiator->DeriveSharedSymmetricKey(reply);
    ExpectSameKey(key, receiver->DeriveSharedSymmetricKey(sent));
    EXPECT_EQ(key->GetKeyLength(), 16u);
    // The receiver can derive without a peer object because the message given to its constructor
    // already held the secret. A DHE initiator refuses the same null argument.
    ExpectSameKey(receiver->DeriveSharedSymmetricKey({}), key);
  }

  // Replies that prove nothing.
  const std::string failed =
      "Key (" +
      initiator->DeriveSharedSymmetricKey(RSAKeyExchange(receiverKey, first).GetParams())
          ->GetID()
          .ToHexString() +
      ") failed signature verification.";
  // The initiator's own message is sent back to it. Its buffer is an encrypted secret and not a
  // signature, so verification fails.
  EXPECT_EQ(ThrownMessage([&] { initiator->DeriveSharedSymmetricKey(first); }), failed);
  const AsymmetricKey::SharedPtr stranger =
      crypto::RSA::CreateKey(1024, BIGNUMFromUi32(65537), ID(), "", "");
  const KeyExchange::Params::SharedPtr foreignReply(
      new RSAKeyExchange::RSAParams(initiator->GetID(), stranger->GetID(), [&] {
        // A genuine signature, but made by another key over other data. The lambda copies the
        // first writeOffset bytes, the part of the buffer that was filled.
        const util::Buffer s = Authenticator(stranger, Digest(EVP_sha256())).SignBuffer("x", 1);
        return std::vector<util::ui8>(s.data, s.data + s.writeOffset);
      }()));
  EXPECT_EQ(ThrownMessage([&] { initiator->DeriveSharedSymmetricKey(foreignReply); }), failed);
  const KeyExchange::Params::SharedPtr emptyReply(
      new RSAKeyExchange::RSAParams(initiator->GetID(), receiverKey->GetID(), {}));
  // An empty buffer is refused as an argument with a code, unlike the wrong signatures above,
  // which reach verification and fail there.
  EXPECT_EQ(ThrownBy([&] { initiator->DeriveSharedSymmetricKey(emptyReply); }).errorCode, 87);
  // An empty Buffer still has every form.
  EXPECT_EQ(BinaryOf(*FromJSON<KeyExchange::Params>(JSONOf(*emptyReply))), BinaryOf(*emptyReply));
}

TEST(RSAKeyExchange, ArgumentsThatAreRefused) {
  const AsymmetricKey::SharedPtr rsa = FixtureRSAKey();
  const AsymmetricKey::SharedPtr pub = PublicOf(rsa);
  const AsymmetricKey::SharedPtr ec = NamedP256()->CreateKey(ID(), "", "");
  const AsymmetricKey::SharedPtr ed = EC::ParamsFromEd25519Curve()->CreateKey(ID(), "", "");
  struct Case {
    const char* name;
    AsymmetricKey::SharedPtr key;
    std::size_t secretLength;
    const EVP_MD* md;
    std::size_t count;
  };
  // Each case spoils one argument of an otherwise valid call, so the refusal can be traced to it.
  // The private key is refused too: the initiator's side takes only the public half.
  const Case cases[] = {{"private key", rsa, 32, EVP_sha256(), 1},
                        {"EC key", PublicOf(ec), 32, EVP_sha256(), 1},
                        {"Ed25519 key", PublicOf(ed), 32, EVP_sha256(), 1},
                        {"no key", AsymmetricKey::SharedPtr(), 32, EVP_sha256(), 1},
                        {"no secret", pub, 0, EVP_sha256(), 1},
                        {"no digest", pub, 32, nullptr, 1},
                        {"no rounds", pub, 32, EVP_sha256(), 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownBy([&] {
                RSAKeyExchange(ID(), c.key, c.secretLength, nullptr, 0, 16, c.md, c.count, ID(), "",
                               "");
              }).errorCode,
              87)
        << c.name;
  }
  const KeyExchange::Params::SharedPtr sent =
      RSAKeyExchange(ID(), pub, 32, nullptr, 0, 16, EVP_sha256(), 1, ID(), "", "").GetParams();
  // Here the roles are reversed: a receiver has to decrypt, so the public key that suits an
  // initiator is refused.
  EXPECT_EQ(ThrownBy([&] { RSAKeyExchange(pub, sent); }).errorCode, 87);
  const KeyExchange::Params::SharedPtr dhe = Initiator(EC::ParamsFromX25519Curve())->GetParams();
  EXPECT_EQ(ThrownBy([&] { RSAKeyExchange(rsa, dhe); }).errorCode, 87);
  // Only a symmetric key may travel: another registered object is refused.
  const util::Buffer other = RSAEncrypt(BinaryOf(*pub).data(), BinaryOf(*pub).size(), pub, 4);
  const KeyExchange::Params::SharedPtr smuggled(new RSAKeyExchange::RSAParams(
      ID(), pub->GetID(), std::vector<util::ui8>(other.data, other.data + other.writeOffset)));
  EXPECT_EQ(ThrownBy([&] { RSAKeyExchange(rsa, smuggled); }).errorCode, 87);
}

// Checks that a suite builds only the exchange its name announces, and takes the key length and
// digest from the suite and not from the caller.
TEST(CipherSuite, KeyExchangeFactories) {
  OpenSSLInit::RegisterSerializables();
  const AsymmetricKey::SharedPtr rsa = FixtureRSAKey();
  const Params::SharedPtr x25519 = EC::ParamsFromX25519Curve();
  const Params::SharedPtr ec = NamedP256();
  const Params::SharedPtr dh = FixtureDHParams();
  const Params::SharedPtr ed = EC::ParamsFromEd25519Curve();
  const CipherSuite ecdhe("ECDHE_ECDSA_AES-256-GCM_SHA2-512");
  const CipherSuite dhe("DHE_RSA_AES-192-GCM_SHA2-384");
  const CipherSuite rsaSuite("RSA_RSA_AES-128-CBC_SHA2-256");
  struct Case {
    const CipherSuite* suite;
    Params::SharedPtr params;
    std::size_t keyLength;  // 0: refused
  };
  // The expected lengths follow from the cipher names: AES-256 gives 32 bytes and AES-192 gives
  // 24. ECDHE accepts X25519 and P-256 but not DH, Ed25519 or null; DHE accepts DH and not EC; the
  // RSA and empty suites refuse them all.
  const Case cases[] = {{&ecdhe, x25519, 32}, {&ecdhe, ec, 32},   {&ecdhe, dh, 0},
                        {&ecdhe, ed, 0},      {&ecdhe, {}, 0},    {&dhe, dh, 24},
                        {&dhe, ec, 0},        {&rsaSuite, dh, 0}, {&CipherSuite::Empty, x25519, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite->ToString());
    if (c.keyLength == 0) {
      EXPECT_EQ(ThrownBy([&] {
                  c.suite->GetDHEKeyExchange(ID(), c.params, nullptr, 0, 1, ID(), "", "");
                }).errorCode,
                87);
      continue;
    }
    const KeyExchange::SharedPtr initiator =
        c.suite->GetDHEKeyExchange(ID(), c.params, "s", 1, 1, ID(), "k", "");
    const KeyExchange::SharedPtr receiver(new DHEKeyExchange(initiator->GetParams()));
    const SymmetricKey::SharedPtr key = initiator->DeriveSharedSymmetricKey(receiver->GetParams());
    EXPECT_EQ(key->GetKeyLength(), c.keyLength);
    // The digest must be the suite's, since the caller passes none. The receiver then learns it
    // from the parameters.
    EXPECT_EQ(dynamic_cast<const DHEKeyExchange::DHEParams&>(*initiator->GetParams())
                  .GetMessageDigestName(),
              c.suite->messageDigest);
  }
  const KeyExchange::SharedPtr transport =
      rsaSuite.GetRSAKeyExchange(ID(), PublicOf(rsa), 32, nullptr, 0, 1, ID(), "", "");
  const KeyExchange::SharedPtr receiver(new RSAKeyExchange(rsa, transport->GetParams()));
  // 32 is the length of the transported secret; the derived key has the 16 bytes of AES-128.
  EXPECT_EQ(transport->DeriveSharedSymmetricKey(receiver->GetParams())->GetKeyLength(), 16u);
  EXPECT_EQ(ThrownBy([&] {
              rsaSuite.GetRSAKeyExchange(ID(), rsa, 32, nullptr, 0, 1, ID(), "", "");
            }).errorCode,
            87);
  EXPECT_EQ(ThrownBy([&] {
              rsaSuite.GetRSAKeyExchange(ID(), PublicOf(NamedP256()->CreateKey(ID(), "", "")), 32,
                                         nullptr, 0, 1, ID(), "", "");
            }).errorCode,
            87);
  // The arguments are the ones that worked for the RSA suite, so only the suite can be the cause
  // of the refusal.
  for (const CipherSuite* suite : {&ecdhe, &dhe, &CipherSuite::Empty}) {
    EXPECT_EQ(ThrownBy([&] {
                suite->GetRSAKeyExchange(ID(), PublicOf(rsa), 32, nullptr, 0, 1, ID(), "", "");
              }).errorCode,
              87);
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
