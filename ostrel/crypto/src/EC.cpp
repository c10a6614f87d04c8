/*
 * Builds elliptic curve domain parameters from a curve name, a position in one of two curve
 * families, raw curve numbers or an OpenSSL NID. Names and positions lead to an entry of one
 * constant table, whose hexadecimal strings are turned into big numbers and passed to
 * ParamsFromGFpCurve, which assembles an OpenSSL parameter object with the curve written out in
 * full. ParamsFromNamedCurve instead lets OpenSSL supply the numbers and keeps only the curve's
 * identifier in the encoding. Ed25519 and X25519 bypass both routes and get parameter classes of
 * their own. Failures surface as exceptions, so callers do not receive a null pointer.
 */
#include "ostrel/crypto/EC.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLParams.h"
#include "ostrel/crypto/X25519Params.h"

namespace ostrel {
namespace crypto {
namespace {

// The published domain parameters of a curve, big-endian hexadecimal: p, a, b, Gx, Gy, n, h.
struct EllipticCurve {
  // The lookup key for ParamsFromCurveName, compared exactly and with case. Changing one breaks
  // callers that pass the old text, while lookups by position go on working.
  const char* name;
  // The order is fixed, because ParamsFromEllipticCurve passes the values on by index. Long values
  // are split into adjacent literals that the compiler joins, so a comma between two halves would
  // shift the later numbers. Leading zeros do not alter a value: "01" is simply a cofactor of 1.
  const char* numbers[7];
};

// The RFC 5114 curves (positions 0 to 4), then the RFC 5639 curves (0 to 13).
const EllipticCurve CURVES[] = {
    {"RFC5114_CURVE_192",  // prime192v1
     {"fffffffffffffffffffffffffffffffeffffffffffffffff",
      "fffffffffffffffffffffffffffffffefffffffffffffffc",
      "64210519e59c80e70fa7e9ab72243049feb8deecc146b9b1",
      "188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012",
      "07192b95ffc8da78631011ed6b24cdd573f977a11e794811",
      "ffffffffffffffffffffffff99def836146bc9b1b4d22831", "01"}},
    {"RFC5114_CURVE_224",  // secp224r1
     {"ffffffffffffffffffffffffffffffff000000000000000000000001",
      "fffffffffffffffffffffffffffffffefffffffffffffffffffffffe",
      "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
      "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
      "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
      "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d", "01"}},
    {"RFC5114_CURVE_256",  // prime256v1
     {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
      "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", "01"}},
    {"RFC5114_CURVE_384",  // secp384r1
     {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffff"
      "ffff",
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffff"
      "fffc",
      "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec"
      "2aef",
      "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e387276"
      "0ab7",
      "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea"
      "0e5f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc5"
      "2973",
      "01"}},
    {"RFC5114_CURVE_521",  // secp521r1
     {"01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
      "ffffffffffffffffffffffffffffffffffffffff",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
      "fffffffffffffffffffffffffffffffffffffffc",
      "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd"
      "3bb1bf073573df883d2c34f1ef451fd46b503f00",
      "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127"
      "a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
      "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b901"
      "3fad0761353c7086a272c24088be94769fd16650",
      "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148"
      "f709a5d03bb5c9b8899c47aebb6fb71e91386409",
      "01"}},
    {"RFC5639_CURVE_160",  // brainpoolP160r1
     {"e95e4a5f737059dc60dfc7ad95b3d8139515620f", "340e7be2a280eb74e2be61bada745d97e8f7c300",
      "1e589a8595423412134faa2dbdec95c8d8675e58", "bed5af16ea3f6a4f62938c4631eb5af7bdbcdbc3",
      "1667cb477a1a8ec338f94741669c976316da6321", "e95e4a5f737059dc60df5991d45029409e60fc09",
      "01"}},
    {"RFC5639_CURVE_160_T",  // brainpoolP160t1
     {"e95e4a5f737059dc60dfc7ad95b3d8139515620f", "e95e4a5f737059dc60dfc7ad95b3d8139515620c",
      "7a556b6dae535b7b51ed2c4d7daa7a0b5c55f380", "b199b13b9b34efc1397e64baeb05acc265ff2378",
      "add6718b7c7c1961f0991b842443772152c9e0ad", "e95e4a5f737059dc60df5991d45029409e60fc09",
      "01"}},
    {"RFC5639_CURVE_192",  // brainpoolP192r1
     {"c302f41d932a36cda7a3463093d18db78fce476de1a86297",
      "6a91174076b1e0e19c39c031fe8685c1cae040e5c69a28ef",
      "469a28ef7c28cca3dc721d044f4496bcca7ef4146fbf25c9",
      "c0a0647eaab6a48753b033c56cb0f0900a2f5c4853375fd6",
      "14b690866abd5bb88b5f4828c1490002e6773fa2fa299b8f",
      "c302f41d932a36cda7a3462f9e9e916b5be8f1029ac4acc1", "01"}},
    {"RFC5639_CURVE_192_T",  // brainpoolP192t1
     {"c302f41d932a36cda7a3463093d18db78fce476de1a86297",
      "c302f41d932a36cda7a3463093d18db78fce476de1a86294",
      "13d56ffaec78681e68f9deb43b35bec2fb68542e27897b79",
      "3ae9e58c82f63c30282e1fe7bbf43fa72c446af6f4618129",
      "097e2c5667c2223a902ab5ca449d0084b7e5b3de7ccc01c9",
      "c302f41d932a36cda7a3462f9e9e916b5be8f1029ac4acc1", "01"}},
    {"RFC5639_CURVE_224",  // brainpoolP224r1
     {"d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0ff",
      "68a5e62ca9ce6c1c299803a6c1530b514e182ad8b0042a59cad29f43",
      "2580f63ccfe44138870713b1a92369e33e2135d266dbb372386c400b",
      "0d9029ad2c7e5cf4340823b2a87dc68c9e4ce3174c1e6efdee12c07d",
      "58aa56f772c0726f24c6b89e4ecdac24354b9e99caa3f6d3761402cd",
      "d7c134aa264366862a18302575d0fb98d116bc4b6ddebca3a5a7939f", "01"}},
    {"RFC5639_CURVE_224_T",  // brainpoolP224t1
     {"d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0ff",
      "d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0fc",
      "4b337d934104cd7bef271bf60ced1ed20da14c08b3bb64f18a60888d",
      "6ab1e344ce25ff3896424e7ffe14762ecb49f8928ac0c76029b4d580",
      "0374e9f5143e568cd23f3f4d7c0d4b1e41c8cc0d1c6abd5f1a46db4c",
      "d7c134aa264366862a18302575d0fb98d116bc4b6ddebca3a5a7939f", "01"}},
    {"RFC5639_CURVE_256",  // brainpoolP256r1
     {"a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
      "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
      "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
      "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
      "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
      "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7", "01"}},
    {"RFC5639_CURVE_256_T",  // brainpoolP256t1
     {"a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
      "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5374",
      "662c61c430d84ea4fe66a7733d0b76b7bf93ebc4af2f49256ae58101fee92b04",
      "a3e8eb3cc1cfe7b7732213b23a656149afa142c47aafbc2b79a191562e1305f4",
      "2d996c823439c56d7f7b22e14644417e69bcb6de39d027001dabe8f35b25c9be",
      "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7", "01"}},
    {"RFC5639_CURVE_320",  // brainpoolP320r1
     {"d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e27",
      "3ee30b568fbab0f883ccebd46d3f3bb8a2a73513f5eb79da66190eb085ffa9f492f375a97d860eb4",
      "520883949dfdbc42d3ad198640688a6fe13f41349554b49acc31dccd884539816f5eb4ac8fb1f1a6",
      "43bd7e9afb53d8b85289bcc48ee5bfe6f20137d10a087eb6e7871e2a10a599c710af8d0d39e20611",
      "14fdd05545ec1cc8ab4093247f77275e0743ffed117182eaa9c77877aaac6ac7d35245d1692e8ee1",
      "d35e472036bc4fb7e13c785ed201e065f98fcfa5b68f12a32d482ec7ee8658e98691555b44c59311", "01"}},
    {"RFC5639_CURVE_320_T",  // brainpoolP320t1
     {"d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e27",
      "d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e24",
      "a7f561e038eb1ed560b3d147db782013064c19f27ed27c6780aaf77fb8a547ceb5b4fef422340353",
      "925be9fb01afc6fb4d3e7d4990010f813408ab106c4f09cb7ee07868cc136fff3357f624a21bed52",
      "63ba3a7a27483ebf6671dbef7abb30ebee084e58a0b077ad42a5a0989d1ee71b1b9bc0455fb0d2c3",
      "d35e472036bc4fb7e13c785ed201e065f98fcfa5b68f12a32d482ec7ee8658e98691555b44c59311", "01"}},
    {"RFC5639_CURVE_384",  // brainpoolP384r1
     {"8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107"
      "ec53",
      "7bc382c63d8c150c3c72080ace05afa0c2bea28e4fb22787139165efba91f90f8aa5814a503ad4eb04a8c7dd22ce"
      "2826",
      "04a8c7dd22ce28268b39b55416f0447c2fb77de107dcd2a62e880ea53eeb62d57cb4390295dbc9943ab78696fa50"
      "4c11",
      "1d1c64f068cf45ffa2a63a81b7c13f6b8847a3e77ef14fe3db7fcafe0cbd10e8e826e03436d646aaef87b2e247d4"
      "af1e",
      "8abe1d7520f9c2a45cb1eb8e95cfd55262b70b29feec5864e19c054ff99129280e4646217791811142820341263c"
      "5315",
      "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e904"
      "6565",
      "01"}},
    {"RFC5639_CURVE_384_T",  // brainpoolP384t1
     {"8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107"
      "ec53",
      "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107"
      "ec50",
      "7f519eada7bda81bd826dba647910f8c4b9346ed8ccdc64e4b1abd11756dce1d2074aa263b88805ced70355a33b4"
      "71ee",
      "18de98b02db9a306f2afcd7235f72a819b80ab12ebd653172476fecd462aabffc4ff191b946a5f54d8d0aa2f4188"
      "08cc",
      "25ab056962d30651a114afd2755ad336747f93475b7a1fca3b88f2b6a208ccfe469408584dc2b2912675bf5b9e58"
      "2928",
      "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e904"
      "6565",
      "01"}},
    {"RFC5639_CURVE_512",  // brainpoolP512r1
     {"aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a3"
      "80e62881ff2f2d82c68528aa6056583a48f3",
      "7830a3318b603b89e2327145ac234cc594cbdd8d3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9a"
      "c8b57f1117a72bf2c7b9e7c1ac4d77fc94ca",
      "3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94cadc08"
      "3e67984050b75ebae5dd2809bd638016f723",
      "81aee4bdd82ed9645a21322e9c4c6a9385ed9f70b5d916c1b43b62eef4d0098eff3b1f78e2d0d48d50d1687b93b9"
      "7d5f7c6d5047406a5e688b352209bcb9f822",
      "7dde385d566332ecc0eabfa9cf7822fdf209f70024a57b1aa000c55b881f8111b2dcde494a5f485e5bca4bd88a27"
      "63aed1ca2b2fa8f0540678cd1e0f3ad80892",
      "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac"
      "10471db1d381085ddaddb58796829ca90069",
      "01"}},
    {"RFC5639_CURVE_512_T",  // brainpoolP512t1
     {"aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a3"
      "80e62881ff2f2d82c68528aa6056583a48f3",
      "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a3"
      "80e62881ff2f2d82c68528aa6056583a48f0",
      "7cbbbcf9441cfab76e1890e46884eae321f70c0bcb4981527897504bec3e36a62bcdfa2304976540f6450085f2da"
      "e145c22553b465763689180ea2571867423e",
      "640ece5c12788717b9c1ba06cbc2a6feba85842458c56dde9db1758d39c0313d82ba51735cdb3ea499aa77a7d694"
      "3a64f7a3f25fe26f06b51baa2696fa9035da",
      "5b534bd595f5af0fa2c892376c84ace1bb4e3019b71634c01131159cae03cee9d9932184beef216bd71df2dadf86"
      "a627306ecff96dbb8bace198b61e00f8b332",
      "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac"
      "10471db1d381085ddaddb58796829ca90069",
      "01"}},
};
// Serves both as the bound for positions in the first group and as the offset of the second group
// in CURVES. Adding a curve to the first group without raising it would shift each RFC 5639 lookup
// by one entry.
constexpr std::size_t RFC5114_COUNT = 5;
// Together with the first group this must equal the number of table entries, 5 + 14 = 19, so that
// the highest accepted position, 13, lands on the last index, 18.
constexpr std::size_t RFC5639_COUNT = 14;

// Lets unique_ptr release the builder through OpenSSL's own function, also when an exception
// leaves ParamsFromGFpCurve halfway.
struct OSSL_PARAM_BLDDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
// Frees the whole array that OSSL_PARAM_BLD_to_param returns, including the data its elements
// point to. It is a separate allocation from the builder, so each needs its own owner.
struct OSSL_PARAMDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// Converts a table entry from text to big numbers on each call and leaves the assembly to
// ParamsFromGFpCurve. Nothing is cached, so two requests for the same curve give two independent
// objects.
Params::SharedPtr ParamsFromEllipticCurve(const EllipticCurve& curve, const ID& id,
                                          const std::string& name, const std::string& description) {
  // Owns the converted numbers until the function returns. If the fourth conversion fails, the
  // three finished ones are released as the exception passes through.
  BIGNUMPtr numbers[7];
  for (std::size_t i = 0; i < 7; ++i) {
    // A null pointer tells BN_hex2bn to allocate a new number; a non-null one would make it
    // overwrite an existing number instead.
    BIGNUM* number = nullptr;
    // The result is the count of hexadecimal digits read, not a plain success flag: "01" gives 2.
    // Zero therefore means failure, and comparing with 1 would reject valid entries.
    if (BN_hex2bn(&number, curve.numbers[i]) == 0) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
    // Ownership is taken at once, before the next pass can throw.
    numbers[i].reset(number);
  }
  // The indexes follow the order of the table: 0 to 2 describe the equation, 3 and 4 the
  // generator, 5 the order and 6 the cofactor. The pointers are only lent, and the array outlives
  // the call.
  return EC::ParamsFromGFpCurve(numbers[0].get(), numbers[1].get(), numbers[2].get(),
                                numbers[3].get(), numbers[4].get(), numbers[5].get(),
                                numbers[6].get(), id, name, description);
}

}  // namespace

// Searches the table first and then tries the two names that have no table entry. The aliases in
// the table's comments are not searched, so "RFC5114_CURVE_256" is found but "prime256v1" ends in
// the exception.
Params::SharedPtr EC::ParamsFromCurveName(const std::string& curveName, const ID& id,
                                          const std::string& name, const std::string& description) {
  for (const EllipticCurve& curve : CURVES) {
    if (curveName == curve.name) return ParamsFromEllipticCurve(curve, id, name, description);
  }
  // These two curves are not given by the seven numbers of the table, so they cannot go through
  // ParamsFromEllipticCurve.
  if (curveName == "Ed25519") return ParamsFromEd25519Curve(id, name, description);
  if (curveName == "X25519") return ParamsFromX25519Curve(id, name, description);
  // An unknown name is an error that carries the name in its message, rather than an empty result
  // the caller would have to test.
  OSTREL_UTIL_THROW_MESSAGE("Unknown curve name: %s", curveName.c_str());
}

// The enumerator's numeric value is used directly as a table index, so the order of RFC5114Curve
// must match the first five entries of CURVES.
Params::SharedPtr EC::ParamsFromRFC5114Curve(RFC5114Curve curve, const ID& id,
                                             const std::string& name,
                                             const std::string& description) {
  // The conversion to an unsigned type lets one comparison cover both ends: a negative value would
  // become very large and fail the check below.
  const std::size_t position = static_cast<std::size_t>(curve);
  // Without this check a position of 5 would still be inside the table and would silently select
  // RFC5639_CURVE_160, a curve of the other group.
  OSTREL_CRYPTO_CHECK_ARGUMENT(position < RFC5114_COUNT);
  return ParamsFromEllipticCurve(CURVES[position], id, name, description);
}

// Works like ParamsFromRFC5114Curve, but positions count from the start of the second group. Each
// size there has two neighbouring entries, the plain one and then its _T form, and RFC5639Curve
// must keep that order.
Params::SharedPtr EC::ParamsFromRFC5639Curve(RFC5639Curve curve, const ID& id,
                                             const std::string& name,
                                             const std::string& description) {
  const std::size_t position = static_cast<std::size_t>(curve);
  // The bound applies before the offset is added. Position 14 would give index 19, one past the
  // end of the table.
  OSTREL_CRYPTO_CHECK_ARGUMENT(position < RFC5639_COUNT);
  // Position 6 becomes index 5 + 6 = 11, which is RFC5639_CURVE_256, and position 7 becomes index
  // 12, its _T form.
  return ParamsFromEllipticCurve(CURVES[RFC5114_COUNT + position], id, name, description);
}

// Turns the seven numbers into a parameter object in three stages: encode the generator as bytes,
// collect the values in an OpenSSL parameter array, then import that array as an EC object without
// a key. The numbers remain the caller's property and must stay valid during the call.
Params::SharedPtr EC::ParamsFromGFpCurve(const BIGNUM* p, const BIGNUM* a, const BIGNUM* b,
                                         const BIGNUM* Gx, const BIGNUM* Gy, const BIGNUM* n,
                                         const BIGNUM* h, const ID& id, const std::string& name,
                                         const std::string& description) {
  // Tested before the first use, since BN_num_bytes reads p right away.
  OSTREL_CRYPTO_CHECK_ARGUMENT(p != nullptr && a != nullptr && b != nullptr && Gx != nullptr &&
                               Gy != nullptr && n != nullptr && h != nullptr);
  // The generator as an uncompressed point: 04, then x and y at the field's length each.
  const int fieldLength = BN_num_bytes(p);
  // One byte for the prefix and two coordinates. A 256-bit p takes 32 bytes and gives 65 in total;
  // the 521-bit p takes 66 bytes, because the length is rounded up, and gives 133.
  std::vector<unsigned char> generator(1 + 2 * static_cast<std::size_t>(fieldLength));
  // The prefix tells OpenSSL that both coordinates follow, so it need not compute y from x.
  generator[0] = POINT_CONVERSION_UNCOMPRESSED;
  // Padding on the left keeps y at a fixed offset. The x coordinate of RFC5114_CURVE_521 starts
  // with a zero byte, so it has 65 significant bytes in a 66-byte field; written without padding,
  // the point would be one byte short and would not decode. BN_bn2binpad returns -1 when a
  // coordinate is longer than the field, which the comparison catches.
  if (BN_bn2binpad(Gx, &generator[1], fieldLength) != fieldLength ||
      BN_bn2binpad(Gy, &generator[1 + fieldLength], fieldLength) != fieldLength) {
    OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  }
  // Gathers the values under the names that OpenSSL's EC import looks up. It keeps references to
  // big numbers, strings and octets rather than copies, so p to h and the generator must stay
  // alive until the array is made.
  const std::unique_ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLDDeleter> builder(OSSL_PARAM_BLD_new());
  // The conditions run from left to right and stop at the first failure, so nothing is pushed into
  // a null builder. Each push returns 1 on success. A length of 0 for a text value makes OpenSSL
  // measure the string itself, while the generator needs its explicit size because it is binary
  // and may contain zero bytes.
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_EC_FIELD_TYPE,
                                      SN_X9_62_prime_field, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_P, p) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_A, a) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_B, b) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_EC_GENERATOR,
                                       generator.data(), generator.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_ORDER, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_COFACTOR, h) != 1 ||
      // The DER form carries the whole curve, not a curve identifier.
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                      OSSL_PKEY_EC_ENCODING_EXPLICIT, 0) != 1) {
    OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  }
  // The values are copied into the new array here, after which the builder and the generator
  // buffer are no longer needed by the import.
  const std::unique_ptr<OSSL_PARAM, OSSL_PARAMDeleter> params(
      OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // The algorithm is fixed by this context. The import below reads the array as EC data, so a
  // missing or malformed value makes it fail there.
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // The context has to be put into import mode before EVP_PKEY_fromdata accepts it.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_fromdata_init(ctx.get()));
  // Null asks the import to allocate the object. It stays a raw pointer only until it is wrapped
  // in the return statement.
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_KEY_PARAMETERS limits the import to the domain parameters. The array holds no public
  // or private value, so a selection that includes a key would not fit it.
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params.get()));
  // EVP_PKEYPtr takes over the imported object before OpenSSLParams receives it, together with the
  // caller's identity and description.
  return Params::SharedPtr(new OpenSSLParams(EVP_PKEYPtr(key), id, name, description));
}

