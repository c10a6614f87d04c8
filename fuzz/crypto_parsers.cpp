// Certificates, keys and key parameters from outside: the first byte picks the reader and the
// encoding (DER or PEM), the rest is the encoded input. Every input must end in an object or an
// Exception.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "ostrel/crypto/OpenSSLParsers.h"
#include "ostrel/util/Exception.h"

using namespace ostrel;

namespace {

// Each reader as a call that keeps nothing.
template <typename Result, Result (*parse)(const void*, std::size_t, const std::string&,
                                           crypto::PasswordCallback, void*)>
void Call(const std::uint8_t* input, std::size_t length, const char* format) {
  parse(input, length, format, nullptr, nullptr);
}

void (*const READERS[])(const std::uint8_t*, std::size_t, const char*) = {
    Call<crypto::X509Ptr, crypto::ParseCertificate>,
    Call<crypto::EVP_PKEYPtr, crypto::ParseDHParams>,
    Call<crypto::EVP_PKEYPtr, crypto::ParseDSAParams>,
    Call<crypto::EVP_PKEYPtr, crypto::ParsePUBKEY>,
    Call<crypto::EVP_PKEYPtr, crypto::ParsePrivateKey>,
    Call<crypto::EVP_PKEYPtr, crypto::ParsePublicKey>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char* format = (data[0] & 1) != 0 ? "PEM" : "DER";
  try {
    READERS[(data[0] >> 1) % std::size(READERS)](data + 1, size - 1, format);
  } catch (const util::Exception&) {
  }
  return 0;
}
