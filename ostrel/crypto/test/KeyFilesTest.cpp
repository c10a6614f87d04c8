#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <set>
#include <string>

#include "FileTestUtil.h"
#include "KeyExchangeTestUtil.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLParams.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using util::test::ModeOf;
using util::test::NamesIn;

// Makes folder the current one for the scope.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& folder) {
    char here[PATH_MAX];
    EXPECT_NE(getcwd(here, sizeof here), nullptr);
    previous = here;
    EXPECT_EQ(chdir(folder.c_str()), 0);
  }
  ~CurrentFolder() { EXPECT_EQ(chdir(previous.c_str()), 0); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::string previous;
};

// Every key file is saved and loaded at the same place: a drive path lies under the machine root,
// and nothing is written where the process happens to be.
TEST(KeyFiles, DrivePathsLieUnderTheMachineRootWhenSavedAndLoaded) {
  util::test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys").c_str(), 0700), 0);
  const AsymmetricKey::SharedPtr rsa = OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(
      DataPath("rsa_key.pem"), "PEM", nullptr, nullptr, FIXED_ID, "n", "d");
  const AsymmetricKey::SharedPtr rsaPublic = rsa->GetPublicKey(FIXED_ID, "n", "d");
  const Params::SharedPtr dh = OpenSSLParams::LoadFromFile(DataPath("dh_params.pem"), EVP_PKEY_DH,
                                                           nullptr, nullptr, FIXED_ID, "n", "d");
  const KeyRing::SharedPtr ring(new KeyRing(CipherSuite::Strongest, FIXED_ID, "ring", ""));
  ASSERT_TRUE(ring->AddCipherKey(KeyOf(Pattern(32))));
  const Cipher::SharedPtr fileCipher = CipherSuite::Strongest.GetCipher(KeyOf(Pattern(32, 7)));
  const auto& openSSL = [](const AsymmetricKey::SharedPtr& key) -> const OpenSSLAsymmetricKey& {
    return dynamic_cast<const OpenSSLAsymmetricKey&>(*key);
  };
  const std::string certificate = ReadData("cert_good.pem");
  const AsymmetricKey::SharedPtr certificateKey = OpenSSLAsymmetricKey::LoadPublicKeyFromCertificate(
      DataPath("cert_good.pem"), nullptr, nullptr, FIXED_ID, "n", "d");
  util::test::TempDir elsewhere;
  const CurrentFolder in(elsewhere.Path());

  const struct {
    const char* name;
    std::function<void(const std::string&)> save;
    std::function<util::Serializable::SharedPtr(const std::string&)> load;
    std::string expected;  // the binary form of what is loaded
  } cases[] = {
      {"ring.bin", [&](const std::string& path) { ring->Save(path, fileCipher.Get(), "ad", 2); },
       [&](const std::string& path) { return KeyRing::Load(path, fileCipher.Get(), "ad", 2); },
       BinaryOf(*ring)},
      {"private.pem",
       [&](const std::string& path) {
         openSSL(rsa).Save(path, nullptr, nullptr, 0, nullptr, nullptr);
       },
       [](const std::string& path) {
         return OpenSSLAsymmetricKey::LoadPrivateKeyFromFile(path, "PEM", nullptr, nullptr,
                                                             FIXED_ID, "n", "d");
       },
       BinaryOf(*rsa)},
      {"public.pem",
       [&](const std::string& path) {
         openSSL(rsaPublic).Save(path, nullptr, nullptr, 0, nullptr, nullptr);
       },
       [](const std::string& path) {
         return OpenSSLAsymmetricKey::LoadPublicKeyFromFile(path, "PEM", nullptr, nullptr,
                                                            FIXED_ID, "n", "d");
       },
       BinaryOf(*rsaPublic)},
      {"params.pem",
       [&](const std::string& path) { dynamic_cast<const OpenSSLParams&>(*dh).Save(path); },
       [](const std::string& path) {
         return OpenSSLParams::LoadFromFile(path, EVP_PKEY_DH, nullptr, nullptr, FIXED_ID, "n",
                                            "d");
       },
       BinaryOf(*dh)},
  };
  std::set<std::string> saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("C:\\keys\\") + c.name;
    c.save(path);
    EXPECT_EQ(ModeOf(root / "C/keys/" + c.name) & 0777, 0600u);
    const util::Serializable::SharedPtr loaded = c.load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(BinaryOf(*loaded), c.expected);
    saved.insert(c.name);
  }

  util::test::WriteBytes(root / "C/keys/cert.pem", certificate);
  saved.insert("cert.pem");
  const AsymmetricKey::SharedPtr fromCertificate = OpenSSLAsymmetricKey::LoadPublicKeyFromCertificate(
      "C:\\keys\\cert.pem", nullptr, nullptr, FIXED_ID, "n", "d");
  EXPECT_EQ(BinaryOf(*fromCertificate), BinaryOf(*certificateKey));

  EXPECT_EQ(NamesIn(root / "C/keys"), saved) << "no temporary left";
  EXPECT_TRUE(NamesIn(elsewhere.Path()).empty());
}

