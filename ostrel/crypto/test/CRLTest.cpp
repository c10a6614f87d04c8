/*
 * Tests loading, saving and querying certificate revocation lists against sample files. Bad
 * arguments are expected to give error code 87, while failures from files or parsing must give
 * some other code, so the tests tell the two kinds apart. Tests that write files use a fixture
 * with a temporary folder; the others only read sample data.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "CryptoTestUtil.h"
#include "ostrel/crypto/CRL.h"
#include "ostrel/crypto/OpenSSLParsers.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;

// Parses a new object on each call, so a test may alter its certificate without touching
// another's.
X509Ptr Certificate(const char* file) {
  const std::string bytes = ReadData(file);
  return ParseCertificate(bytes.data(), bytes.size(), "PEM", nullptr, nullptr);
}

class CRLFiles : public ::testing::Test {
 protected:
  // Must be declared before folder, which refers to its path: members are initialised in
  // declaration order.
  test::TempFolder temp;
  const std::string& folder = temp.Path();
};

TEST_F(CRLFiles, LoadSaveRoundTripInBothFormats) {
  for (const char* format : {"DER", "PEM"}) {
    const std::string source = DataPath(std::string("crl.") + (format[0] == 'D' ? "der" : "pem"));
    const X509_CRLPtr crl = LoadCRL(source, format, nullptr, nullptr);
    ASSERT_TRUE(crl) << format;
    const std::string saved = folder + "/saved." + format;
    SaveCRL(crl.get(), saved, format);
    // Saving must reproduce the source byte for byte, not merely an equivalent list.
    EXPECT_EQ(ReadFile(saved), ReadFile(source)) << format;
    const X509_CRLPtr again = LoadCRL(saved, format, nullptr, nullptr);
    // X509_CRL_cmp compares only the issuer names; X509_CRL_match below compares digests of the
    // whole lists.
    EXPECT_EQ(X509_CRL_cmp(crl.get(), again.get()), 0);
    EXPECT_EQ(X509_CRL_match(crl.get(), again.get()), 0);
  }
}

TEST_F(CRLFiles, MissingFileAndWrongEncodingAreOpenSSLErrors) {
  EXPECT_NE(ThrownBy([&] { LoadCRL(folder + "/missing.pem", "PEM", nullptr, nullptr); }).errorCode,
            87);
  // The file exists and the format name is valid, so the failure comes from parsing PEM text as
  // DER.
  EXPECT_NE(ThrownBy([&] { LoadCRL(DataPath("crl.pem"), "DER", nullptr, nullptr); }).errorCode, 87);
  const X509_CRLPtr crl = LoadCRL(DataPath("crl.pem"), "PEM", nullptr, nullptr);
  EXPECT_NE(ThrownBy([&] { SaveCRL(crl.get(), folder + "/no/such/dir.pem", "PEM"); }).errorCode,
            87);
}

TEST_F(CRLFiles, InvalidArguments) {
  const X509_CRLPtr crl = LoadCRL(DataPath("crl.pem"), "PEM", nullptr, nullptr);
  // Format names are matched exactly: lower case, a trailing space and an empty name are all
  // refused.
  for (const char* format : {"pem", "der", "PEM ", ""}) {
    EXPECT_EQ(ThrownBy([&] { LoadCRL(DataPath("crl.pem"), format, nullptr, nullptr); }).errorCode,
              87);
    EXPECT_EQ(ThrownBy([&] { SaveCRL(crl.get(), folder + "/x", format); }).errorCode, 87);
  }
  EXPECT_EQ(ThrownBy([&] { LoadCRL("", "PEM", nullptr, nullptr); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { SaveCRL(crl.get(), "", "PEM"); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { SaveCRL(nullptr, folder + "/x", "PEM"); }).errorCode, 87);
}

TEST(CRL, CheckTellsRevokedCertificates) {
  const X509_CRLPtr crl = LoadCRL(DataPath("crl.der"), "DER", nullptr, nullptr);
  const X509Ptr good = Certificate("cert_good.pem");
  const X509Ptr revoked = Certificate("cert_revoked.pem");
  EXPECT_FALSE(CheckCRL(crl.get(), good.get()));
  EXPECT_TRUE(CheckCRL(crl.get(), revoked.get()));
  EXPECT_EQ(ThrownBy([&] { CheckCRL(nullptr, good.get()); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { CheckCRL(crl.get(), nullptr); }).errorCode, 87);
}

TEST(CRL, DistributionPointsAreAppended) {
  // The entry already present shows that the results are added behind what the caller has, not put
  // in its place.
  std::vector<std::string> points = {"kept"};
  GetCRLDistributionPoints(Certificate("cert_good.pem").get(), points);
  EXPECT_EQ(points, (std::vector<std::string>{"kept", "http://crl.example.test/one.crl",
                                              "crl.example.test", "Relative CRL"}));
  // Without the extension nothing is added.
  const X509Ptr withoutPoints = Certificate("cert_good.pem");
  std::vector<std::string> none;
  // X509_delete_ext hands the removed extension to the caller, who has to free it. The -1 starts
  // the search at the first extension.
  X509_EXTENSION_free(
      X509_delete_ext(withoutPoints.get(),
                      X509_get_ext_by_NID(withoutPoints.get(), NID_crl_distribution_points, -1)));
  GetCRLDistributionPoints(withoutPoints.get(), none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ThrownBy([&] { GetCRLDistributionPoints(nullptr, none); }).errorCode, 87);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
