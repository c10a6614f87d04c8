#pragma once
// OpenSSLInit: the process-wide OpenSSL set-up of the crypto library. One object, made on the
// main thread before any other thread uses OpenSSL and destroyed after the last use, registers
// the library's storable types and its signer and verifier kinds, reserves the secure
// allocator's locked pages, loads OpenSSL's error texts and algorithms, seeds its random
// generator and chooses the engine every EVP initialisation is given. The registrations are
// once per process and survive the object; constructing a second object is harmless. The
// engine is written once at start-up and only read afterwards; RegisterSerializables may be
// called from any thread.

#include <openssl/types.h>

#include <cstddef>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

class OpenSSLInit {
 public:
  // The least entropy, in bytes, the set-up accepts for seeding.
  static constexpr util::ui32 MIN_ENTROPY = 512;

  // The engine passed to every EVP initialisation that takes one; null (OpenSSL's own
  // implementations, from its default provider) unless the process set-up chose one.
  static ENGINE* engine;

  // Sets the library up. entropyNeeded below MIN_ENTROPY throws -1 "Not enough entropy: %zu <
  // %zu"; too few random bytes -1 "Unable to get %zu random bytes for seed."; a working-set
  // size the system refuses throws its error; a registration finding its name taken throws
  // its error. OpenSSL 3 serializes its own shared structures, so multiThreaded asks for no
  // callbacks of ours.
  OpenSSLInit(bool multiThreaded, util::ui32 entropyNeeded, std::size_t workingSetSize,
              ENGINE* engine_);
  virtual ~OpenSSLInit();
  OpenSSLInit(const OpenSSLInit&) = delete;
  OpenSSLInit& operator=(const OpenSSLInit&) = delete;

  // Registers every storable type of the library with the foundation's factory map, once per
  // process, in this order: "KeyRing", "OpenSSLParams", "Ed25519Params", "X25519Params",
  // "SymmetricKey", "OpenSSLAsymmetricKey", "Ed25519AsymmetricKey", "X25519AsymmetricKey",
  // "DHEKeyExchange::DHEParams", "RSAKeyExchange::RSAParams"; later calls return at once. A
  // type name already in the map throws -1 "'%s' is already registered.".
  static void RegisterSerializables();
};

}  // namespace crypto
}  // namespace ostrel