// The writers refuse what the file layer refuses, and a folder where the file should go stays.
TEST(KeyFiles, SavesThatAreRefusedLeaveNothingBehind) {
  util::test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root / "C/keys/folder").c_str(), 0700), 0);
  util::test::WriteBytes(root / "C/keys/folder/inside", "kept");
  const Params::SharedPtr dh = FixtureDHParams();
  const OpenSSLParams& params = dynamic_cast<const OpenSSLParams&>(*dh);
  util::test::TempDir elsewhere;
  const CurrentFolder in(elsewhere.Path());
  for (const char* path : {"C:\\keys\\folder", "C:\\keys\\a:b.pem", "C:\\missing\\params.pem"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(CaughtFrom([&] { params.Save(path); }));
  }
  EXPECT_EQ(NamesIn(root / "C/keys"), std::set<std::string>{"folder"});
  EXPECT_EQ(NamesIn(root / "C/keys/folder"), std::set<std::string>{"inside"});
  EXPECT_TRUE(NamesIn(elsewhere.Path()).empty());
}

// A save killed between its private folder and the rename leaves that folder with the secret in
// it: the next save of the same file removes such folders of its own, and only those.
TEST(KeyFiles, ASaveRemovesWhatKilledSavesOfTheSameFileLeft) {
  util::test::TempFolder root;
  const std::string keys = root / "C/keys";
  ASSERT_EQ(mkdir((root / "C").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string left[] = {"params.pem.~" + hex, "params.pem.~fedcba9876543210fedcba9876543210"};
  for (const std::string& name : left) {
    ASSERT_EQ(mkdir((keys + "/" + name).c_str(), 0700), 0);
    util::test::WriteBytes(keys + "/" + name + "/key", "secret");
  }
  const std::set<std::string> others = {"other.pem.~" + hex,                         // another file's
                                        "params.pem.~" + hex.substr(1),              // too short
                                        "params.pem.~0123456789ABCDEF0123456789ABCDEF",  // not its digits
                                        "params.pem.~" + hex + "0"};                 // too long
  for (const std::string& name : others) ASSERT_EQ(mkdir((keys + "/" + name).c_str(), 0700), 0);
  util::test::WriteBytes(keys + "/params.pem.~00000000000000000000000000000000", "a file, not a folder");
  const Params::SharedPtr dh = FixtureDHParams();
  util::test::TempDir elsewhere;
  const CurrentFolder in(elsewhere.Path());
  dynamic_cast<const OpenSSLParams&>(*dh).Save("C:\\keys\\params.pem");
  std::set<std::string> expected = others;
  expected.insert({"params.pem", "params.pem.~00000000000000000000000000000000"});
  EXPECT_EQ(NamesIn(keys), expected);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
