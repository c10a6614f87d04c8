/*
 * Tests signing at two levels: Signer and Verifier, which are looked up by key type and fed
 * through Init, Update and Final, and Authenticator, which wraps one of them for whole buffers and
 * files. The half of the key decides the direction: a private key signs, a public key verifies.
 * RSA, EC and DSA signatures are exchanged with the openssl command line both ways; Ed25519 signs
 * the digest of the message and gets a check of its own. The other tests fix which misuse gives a
 * null result, which gives false and which throws.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <set>
#include <string>

#include "FileTestUtil.h"
#include "KeyFormTestUtil.h"
#include "ostrel/crypto/Authenticator.h"
#include "ostrel/crypto/Ed25519AsymmetricKey.h"
#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/Ed25519Signer.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLParams.h"
#include "ostrel/crypto/OpenSSLSigner.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/X25519Params.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

MessageDigest::SharedPtr Digest(const char* name = "SHA2-256") {
  return MessageDigest::GetByName(name);
}

std::string Bytes(const util::Buffer& buffer) { return Unread(buffer); }

// Private key files made by openssl once per test process, and our keys of them.
struct SigningKeys {
  // Has to stay the first member: members are initialised in declaration order, and the paths of
  // ec and dsa below are built from folder.Path(). It is also destroyed last.
  TempFolder folder;
  std::string rsa = DataPath("rsa_key.pem");
  std::string ec = folder.Path() + "/ec.pem";
  std::string dsa = folder.Path() + "/dsa.pem";
  SigningKeys() {
    Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + ec);
    Openssl("genpkey -paramfile " + DataPath("dsa_params.pem") + " -out " + dsa);
  }
  // The public key file of a private one.
  std::string PublicFile(const std::string& path) const {
    // The file lands beside the private one under the same name plus ".pub" and is written anew at
    // each call, so callers fetch the path once per key.
    const std::string out = path + ".pub";
    Openssl("pkey -in " + path + " -pubout -out " + out);
    return out;
  }
};

// Destroyed at exit, so the private keys go with the process, whatever the test's result.
const SigningKeys& Keys() {
  static const SigningKeys keys;
  return keys;
}

AsymmetricKey::SharedPtr PrivateKey(const std::string& path) {
  return OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(path, "PEM", nullptr, nullptr, ID(), "", "");
}

AsymmetricKey::SharedPtr Ed25519Key() {
  return Ed25519Params(ID(), "", "").CreateKey(ID(), "", "");
}

TEST(Signers, TheMapsHoldTheFourKinds) {
  const AsymmetricKey::SharedPtr rsa = PrivateKey(Keys().rsa);
  ASSERT_TRUE(Signer::Get(rsa, Digest()));
  ASSERT_TRUE(Verifier::Get(rsa->GetPublicKey(ID(), "", ""), Digest()));
  // Sets compare the registered names without depending on the order of the maps, and a fifth kind
  // would fail the test just as a missing one would.
  const std::set<std::string> kinds{"DSA", "EC", "Ed25519", "RSA"};
  std::set<std::string> signers, verifiers;
  for (const auto& entry : Signer::GetMap()) signers.insert(entry.first);
  for (const auto& entry : Verifier::GetMap()) verifiers.insert(entry.first);
  EXPECT_EQ(signers, kinds);
  EXPECT_EQ(verifiers, kinds);

  Ed25519Signer::StaticInit();  // a second time: nothing
  // Registering is not repeatable in general: Ed25519Signer::StaticInit tolerates a second call,
  // while OpenSSLSigner::StaticInit and the MapInitializer throw on a name that is taken. Start-up
  // code must therefore run these once for each name.
  EXPECT_EQ(ThrownMessage([] { OpenSSLSigner::StaticInit("RSA"); }),
            "'RSA' is already registered.");
  EXPECT_EQ(ThrownMessage([] { Signer::MapInitializer("EC", Signer::GetMap()["EC"]); }),
            "EC is already registered.");

  const unsigned char secret[16] = {};
  // DH and X25519 keys agree on secrets and an HMAC key has no public half, so none of them has an
  // entry in the maps. The lookup then returns null and does not throw; Authenticator is the one
  // that turns this null into an exception.
  const AsymmetricKey::SharedPtr keysWithout[] = {
      OpenSSLParams::LoadFromFile(DataPath("dh_params.pem"), EVP_PKEY_DH, nullptr, nullptr, ID(),
                                  "", "")
          ->CreateKey(ID(), "", ""),
      X25519Params(ID(), "", "").CreateKey(ID(), "", ""),
      AsymmetricKey::SharedPtr(new OpenSSLAsymmetricKey(
          EVP_PKEYPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, secret, 16)), true, ID(),
          "", "")),
  };
  for (const AsymmetricKey::SharedPtr& key : keysWithout) {
    EXPECT_FALSE(Signer::Get(key, Digest())) << key->GetKeyType();
    EXPECT_FALSE(Verifier::Get(key, Digest())) << key->GetKeyType();
  }
}

TEST(Signers, KeysOfTheWrongKindAreInvalid) {
  const AsymmetricKey::SharedPtr rsa = PrivateKey(Keys().rsa);
  const AsymmetricKey::SharedPtr ed = Ed25519Key();
  // Unlike a key type without an entry, a key of a known type but the wrong half is a caller's
  // error and throws 87, as do a null key and a null digest. The last three calls look up a valid
  // signer first, so there the 87 comes from the argument of Update or Final.
  const std::function<void()> calls[] = {
      [&] { Signer::Get(rsa->GetPublicKey(ID(), "", ""), Digest()); },
      [&] { Verifier::Get(rsa, Digest()); },
      [&] { Signer::Get(ed->GetPublicKey(ID(), "", ""), Digest()); },
      [&] { Verifier::Get(ed, Digest()); },
      [&] { Signer::Get(rsa, MessageDigest::SharedPtr()); },
      [&] { Signer::Get(AsymmetricKey::SharedPtr(), Digest()); },
      [&] { Signer::Get(rsa, Digest())->Update("x", 0); },
      [&] { Signer::Get(ed, Digest())->Update(nullptr, 1); },
      [&] { Signer::Get(ed, Digest())->Final(nullptr); },
  };
  for (const auto& call : calls) EXPECT_EQ(ThrownBy(call).errorCode, 87);
}

TEST(Authenticator, OpenSSLKindsAgreeWithOpensslDgst) {
  TempFolder folder;
  const std::string message = Pattern(1000);
  TempFile messageFile(message);
  const std::string signatureFile = folder.Path() + "/signature";
  // Three keys times three digests. EC and DSA signatures contain a random number, so comparing
  // bytes with openssl's would fail at random; each side verifies the other's signature instead.
  for (const std::string& path : {Keys().rsa, Keys().ec, Keys().dsa}) {
    const AsymmetricKey::SharedPtr key = PrivateKey(path);
    const std::string publicFile = Keys().PublicFile(path);
    for (const char* digest : {"SHA2-256", "SHA2-384", "SHA2-512"}) {
      SCOPED_TRACE(std::string(key->GetKeyType()) + " " + digest);
      // Wrapping the literals in std::string makes == compare characters; between two const char
      // pointers it would compare addresses.
      const std::string dgst =
          std::string("dgst -") + (digest == std::string("SHA2-256")   ? "sha256"
                                   : digest == std::string("SHA2-384") ? "sha384"
                                                                       : "sha512");
      // Ours, checked by openssl.
      Authenticator signing(key, Digest(digest));
      // One file serves both directions: it holds our signature until openssl has checked it, then
      // openssl overwrites it with its own.
      util::test::WriteBytes(signatureFile,
                             Bytes(signing.SignBuffer(message.data(), message.size())));
      EXPECT_EQ(Openssl(dgst + " -verify " + publicFile + " -signature " + signatureFile + " " +
                        messageFile.Path()),
                "Verified OK\n");
      // Openssl's, checked by ours; one changed byte of the message is refused.
      Openssl(dgst + " -sign " + path + " -out " + signatureFile + " " + messageFile.Path());
      const std::string signature = ReadFile(signatureFile);
      Authenticator verifying(key->GetPublicKey(ID(), "", ""), Digest(digest));
      EXPECT_TRUE(verifying.VerifyBufferSignature(message.data(), message.size(), signature.data(),
                                                  signature.size()));
      std::string changed = message;
      changed[500] ^= 1;
      // A signature that does not match is an ordinary answer, false, and not an exception. The
      // verifying object has just accepted the right message, so this also shows that it starts
      // afresh for the next one.
      EXPECT_FALSE(verifying.VerifyBufferSignature(changed.data(), changed.size(), signature.data(),
                                                   signature.size()));
    }
  }
}

TEST(Authenticator, Ed25519SignsTheDigest) {
  TempFolder folder;
  const AsymmetricKey::SharedPtr key = Ed25519Key();
  const auto& ed = dynamic_cast<const Ed25519AsymmetricKey&>(*key);
  const std::string message = "signed through its digest";
  // Two hashes are involved: Authenticator reduces the message to its 64-byte SHA-512 digest, and
  // Ed25519 then treats those 64 bytes as its message. A verifier given the original text would
  // refuse the signature. The result is 64 bytes whatever the message length.
  const util::Buffer signature =
      Authenticator(key, Digest("SHA2-512")).SignBuffer(message.data(), message.size());
  EXPECT_EQ(signature.writeOffset, 64u);

  // openssl verifies the signature as one over the SHA-512 digest of the message.
  TempFile digest(Bytes(MessageDigest(EVP_sha512()).HashBuffer(message.data(), message.size())));
  // The key object gives 32 raw bytes, which openssl cannot load by themselves. The constant 12
  // bytes in front turn them into a 44-byte DER public key file, matching -keyform DER below.
  TempFile publicKey(FromHex("302a300506032b6570032100") +
                     std::string(reinterpret_cast<const char*>(ed.GetPublicKeyBytes()), 32));
  TempFile signatureFile(Bytes(signature));
  // With -rawin openssl takes the file as the message to verify, so handing it the digest file
  // repeats what our side signed.
  EXPECT_EQ(Openssl("pkeyutl -verify -rawin -pubin -keyform DER -inkey " + publicKey.Path() +
                    " -in " + digest.Path() + " -sigfile " + signatureFile.Path()),
            "Signature Verified Successfully\n");

  const AsymmetricKey::SharedPtr publicHalf = key->GetPublicKey(ID(), "", "");
  const std::string bytes = Bytes(signature);
  EXPECT_TRUE(Authenticator(publicHalf, Digest("SHA2-512"))
                  .VerifyBufferSignature(message.data(), message.size(), bytes.data(), 64));
  EXPECT_FALSE(Authenticator(publicHalf, Digest("SHA2-256"))
                   .VerifyBufferSignature(message.data(), message.size(), bytes.data(), 64))
      << "another digest, another message";
  for (std::size_t length : {63, 65}) {
    // The extra character keeps the length 65 inside the string, while 63 cuts a valid signature
    // short. A wrong length throws 87, whereas a signature of 64 bytes that does not match gives
    // false.
    const std::string wrong = bytes + "x";
    EXPECT_EQ(ThrownBy([&] {
                Authenticator(publicHalf, Digest("SHA2-512"))
                    .VerifyBufferSignature(message.data(), message.size(), wrong.data(), length);
              }).errorCode,
              87);
  }
}

TEST(Authenticator, OperationsOfTheOtherKindAndKeysWithoutOne) {
  const AsymmetricKey::SharedPtr rsa = PrivateKey(Keys().rsa);
  Authenticator signing(rsa, Digest());
  Authenticator verifying(rsa->GetPublicKey(ID(), "", ""), Digest());
  const char* verifyOnly = "Authenticator is setup for verify operation.";
  const char* signOnly = "Authenticator is setup for sign operation.";
  // The order of checks shows in the errors. Arguments come first: null data on the wrong kind of
  // object gives 87, not the message. The kind comes before the file is opened: a path that does
  // not exist still gives the message about the operation.
  EXPECT_EQ(ThrownMessage([&] { verifying.SignBuffer("x", 1); }), verifyOnly);
  EXPECT_EQ(ThrownMessage([&] { verifying.SignFile("/nonexistent"); }), verifyOnly);
  EXPECT_EQ(ThrownBy([&] { verifying.SignBuffer(nullptr, 1); }).errorCode, 87) << "arguments first";
  EXPECT_EQ(ThrownMessage([&] { signing.VerifyBufferSignature("x", 1, "s", 1); }), signOnly);
  EXPECT_EQ(ThrownMessage([&] { signing.VerifyFileSignature("/nonexistent", "s", 1); }), signOnly);
  EXPECT_EQ(ThrownBy([&] { verifying.VerifyBufferSignature("x", 1, "s", 0); }).errorCode, 87);

  const AsymmetricKey::SharedPtr x25519 = X25519Params(ID(), "", "").CreateKey(ID(), "", "");
  // The null from the lookup becomes an exception in the constructor, so an Authenticator that
  // exists has a signer or a verifier. The text names the key type and the digest for whoever
  // reads the log.
  EXPECT_EQ(ThrownMessage([&] { Authenticator(x25519, Digest()); }),
            "Unable to get a Signer for key: X25519 and digest: SHA2-256.");
  EXPECT_EQ(
      ThrownMessage([&] { Authenticator(x25519->GetPublicKey(ID(), "", ""), Digest("SHA2-384")); }),
      "Unable to get a Verifier for key: X25519 and digest: SHA2-384.");
  EXPECT_EQ(ThrownBy([&] { Authenticator(AsymmetricKey::SharedPtr(), Digest()); }).errorCode, 87);
}

TEST(Authenticator, FilesAreSignedAsTheirBytes) {
  TempFolder folder;
  const std::string path = folder.Path() + "/file";
  // 0 bytes means that nothing is read before the signature is made. 8193 is 8192 + 1, so reading
  // in blocks of 4096 or 8192 leaves a last block of a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{8193}}) {
    const std::string content = Pattern(size);
    util::test::WriteBytes(path, content);
    for (const AsymmetricKey::SharedPtr& key :
         {PrivateKey(Keys().rsa), Ed25519Key(), PrivateKey(Keys().ec)}) {
      SCOPED_TRACE(std::string(key->GetKeyType()) + " " + std::to_string(size));
      Authenticator signing(key, Digest());
      Authenticator verifying(key->GetPublicKey(ID(), "", ""), Digest());
      const std::string fromFile = Bytes(signing.SignFile(path));
      EXPECT_TRUE(verifying.VerifyFileSignature(path, fromFile.data(), fromFile.size()));
      // The buffer comparison needs data: the signers refuse an Update of zero bytes, as tested
      // above, whereas an empty file is legal and signs as the empty message.
      if (size == 0) continue;
      const std::string fromBuffer = Bytes(signing.SignBuffer(content.data(), content.size()));
      // RSA and Ed25519 signatures are deterministic; ECDSA's are not, but both verify.
      if (key->GetKeyType() != KeyType::EC) {
        EXPECT_EQ(fromFile, fromBuffer);
      }
      EXPECT_TRUE(verifying.VerifyBufferSignature(content.data(), content.size(), fromBuffer.data(),
                                                  fromBuffer.size()));
    }
  }
  // The RSA signature of an empty file is openssl's.
  util::test::WriteBytes(path, "");
  Openssl("dgst -sha256 -sign " + Keys().rsa + " -out " + path + ".sig " + path);
  // RSA signatures repeat exactly, so here the bytes themselves can be compared with openssl's,
  // which no round trip of our own code could prove.
  EXPECT_EQ(Bytes(Authenticator(PrivateKey(Keys().rsa), Digest()).SignFile(path)),
            ReadFile(path + ".sig"));
}

TEST(Signers, BufferFinalAndSignaturesInARow) {
  const AsymmetricKey::SharedPtr rsa = PrivateKey(Keys().rsa);
  const Signer::SharedPtr signer = Signer::Get(rsa, Digest());
  const Verifier::SharedPtr verifier = Verifier::Get(rsa->GetPublicKey(ID(), "", ""), Digest());
  for (const std::string message : {"first", "second"}) {
    // Init starts a new message on the same object. Without it the second round would depend on
    // what Final left behind, and a signature of "second" might cover "first" as well.
    signer->Init();
    signer->Update(message.data(), message.size());
    const util::Buffer signature = signer->Final();
    // The buffer is larger than its content: length is its capacity, 2048, and writeOffset counts
    // the bytes written, 256 for this key. The verifier must be given writeOffset, since the rest
    // is not signature.
    EXPECT_EQ(signature.length, 2048u);
    EXPECT_EQ(signature.writeOffset, 256u);
    verifier->Init();
    verifier->Update(message.data(), message.size());
    EXPECT_TRUE(verifier->Final(signature.data, signature.writeOffset)) << message;
  }
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
