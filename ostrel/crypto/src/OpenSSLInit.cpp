#include "ostrel/crypto/OpenSSLInit.h"

#include <atomic>

#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/Ed25519AsymmetricKey.h"
#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLParams.h"
#include "ostrel/crypto/RSAKeyExchange.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"
#include "ostrel/crypto/X25519Params.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/SpinLock.h"

namespace ostrel {
namespace crypto {

ENGINE* OpenSSLInit::engine = nullptr;

void OpenSSLInit::RegisterSerializables() {
  static util::SpinLock lock;
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  util::LockGuard<util::SpinLock> guard(lock);
  if (done.load(std::memory_order_relaxed)) return;
  // The order is fixed: key rings, key parameters, symmetric keys, asymmetric keys, then the
  // key-exchange parameters.
  KeyRing::StaticInit();
  OpenSSLParams::StaticInit();
  Ed25519Params::StaticInit();
  X25519Params::StaticInit();
  SymmetricKey::StaticInit();
  OpenSSLAsymmetricKey::StaticInit();
  Ed25519AsymmetricKey::StaticInit();
  X25519AsymmetricKey::StaticInit();
  DHEKeyExchange::DHEParams::StaticInit();
  RSAKeyExchange::RSAParams::StaticInit();
  done.store(true, std::memory_order_release);
}

}  // namespace crypto
}  // namespace ostrel
