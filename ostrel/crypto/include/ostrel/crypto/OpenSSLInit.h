#pragma once
// The process-wide OpenSSL state of the crypto library: the engine that every EVP
// initialisation is given, and the registration of the library's storable types. The engine
// is written once at start-up, before any crypto object exists, and only read afterwards;
// RegisterSerializables may be called from any thread.

#include <openssl/types.h>

namespace ostrel {
namespace crypto {

class OpenSSLInit {
 public:
  // The engine passed to every EVP initialisation that takes one; null (OpenSSL's own
  // implementations, from its default provider) unless the process set-up chose one.
  static ENGINE* engine;

  // Registers every storable type of the library with the foundation's factory map, once per
  // process; later calls return at once. A type name already in the map throws -1 "'%s' is
  // already registered.".
  static void RegisterSerializables();
};

}  // namespace crypto
}  // namespace ostrel
