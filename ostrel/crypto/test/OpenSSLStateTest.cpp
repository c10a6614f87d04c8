/*
 * Checks the state that the crypto library keeps for the whole process: the allocator, the OpenSSL
 * set-up, the registries of types, signers and verifiers, and the cipher and digest tables. The
 * registries outlive a single test and are filled by OpenSSLInit, so the tests repeat the set-up
 * and expect no change from it. The table tests then go from position to object to name and back,
 * and look up values just outside the tables.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/OpenSSLAllocator.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/Signer.h"
#include "ostrel/crypto/Verifier.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/BufferForms.h"
#include "ostrel/util/Serializable.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

TEST(OpenSSLAllocator, RegisteredOnceUnderItsName) {
  // Two calls in a row must leave one registration, and the name must still lead to the single
  // instance.
  OpenSSLAllocator::StaticInit();
  OpenSSLAllocator::StaticInit();
  EXPECT_EQ(util::Allocator::Get("OpenSSLAllocator"), &OpenSSLAllocator::Instance());
  EXPECT_STREQ(OpenSSLAllocator::Instance().GetName(), "OpenSSLAllocator");
}

TEST(OpenSSLAllocator, BlocksAndNothing) {
  OpenSSLAllocator& allocator = OpenSSLAllocator::Instance();
  // A size of zero gives null instead of a block, and Free accepts null whatever size comes with
  // it.
  EXPECT_EQ(allocator.Alloc(0), nullptr);
  allocator.Free(nullptr, 10);
  void* block = allocator.Alloc(100);
  ASSERT_NE(block, nullptr);
  // Writing all 100 bytes uses the block to its end, so a memory checker can notice one that is
  // too short. Free gets the same size as Alloc did.
  std::memset(block, 0xAB, 100);
  allocator.Free(block, 100);
}

TEST(OpenSSLAllocator, BuffersUseIt) {
  OpenSSLAllocator::StaticInit();
  util::Buffer buffer(util::BigEndian, 16, 0, 0, &OpenSSLAllocator::Instance());
  buffer << util::ui32{7};
  EXPECT_STREQ(buffer.allocator->GetSerializedName(), "OpenSSLAllocator");
}

TEST(OpenSSLInit, EngineStaysNull) { EXPECT_EQ(OpenSSLInit::engine, nullptr); }

TEST(OpenSSLInit, SetUpRunsAgainAndChecksItsEntropy) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  // The current soft limit on locked memory is passed on as it is, so the set-ups below ask for no
  // other limit.
  const std::size_t workingSet = static_cast<std::size_t>(limit.rlim_cur);
  // The test environment set the process up once already; more set-ups change nothing.
  for (const bool multiThreaded : {true, false}) {
    // The object is destroyed at the end of each pass, so the tear-down runs twice as well. The
    // checks that follow need the registries to have survived it.
    const OpenSSLInit again(multiThreaded, OpenSSLInit::MIN_ENTROPY, workingSet, nullptr);
  }
  // 511 is one below the minimum of 512. The code -1 marks a failed set-up and not an invalid
  // argument, which would be 87.
  const util::Exception thrown = ThrownBy([&] { OpenSSLInit(true, 511, workingSet, nullptr); });
  EXPECT_EQ(thrown.errorCode, -1);
  EXPECT_EQ(thrown.message, "Not enough entropy: 511 < 512");

  // Every storable type is registered, and every signing key type has its signer and verifier.
  for (const char* type :
       {"KeyRing", "OpenSSLParams", "Ed25519Params", "X25519Params", "SymmetricKey",
        "OpenSSLAsymmetricKey", "Ed25519AsymmetricKey", "X25519AsymmetricKey",
        "DHEKeyExchange::DHEParams", "RSAKeyExchange::RSAParams"}) {
    EXPECT_TRUE(util::Serializable::IsType(type)) << type;
  }
  // X25519 is among the registered types above but not here, because it is a key agreement scheme
  // and does not sign.
  for (const char* keyType : {KeyType::RSA, KeyType::DSA, KeyType::EC, KeyType::Ed25519}) {
    EXPECT_EQ(Signer::GetMap().count(keyType), 1u) << keyType;
    EXPECT_EQ(Verifier::GetMap().count(keyType), 1u) << keyType;
  }
  EXPECT_EQ(util::Allocator::Get("OpenSSLAllocator"), &OpenSSLAllocator::Instance());

  // A registration of a taken name is refused.
  EXPECT_EQ(ThrownMessage([] {
              // Empty factories are enough for this check, since the taken name alone causes the
              // refusal.
              util::Serializable::MapInitializer("KeyRing", util::Serializable::Factories{});
            }),
            "'KeyRing' is already registered.");
}

TEST(CipherSuiteTables, NamesPositionsAndObjects) {
  // The order is part of what is tested, because callers can select a cipher by its index: GCM
  // comes before CBC, and longer keys before shorter ones.
  const std::vector<std::string> ciphers = {"AES-256-GCM", "AES-192-GCM", "AES-128-GCM",
                                            "AES-256-CBC", "AES-192-CBC", "AES-128-CBC"};
  const EVP_CIPHER* objects[] = {EVP_aes_256_gcm(), EVP_aes_192_gcm(), EVP_aes_128_gcm(),
                                 EVP_aes_256_cbc(), EVP_aes_192_cbc(), EVP_aes_128_cbc()};
  EXPECT_EQ(CipherSuite::GetCiphers(), ciphers);
  // Equal addresses show that both calls return the same vector and not two equal copies.
  EXPECT_EQ(&CipherSuite::GetCiphers(), &CipherSuite::GetCiphers()) << "built once";
  for (std::size_t i = 0; i < ciphers.size(); ++i) {
    // The EVP_aes_* functions return pointers to static objects, so comparing addresses is enough
    // to identify a cipher.
    EXPECT_EQ(CipherSuite::GetOpenSSLCipherByIndex(i), objects[i]);
    EXPECT_EQ(CipherSuite::GetOpenSSLCipher(ciphers[i]), objects[i]);
    EXPECT_EQ(CipherSuite::GetOpenSSLCipherName(objects[i]), ciphers[i]);
  }
  // Index 6 is one past the six ciphers. Unknown indexes and names give null and unknown objects
  // give an empty name, so callers must test the result instead of catching an exception.
  EXPECT_EQ(CipherSuite::GetOpenSSLCipherByIndex(6), nullptr);
  EXPECT_EQ(CipherSuite::GetOpenSSLCipher("aes-256-gcm"), nullptr);
  EXPECT_EQ(CipherSuite::GetOpenSSLCipherName(EVP_aes_128_ctr()), "");
  EXPECT_EQ(CipherSuite::GetOpenSSLCipherName(nullptr), "");

  const std::vector<std::string> digests = {"SHA2-512", "SHA2-384", "SHA2-256"};
  const EVP_MD* mds[] = {EVP_sha512(), EVP_sha384(), EVP_sha256()};
  EXPECT_EQ(CipherSuite::GetMessageDigests(), digests);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    EXPECT_EQ(CipherSuite::GetOpenSSLMessageDigest(digests[i]), mds[i]);
    EXPECT_EQ(CipherSuite::GetOpenSSLMessageDigestName(mds[i]), digests[i]);
  }
  // Digest names must match exactly, including the "SHA2-" prefix and its case. SHA2-224 is well
  // formed but not in the table.
  for (const char* other : {"SHA256", "SHA-256", "sha2-256", "SHA2-224", ""}) {
    EXPECT_EQ(CipherSuite::GetOpenSSLMessageDigest(other), nullptr) << other;
  }
  EXPECT_EQ(CipherSuite::GetOpenSSLMessageDigestName(EVP_sha1()), "");
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
