#pragma once
// EC: elliptic-curve key parameters: from a curve name of the built-in table (the curves of
// RFC 5114 and RFC 5639, encoded with their explicit numbers), from explicit GF(p) numbers, or
// from an OpenSSL curve number (encoded as a named curve); the names "Ed25519" and "X25519"
// give the parameters of those curves. No state; any thread may call. OpenSSL failures throw
// the OpenSSL error and leave nothing behind.

#include <openssl/types.h>

#include <string>

#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/Params.h"

namespace ostrel {
namespace crypto {

class EC {
 public:
  // Table positions; stored and sent, so the numbers keep their meaning.
  enum RFC5114Curve {
    RFC5114_CURVE_192 = 0,
    RFC5114_CURVE_224 = 1,
    RFC5114_CURVE_256 = 2,
    RFC5114_CURVE_384 = 3,
    RFC5114_CURVE_521 = 4,
  };
  enum RFC5639Curve {
    RFC5639_CURVE_160 = 0,
    RFC5639_CURVE_160_T = 1,
    RFC5639_CURVE_192 = 2,
    RFC5639_CURVE_192_T = 3,
    RFC5639_CURVE_224 = 4,
    RFC5639_CURVE_224_T = 5,
    RFC5639_CURVE_256 = 6,
    RFC5639_CURVE_256_T = 7,
    RFC5639_CURVE_320 = 8,
    RFC5639_CURVE_320_T = 9,
    RFC5639_CURVE_384 = 10,
    RFC5639_CURVE_384_T = 11,
    RFC5639_CURVE_512 = 12,
    RFC5639_CURVE_512_T = 13,
  };

  // "RFC5114_CURVE_192" ... "RFC5639_CURVE_512_T" (the enumerators' names), "Ed25519" or
  // "X25519", compared exactly; another name throws -1 "Unknown curve name: %s".
  static Params::SharedPtr ParamsFromCurveName(const std::string& curveName, const ID& id = ID(),
                                               const std::string& name = std::string(),
                                               const std::string& description = std::string());
  // A position outside the enumeration throws Exception 87.
  static Params::SharedPtr ParamsFromRFC5114Curve(RFC5114Curve curve, const ID& id = ID(),
                                                  const std::string& name = std::string(),
                                                  const std::string& description = std::string());
  static Params::SharedPtr ParamsFromRFC5639Curve(RFC5639Curve curve, const ID& id = ID(),
                                                  const std::string& name = std::string(),
                                                  const std::string& description = std::string());
  // The curve y^2 = x^3 + a x + b over GF(p) with generator (Gx, Gy) of order n and cofactor
  // h, encoded explicitly. The numbers stay the caller's; a null one throws Exception 87.
  static Params::SharedPtr ParamsFromGFpCurve(const BIGNUM* p, const BIGNUM* a, const BIGNUM* b,
                                              const BIGNUM* Gx, const BIGNUM* Gy, const BIGNUM* n,
                                              const BIGNUM* h, const ID& id = ID(),
                                              const std::string& name = std::string(),
                                              const std::string& description = std::string());
  // An OpenSSL curve (for example NID_X9_62_prime256v1), encoded by its identifier.
  static Params::SharedPtr ParamsFromNamedCurve(int nid, const ID& id = ID(),
                                                const std::string& name = std::string(),
                                                const std::string& description = std::string());
  static Params::SharedPtr ParamsFromEd25519Curve(const ID& id = ID(),
                                                  const std::string& name = std::string(),
                                                  const std::string& description = std::string());
  static Params::SharedPtr ParamsFromX25519Curve(const ID& id = ID(),
                                                 const std::string& name = std::string(),
                                                 const std::string& description = std::string());
};

}  // namespace crypto
}  // namespace ostrel
