#include "ostrel/crypto/OpenSSLInit.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>

#include "ostrel/crypto/DHEKeyExchange.h"
#include "ostrel/crypto/Ed25519AsymmetricKey.h"
#include "ostrel/crypto/Ed25519Params.h"
#include "ostrel/crypto/Ed25519Signer.h"
#include "ostrel/crypto/Ed25519Verifier.h"
#include "ostrel/crypto/KeyRing.h"
#include "ostrel/crypto/OpenSSLAllocator.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLParams.h"
#include "ostrel/crypto/RSAKeyExchange.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/crypto/X25519AsymmetricKey.h"
#include "ostrel/crypto/X25519Params.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/LockGuard.h"
#include "ostrel/util/RandomSource.h"
#include "ostrel/util/SecureAllocator.h"
#include "ostrel/util/SpinLock.h"
#include "ostrel/util/Thread.h"

namespace ostrel {
namespace crypto {
namespace {

// Frees the OpenSSL state of a library thread that ends.
void ThreadExitCallback(util::Thread::Handle*) { OPENSSL_thread_stop(); }

// Runs once per process, under a lock, until it has succeeded once.
template <typename Step>
void Once(util::SpinLock& lock, std::atomic<bool>& done, const Step& step) {
  if (done.load(std::memory_order_acquire)) return;
  util::LockGuard<util::SpinLock> guard(lock);
  if (done.load(std::memory_order_relaxed)) return;
  step();
  done.store(true, std::memory_order_release);
}

}  // namespace

ENGINE* OpenSSLInit::engine = nullptr;

void OpenSSLInit::RegisterSerializables() {
  static util::SpinLock lock;
  static std::atomic<bool> done{false};
  Once(lock, done, [] {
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
  });
}

OpenSSLInit::OpenSSLInit(bool, util::ui32 entropyNeeded, std::size_t workingSetSize,
                         ENGINE* engine_) {
  OpenSSLAllocator::StaticInit();
  RegisterSerializables();
  Ed25519Signer::StaticInit();
  Ed25519Verifier::StaticInit();
  util::SecureAllocator::ReservePages(workingSetSize, workingSetSize);
  // No clean-up at exit: workers a stop dismissed may still be ending while the process exits,
  // and they take OpenSSL's locks as they end; the process's memory goes with it anyway.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                              OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                          nullptr) != 1) {
    OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  }
  if (entropyNeeded < MIN_ENTROPY) {
    OSTREL_UTIL_THROW_MESSAGE("Not enough entropy: %zu < %zu", std::size_t{entropyNeeded},
                              std::size_t{MIN_ENTROPY});
  }
  {
    util::SecureBuffer seed(util::HostEndian, entropyNeeded);
    util::RandomSource& random = util::RandomSource::Instance();
    std::size_t filled = random.GetSeed(seed.data, entropyNeeded);
    if (filled < entropyNeeded)
      filled += random.GetBytes(seed.data + filled, entropyNeeded - filled);
    if (filled < entropyNeeded) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for seed.",
                                std::size_t{entropyNeeded});
    }
    RAND_seed(seed.data, static_cast<int>(filled));
  }
  engine = engine_;
  static util::SpinLock exitLock;
  static std::atomic<bool> exitAdded{false};
  Once(exitLock, exitAdded, [] { util::Thread::AddExitFunc(&ThreadExitCallback); });
}

// OpenSSL's tables last as long as the process, and a later set-up must still find them, so
// there is nothing to undo here.
OpenSSLInit::~OpenSSLInit() = default;

}  // namespace crypto
}  // namespace ostrel
