/*
 * Checks DH, DSA and EC parameters as values that are loaded or built, written in binary, JSON,
 * XML and PEM form, read back and turned into keys. The openssl command-line tool is the
 * independent reference: ParamsHex takes the DER out of the JSON form of a parameter object,
 * OpensslDER has the tool encode the same file, and the two texts must be equal. DH and DSA
 * parameters come from data files, while curves come from the tool or from the EC factories. The
 * later tests cover the curve table by name, position and number, and the exceptions expected for
 * input outside it. What the tests share is constant, and files they write are temporary.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <functional>
#include <string>

#include "FileTestUtil.h"
#include "KeyFormTestUtil.h"
#include "ostrel/crypto/DSA.h"
#include "ostrel/crypto/EC.h"
#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/OpenSSLParams.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/X25519Params.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using util::test::ModeOf;

// The type is an EVP_PKEY_* number that says which kind of block the file must hold; another kind
// throws, as the test of saved files shows.
Params::SharedPtr Load(const std::string& path, int type) {
  return OpenSSLParams::LoadFromFile(path, type, nullptr, nullptr, FIXED_ID, "n", "d");
}

// The DER of parameters in hexadecimal, as the JSON form carries it.
std::string ParamsHex(const Params& params) {
  return JSONOf(params).Get<util::JSON::String>("Params")->value;
}

// The DER that openssl writes for a parameter file, in hexadecimal.
std::string OpensslDER(const std::string& path) {
  TempFolder folder;
  Openssl("pkeyparam -in " + path + " -out " + folder.Path() + "/p.pem");
  // pkeyparam has no DER output; the type's own tool has.
  const std::string pem = ReadFile(folder.Path() + "/p.pem");
  // The header of the PEM block tells the type, so callers pass just a path. "BEGIN DSA
  // PARAMETERS" picks dsaparam, and a file with neither header is taken to hold a curve.
  const std::string tool = pem.find("DH PARAMETERS") != std::string::npos    ? "dhparam"
                           : pem.find("DSA PARAMETERS") != std::string::npos ? "dsaparam"
                                                                             : "ecparam";
  // The input is the caller's file again, not p.pem, which served to find the type. The result is
  // thus the tool's own encoding of the file under test.
  Openssl(tool + " -in " + path + " -outform DER -out " + folder.Path() + "/p.der");
  return ToHex(ReadFile(folder.Path() + "/p.der"));
}

// EC has no row because the round-trip test generates its curve file with openssl.
const struct {
  const char* file;
  int type;
  const char* keyType;
} PARAMETER_FILES[] = {
    {"dh_params.pem", EVP_PKEY_DH, KeyType::DH},
    {"dsa_params.pem", EVP_PKEY_DSA, KeyType::DSA},
};

// Each case pairs loaded parameters with openssl's DER of the same file, so an error shared by our
// writer and our reader still shows against the tool's bytes.
TEST(OpenSSLParams, RoundTripsThroughEveryFormWithOpensslsDER) {
  TempFolder folder;
  const std::string ecFile = folder.Path() + "/ec.pem";
  Openssl("ecparam -name prime256v1 -out " + ecFile);
  std::vector<std::pair<Params::SharedPtr, std::string>> cases;
  for (const auto& f : PARAMETER_FILES) {
    cases.emplace_back(Load(DataPath(f.file), f.type), OpensslDER(DataPath(f.file)));
    EXPECT_EQ(cases.back().first->GetKeyType(), f.keyType);
  }
  cases.emplace_back(Load(ecFile, EVP_PKEY_EC), OpensslDER(ecFile));
  // DER tag 06 and length 08 come before the eight bytes of the object identifier, ten bytes in
  // all. A curve made with -name is kept as its name and not as its numbers.
  EXPECT_EQ(cases.back().second, "06082a8648ce3d030107") << "the named curve's identifier";
  for (const auto& c : cases) {
    const Params& params = *c.first;
    SCOPED_TRACE(params.GetKeyType());
    EXPECT_EQ(ParamsHex(params), c.second);
    const std::string body = BodyOf(params);
    EXPECT_EQ(params.Size(), body.size());
    EXPECT_NE(body.find(c.second), std::string::npos) << "hex text in the binary form";
    const util::JSON::Object json = JSONOf(params);
    XMLForm xml(params);
    EXPECT_STREQ(xml.node.attribute("ParamsType").value(), params.GetKeyType());
    // Each of the three read results is serialized again and compared as a whole body. A member
    // lost in one form therefore shows up even where the DER survived.
    for (const Params::SharedPtr& read : {FromBinary<Params>(BinaryOf(params)),
                                          FromJSON<Params>(json), FromXML<Params>(xml.node)}) {
      // A null result must end the test here, since the next lines dereference it.
      ASSERT_TRUE(read);
      EXPECT_EQ(read->GetKeyType(), params.GetKeyType());
      EXPECT_EQ(BodyOf(*read), body);
    }
  }
}

// Each case starts from a valid JSON form of DH parameters and replaces one member, so the
// exception can be due to that member alone.
TEST(OpenSSLParams, FormsThatAreRefused) {
  const Params::SharedPtr dh = Load(DataPath("dh_params.pem"), EVP_PKEY_DH);
  const std::string dhHex = ParamsHex(*dh);
  // The message tells which check refused the value. The "not hex" case replaces the first two
  // digits and keeps the length, so it fails on its digits and not on an odd count as "abc" does.
  const struct {
    const char* what;
    const char* member;
    util::JSON::Value::SharedPtr value;
    std::string message;  // empty: the OpenSSL error
  } cases[] = {
      {"lower-case type", "ParamsType", JSONString("dh"), "Invalid parameters type dh."},
      {"RSA type", "ParamsType", JSONString("RSA"), "Invalid parameters type RSA."},
      {"DSA type over DH numbers", "ParamsType", JSONString("DSA"), ""},
      {"empty hex", "Params", JSONString(""), "[0x57:87 - The parameter is incorrect. ]"},
      {"odd hex", "Params", JSONString("abc"), "[0x57:87 - The parameter is incorrect. ]"},
      {"not hex", "Params", JSONString("zz" + dhHex.substr(2)),
       "hexBuffer is not a hex encoded buffer."},
      {"number", "Params",
       util::JSON::Value::SharedPtr(new util::JSON::Number(util::Variant(util::ui32{1}))),
       "Value type Number is not String."},
  };
  for (const auto& c : cases) {
    util::JSON::Object json = JSONOf(*dh);
    SetMember(json, c.member, c.value);
    const util::Exception thrown = ThrownBy([&] { FromJSON<Params>(json); });
    if (c.message.empty()) {
      // The prefix alone is not enough: an invalid argument also starts with "[0x", as in
      // "[0x57:87", where hexadecimal 57 is 87. The code check below tells the two apart.
      EXPECT_EQ(thrown.message.rfind("[0x", 0), 0u) << c.what << ": " << thrown.message;
      EXPECT_NE(thrown.errorCode, 87) << c.what;
    } else {
      EXPECT_EQ(thrown.message, c.message) << c.what;
    }
    // FromJSON above makes a new object, while Read fills an existing one, which must stay whole
    // when it throws. All cases use the same dh, so a half-applied read would also spoil the cases
    // after it.
    const std::string before = BodyOf(*dh);
    EXPECT_TRUE(CaughtFrom([&] { dh->Read(util::Serializable::TextHeader(), json); }));
    EXPECT_EQ(BodyOf(*dh), before) << c.what << ": a failed read changes nothing";
  }
  // Upper-case digits are read.
  util::JSON::Object json = JSONOf(*dh);
  std::string upper = dhHex;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SetMember(json, "Params", JSONString(upper));
  // The digits come back in lower case, so the text is decoded on reading and encoded anew on
  // writing.
  EXPECT_EQ(ParamsHex(*FromJSON<Params>(json)), dhHex);
}

// One path serves both rows, so the second Save has to replace the first file completely.
TEST(OpenSSLParams, SavedFilesAreReadByOpensslAndBack) {
  TempFolder folder;
  const std::string path = folder.Path() + "/params.pem";
  for (const auto& f : PARAMETER_FILES) {
    const Params::SharedPtr params = Load(DataPath(f.file), f.type);
    // Save is called through OpenSSLParams. A cast to a reference throws std::bad_cast on a wrong
    // type, so there is no null to test for.
    dynamic_cast<const OpenSSLParams&>(*params).Save(path);
    // The mask keeps the permission bits: read and write for the owner, nothing for group and
    // others.
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);
    EXPECT_EQ(OpensslDER(path), ParamsHex(*params)) << f.file;
    EXPECT_EQ(ParamsHex(*Load(path, f.type)), ParamsHex(*params)) << f.file;
    // The block of another type is not in the file.
    EXPECT_EQ(ThrownMessage([&] {
                Load(path, f.type == EVP_PKEY_DH ? EVP_PKEY_DSA : EVP_PKEY_DH);
              }).rfind("[0x", 0),
              0u);
  }
  // EVP_PKEY_RSA is 6. The message is about the type although the file does not exist, so the type
  // has to be checked before the file is opened.
  EXPECT_EQ(ThrownMessage([&] { Load(folder.Path() + "/missing.pem", EVP_PKEY_RSA); }),
            "Invalid parameters type 6.");
}

// The four sets cover DH, DSA, a curve held by name and a curve held as explicit numbers.
TEST(OpenSSLParams, CreateKeyMakesFreshKeysOfTheParameters) {
  const Params::SharedPtr all[] = {
      Load(DataPath("dh_params.pem"), EVP_PKEY_DH),
      Load(DataPath("dsa_params.pem"), EVP_PKEY_DSA),
      EC::ParamsFromNamedCurve(NID_X9_62_prime256v1),
      EC::ParamsFromCurveName("RFC5639_CURVE_256"),
  };
  for (const Params::SharedPtr& params : all) {
    const AsymmetricKey::SharedPtr a = params->CreateKey(FIXED_ID, "a", "");
    const AsymmetricKey::SharedPtr b = params->CreateKey(ID(), "b", "");
    EXPECT_TRUE(a->IsPrivate());
    EXPECT_EQ(a->GetKeyType(), params->GetKeyType());
    EXPECT_EQ(a->GetID(), FIXED_ID);
    // Both public keys get the same ID and empty texts, so the bodies can differ only through the
    // key material. Without that, the differing names and IDs of a and b could hide two equal
    // keys.
    EXPECT_NE(BodyOf(*a->GetPublicKey(FIXED_ID, "", "")),
              BodyOf(*b->GetPublicKey(FIXED_ID, "", "")));
    // openssl accepts the key.
    TempFile pem(JSONOf(*a).Get<util::JSON::Array>("Key")->ToString("\n", 1));
    // The lines of the JSON form's Key array, joined by newlines, make the PEM file. With -noout
    // the exit status is the whole answer.
    EXPECT_EQ(RunCommand("openssl pkey -in " + pem.Path() + " -noout").status, 0);
  }
}

TEST(OpenSSLParams, ConstructorChecksTheParameters) {
  // A null key is an invalid argument, code 87, and not an OpenSSL error.
  EXPECT_EQ(ThrownBy([] { OpenSSLParams(EVP_PKEYPtr(), ID(), "", ""); }).errorCode, 87);
  EXPECT_EQ(ThrownMessage([] {
              // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int
              // would have the wrong type there.
              OpenSSLParams(EVP_PKEYPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})),
                            ID(), "", "");
            }),
            "Invalid parameters type RSA.");
}

// Our table name and openssl's name of each curve.
const struct {
  // The order of the rows matters because a test casts the index to an enum: rows 0 to 4 follow
  // EC::RFC5114Curve, and rows 5 to 18 follow EC::RFC5639Curve.
  const char* name;
  const char* openssl;
} CURVES[] = {
    {"RFC5114_CURVE_192", "prime192v1"},        {"RFC5114_CURVE_224", "secp224r1"},
    {"RFC5114_CURVE_256", "prime256v1"},        {"RFC5114_CURVE_384", "secp384r1"},
    {"RFC5114_CURVE_521", "secp521r1"},         {"RFC5639_CURVE_160", "brainpoolP160r1"},
    {"RFC5639_CURVE_160_T", "brainpoolP160t1"}, {"RFC5639_CURVE_192", "brainpoolP192r1"},
    {"RFC5639_CURVE_192_T", "brainpoolP192t1"}, {"RFC5639_CURVE_224", "brainpoolP224r1"},
    {"RFC5639_CURVE_224_T", "brainpoolP224t1"}, {"RFC5639_CURVE_256", "brainpoolP256r1"},
    {"RFC5639_CURVE_256_T", "brainpoolP256t1"}, {"RFC5639_CURVE_320", "brainpoolP320r1"},
    {"RFC5639_CURVE_320_T", "brainpoolP320t1"}, {"RFC5639_CURVE_384", "brainpoolP384r1"},
    {"RFC5639_CURVE_384_T", "brainpoolP384t1"}, {"RFC5639_CURVE_512", "brainpoolP512r1"},
    {"RFC5639_CURVE_512_T", "brainpoolP512t1"},
};

TEST(EC, TableCurvesAreOpensslsCurvesWithExplicitNumbers) {
  TempFolder folder;
  const std::string der = folder.Path() + "/curve.der";
  for (std::size_t i = 0; i < std::size(CURVES); ++i) {
    const auto& c = CURVES[i];
    // Explicit encoding writes out the field, coefficients, generator and order instead of the
    // curve's identifier, and -no_seed drops the optional seed. Our DER must equal this byte for
    // byte.
    Openssl(std::string("ecparam -name ") + c.openssl +
            " -param_enc explicit -no_seed -outform DER -out " + der);
    const Params::SharedPtr params = EC::ParamsFromCurveName(c.name, FIXED_ID, "", "");
    EXPECT_EQ(params->GetKeyType(), KeyType::EC);
    EXPECT_EQ(ParamsHex(*params), ToHex(ReadFile(der))) << c.name;
    // The same curve is fetched by its enum position. Row 5, RFC5639_CURVE_160, becomes position 0
    // of the second enum.
    const Params::SharedPtr byPosition =
        i < 5 ? EC::ParamsFromRFC5114Curve(static_cast<EC::RFC5114Curve>(i))
              : EC::ParamsFromRFC5639Curve(static_cast<EC::RFC5639Curve>(i - 5));
    EXPECT_EQ(ParamsHex(*byPosition), ParamsHex(*params)) << c.name;
  }
}

// Both objects describe prime256v1 and share the key type, yet their DER differs, so equal DER is
// not a test for equal curves.
TEST(EC, NamedAndExplicitEncodingsOfOneCurve) {
  const Params::SharedPtr named = EC::ParamsFromNamedCurve(NID_X9_62_prime256v1);
  const Params::SharedPtr explicitNumbers = EC::ParamsFromCurveName("RFC5114_CURVE_256");
  EXPECT_EQ(ParamsHex(*named), "06082a8648ce3d030107");
  EXPECT_NE(ParamsHex(*explicitNumbers), ParamsHex(*named));
  EXPECT_EQ(named->GetKeyType(), explicitNumbers->GetKeyType());
  // Without an ID argument each call gives its object a new ID, while the numbers stay the same.
  const Params::SharedPtr again = EC::ParamsFromCurveName("RFC5114_CURVE_256");
  EXPECT_NE(again->GetID(), explicitNumbers->GetID());
  EXPECT_EQ(ParamsHex(*again), ParamsHex(*explicitNumbers));
}

TEST(EC, NamesAndNumbersOutsideTheTable) {
  // Names must match exactly, with no case folding, trimming or aliases: "ED25519" is refused here
  // and "Ed25519" is accepted below.
  for (const char* name : {"rfc5114_curve_256", "RFC5114_CURVE_256 ", "ED25519", "", "P-256"}) {
    EXPECT_EQ(ThrownMessage([&] { EC::ParamsFromCurveName(name); }),
              std::string("Unknown curve name: ") + name);
  }
  // These two names lead to parameter classes of their own instead of OpenSSLParams.
  EXPECT_NE(dynamic_cast<Ed25519Params*>(EC::ParamsFromCurveName("Ed25519").Get()), nullptr);
  EXPECT_NE(dynamic_cast<X25519Params*>(EC::ParamsFromCurveName("X25519").Get()), nullptr);
  EXPECT_EQ(EC::ParamsFromCurveName("Ed25519", FIXED_ID, "e", "")->GetID(), FIXED_ID);
  // Positions 5 and 14 are one past the last curve of their enums, which hold 5 and 14 curves.
  EXPECT_EQ(
      ThrownBy([] { EC::ParamsFromRFC5114Curve(static_cast<EC::RFC5114Curve>(5)); }).errorCode, 87);
  EXPECT_EQ(
      ThrownBy([] { EC::ParamsFromRFC5639Curve(static_cast<EC::RFC5639Curve>(14)); }).errorCode,
      87);
  // NID_sha256 is a known identifier but not a curve, so the refusal comes from OpenSSL and not
  // from an argument check.
  EXPECT_EQ(ThrownMessage([] { EC::ParamsFromNamedCurve(NID_sha256); }).rfind("[0x", 0), 0u);
  EXPECT_EQ(ThrownBy([] {
              EC::ParamsFromGFpCurve(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            }).errorCode,
            87);
}

TEST(DSA, ParamsFromKeyLength) {
  EXPECT_EQ(ThrownBy([] { DSA::ParamsFromKeyLength(0); }).errorCode, 87);
  const Params::SharedPtr params = DSA::ParamsFromKeyLength(1024, FIXED_ID, "dsa", "");
  EXPECT_EQ(params->GetKeyType(), KeyType::DSA);
  // For DSA the bit count is the size of the prime p, which is the length asked for.
  EXPECT_EQ(EVP_PKEY_get_bits(dynamic_cast<const OpenSSLParams&>(*params).GetParams()), 1024);
  TempFolder folder;
  dynamic_cast<const OpenSSLParams&>(*params).Save(folder.Path() + "/dsa.pem");
  EXPECT_NE(Openssl("pkeyparam -in " + folder.Path() + "/dsa.pem -text -noout").find("(1024 bit)"),
            std::string::npos);
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
