#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "KeyExchangeTestUtil.h"
#include "ostrel/crypto/SystemCACertificates.h"
#include "winsys/cert_store.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// A machine root of the test's own with the three store folders.
class CertificateStores {
 public:
  CertificateStores() {
    setenv("NIMBRA_MACHINE_ROOT", folder.Path().c_str(), 1);
    for (const char* store : {"ROOT", "CA", "MY"}) {
      std::filesystem::create_directories(Store(store));
    }
  }
  ~CertificateStores() { unsetenv("NIMBRA_MACHINE_ROOT"); }
  std::string Store(const std::string& name) const {
    return folder.Path() + "/Certificates/" + name;
  }
  std::string Path() const { return folder.Path(); }

 private:
  TempFolder folder;
};

// A self-signed certificate made by openssl req, with the given subject.
void MakeRoot(const std::string& dir, const std::string& cn, const std::string& file) {
  Openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj \"/CN=" +
      cn + "\" -keyout " + dir + "/" + file + ".key -out " + dir + "/" + file + ".pem");
}

// A self-signed certificate whose validity lies wholly in the past or the future, made through
// OpenSSL's own calls (the 3.0 tool cannot set dates in the past).
void MakeDated(const std::string& path, const std::string& cn, long fromDays, long toDays) {
  EVP_PKEYPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), toDays * 86400);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  ASSERT_EQ(PEM_write_bio_X509(bio.get(), certificate.get()), 1);
}

// The subjects' common names the list puts into a fresh context's store, each with its count.
std::multiset<std::string> NamesUsed() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  SystemCACertificates::Instance().Use(ctx.get());
  std::multiset<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn);
    names.insert(cn);
  }
  return names;
}

TEST(SystemCACertificates, StoresReadWithTheirRules) {
  const CertificateStores stores;
  MakeRoot(stores.Store("ROOT"), "Test Root", "root");
  MakeDated(stores.Store("ROOT") + "/expired.pem", "Expired Root", -20, -10);
  MakeDated(stores.Store("ROOT") + "/future.pem", "Future Root", 10, 20);
  // An intermediate in "CA", issued by the root; a self-issued one in "CA" (DER) and in "MY".
  const std::string ca = stores.Store("CA");
  Openssl(
      "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=Intermediate "
      "-keyout " +
      ca + "/i.key -out " + ca + "/i.csr");
  Openssl("x509 -req -in " + ca + "/i.csr -CA " + stores.Store("ROOT") + "/root.pem -CAkey " +
          stores.Store("ROOT") + "/root.key -CAcreateserial -days 5 -out " + ca +
          "/intermediate.pem");
  std::filesystem::remove(ca + "/i.csr");
  std::filesystem::remove(ca + "/i.key");
  std::filesystem::remove(stores.Store("ROOT") + "/root.key");
  MakeRoot(stores.Path(), "Own CA", "own");
  Openssl("x509 -in " + stores.Path() + "/own.pem -outform DER -out " + ca + "/own.cer");
  std::filesystem::copy(stores.Path() + "/own.pem", stores.Store("MY") + "/own.pem");

  // The roots of Debian's bundle come along in "ROOT".
  std::vector<winsys::cert_context> bundle;
  ASSERT_EQ(winsys::read_system_store("ROOT", bundle), 0u);
  const std::size_t debian = bundle.size() - 3;

  SystemCACertificates& certificates = SystemCACertificates::Instance();
  certificates.Load(true);
  std::multiset<std::string> names = NamesUsed();
  EXPECT_EQ(names.count("Test Root"), 1u);
  EXPECT_EQ(names.count("Expired Root"), 0u);
  EXPECT_EQ(names.count("Future Root"), 0u);
  EXPECT_EQ(names.count("Intermediate"), 0u) << "roots only";
  EXPECT_EQ(names.count("Own CA"), 1u) << "one store object for the same certificate twice";
  // Debian's bundle holds roots, a few of them cross-signed or out of date.
  EXPECT_GT(names.size(), debian / 2) << "the bundle's roots";

  certificates.Load(false);
  names = NamesUsed();
  EXPECT_EQ(names.count("Intermediate"), 1u);
  EXPECT_EQ(names.count("Expired Root"), 0u);

  EXPECT_EQ(ThrownBy([&] { SystemCACertificates::Instance().Use(nullptr); }).errorCode, 87);

  // A damaged file stops the load.
  WriteFile(stores.Store("MY") + "/broken.cer", "not a certificate");
  EXPECT_TRUE(CaughtFrom([&] { certificates.Load(true); }));
  certificates.Clear();
  EXPECT_TRUE(NamesUsed().empty());
}

TEST(SystemCACertificates, EncodingFormats) {
  EXPECT_EQ(CertEncodingToFormat(1), "DER");
  EXPECT_EQ(CertEncodingToFormat(0x10000), "PEM");
  EXPECT_EQ(CertEncodingToFormat(0x10001), "");
  EXPECT_EQ(CertEncodingToFormat(0), "");
  std::vector<winsys::cert_context> store;
  EXPECT_EQ(winsys::read_system_store("TRUST", store), 2u);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