// Obtains the parameters from OpenSSL's built-in curves instead of from CURVES. An nid that names
// no such curve makes the selection step below fail and throw.
Params::SharedPtr EC::ParamsFromNamedCurve(int nid, const ID& id, const std::string& name,
                                           const std::string& description) {
  EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, OpenSSLInit::engine));
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  // Initialization comes first because the two settings below are accepted only by a context
  // prepared for generation.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_paramgen_init(ctx.get()));
  // For EC, generating parameters means loading the chosen curve, not searching for new numbers,
  // so this choice determines the result.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid));
  // The encoded parameters will hold the curve's identifier, not its numbers. The same curve
  // therefore encodes differently by route: RFC5114_CURVE_256 from the table is written out in
  // full, while the NID of prime256v1 gives a short identifier.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE));
  // Filled in by the generation call, then handed to EVP_PKEYPtr just as in ParamsFromGFpCurve.
  EVP_PKEY* params = nullptr;
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_PKEY_paramgen(ctx.get(), &params));
  return Params::SharedPtr(new OpenSSLParams(EVP_PKEYPtr(params), id, name, description));
}

// The curve is fixed, so there are no numbers to choose or generate and no OpenSSL context is
// opened here. ParamsFromCurveName reaches this under the name "Ed25519".
Params::SharedPtr EC::ParamsFromEd25519Curve(const ID& id, const std::string& name,
                                             const std::string& description) {
  return Params::SharedPtr(new Ed25519Params(id, name, description));
}

// Mirrors ParamsFromEd25519Curve with a separate class, which keeps the two kinds of parameters
// distinct by type although neither takes curve numbers.
Params::SharedPtr EC::ParamsFromX25519Curve(const ID& id, const std::string& name,
                                            const std::string& description) {
  return Params::SharedPtr(new X25519Params(id, name, description));
}

}  // namespace crypto
}  // namespace ostrel
