// Certificates, keys and key parameters from outside: the first byte picks the reader and the
// encoding (DER or PEM), the rest is the encoded input. Every input must end in an object or an
// Exception.

#include <cstddef>
#include <cstdint>

#include "ostrel/crypto/OpenSSLParsers.h"
#include "ostrel/util/Exception.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char* format = (data[0] & 1) != 0 ? "PEM" : "DER";
  const std::uint8_t* input = data + 1;
  const std::size_t length = size - 1;
  try {
    switch ((data[0] >> 1) % 6) {
      case 0:
        crypto::ParseCertificate(input, length, format, nullptr, nullptr);
        break;
      case 1:
        crypto::ParseDHParams(input, length, format, nullptr, nullptr);
        break;
      case 2:
        crypto::ParseDSAParams(input, length, format, nullptr, nullptr);
        break;
      case 3:
        crypto::ParsePUBKEY(input, length, format, nullptr, nullptr);
        break;
      case 4:
        crypto::ParsePrivateKey(input, length, format, nullptr, nullptr);
        break;
      default:
        crypto::ParsePublicKey(input, length, format, nullptr, nullptr);
        break;
    }
  } catch (const util::Exception&) {
  }
  return 0;
}
