#pragma once
// DSA: new DSA domain parameters of a given prime length, as OpenSSLParams. No state; any
// thread may call.

#include <cstddef>
#include <string>

#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/Params.h"

namespace ostrel {
namespace crypto {

class DSA {
 public:
  // Parameters whose prime p has keyLength bits (q and the digest at OpenSSL's defaults). A
  // keyLength of 0 (or above what an int holds) throws Exception 87; OpenSSL failures throw
  // the OpenSSL error.
  static Params::SharedPtr ParamsFromKeyLength(std::size_t keyLength, const ID& id = ID(),
                                               const std::string& name = std::string(),
                                               const std::string& description = std::string());
};

}  // namespace crypto
}  // namespace ostrel
