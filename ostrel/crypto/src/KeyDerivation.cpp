// The key derivations of SymmetricKey.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "LaterIterations.h"
#include "MACContext.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/PBKDF2.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ostrel/util/HRTimer.h"
#include "ostrel/util/RandomSource.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace crypto {
namespace {

using Bytes = util::SecureVector<util::ui8>;

// FromRandom draws at least this many bytes, whatever it is asked for.
constexpr std::size_t MIN_RANDOM_LENGTH = 256;
// A PBKDF1 time budget is looked at only after a multiple of this many iterations.
constexpr std::size_t PBKDF1_BUDGET_STEP = 128;
// FromPBKDF1 takes a salt of exactly this length or none.
constexpr std::size_t PBKDF1_SALT_LENGTH = 8;

// A null pointer and a zero length both count as not given.
bool Given(const void* data, std::size_t length) { return data != nullptr && length != 0; }

// bytes has to hold at least length bytes and may hold more: FromPBKDF1 passes a buffer of
// EVP_MAX_MD_SIZE and uses only its start.
SymmetricKey::SharedPtr NewKey(const Bytes& bytes, std::size_t length, const ID& id,
                               const std::string& name, const std::string& description) {
  return SymmetricKey::SharedPtr(new SymmetricKey(bytes.data(), length, id, name, description));
}

// HMAC (md, key = salt, data = secret): the pseudo-random key, as long as the digest.
Bytes Extract(const void* secret, std::size_t secretLength, const void* salt,
              std::size_t saltLength, const EVP_MD* md) {
  // Room for the largest digest, cut to the real length below, since callers take size() as the
  // length of the pseudo-random key. The cast of the salt length relies on their INT_MAX check.
  Bytes prk(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (::HMAC(md, salt, static_cast<int>(saltLength), static_cast<const unsigned char*>(secret),
             secretLength, prk.data(), &length) == nullptr) {
    OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  }
  prk.resize(length);
  return prk;
}

// T(1) || T(2) || ... cut to length bytes, T(i) = HMAC (prk, T(i-1) || info || i).
Bytes Expand(const void* prk, std::size_t prkLength, const void* info, std::size_t infoLength,
             std::size_t length, const EVP_MD* md) {
  MACContext hmac = MACContext::HMAC(prk, prkLength, md);
  Bytes output(length);
  Bytes block(EVP_MAX_MD_SIZE);
  std::size_t blockLength = 0;
  // Each round adds one digest at most. With SHA-256 and length 80, rounds 1, 2 and 3 take 32, 32
  // and 16 bytes, and done reaches 80.
  for (std::size_t done = 0, i = 1; done < length; ++i) {
    // T(0) is empty, so the first round has nothing to feed back and uses the context as it was
    // made; later rounds have to restart it after Final.
    if (i > 1) {
      hmac.Init();
      hmac.Update(block.data(), blockLength);
    }
    hmac.Update(info, infoLength);
    // HKDF's counter is one byte and starts at 1, which limits an output to 255 digests, or 255 *
    // 32 = 8160 bytes with SHA-256.
    const util::ui8 counter = static_cast<util::ui8>(i);
    hmac.Update(&counter, 1);
    blockLength = hmac.Final(block.data());
    const std::size_t take = std::min(blockLength, length - done);
    std::copy_n(block.begin(), take, output.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  return output;
}

}  // namespace

// HKDF in its three modes, each checking the further inputs it uses. The secret, a nonzero
// keyLength and md are demanded in all of them, even where the key length has no effect.
SymmetricKey::SharedPtr SymmetricKey::FromHKDF(
    const void* secret, std::size_t secretLength, const void* salt, std::size_t saltLength,
    const void* info, std::size_t infoLength, std::size_t keyLength, HKDFMode mode,
    const EVP_MD* md, const ID& id, const std::string& name, const std::string& description) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(Given(secret, secretLength) && keyLength != 0 && md != nullptr);
  switch (mode) {
    case HKDFMode::ExtractAndExpand: {
      OSTREL_CRYPTO_CHECK_ARGUMENT(Given(salt, saltLength) && Given(info, infoLength) &&
                                   saltLength <= INT_MAX && keyLength <= MAX_KEY_LENGTH);
      const Bytes prk = Extract(secret, secretLength, salt, saltLength, md);
      return NewKey(Expand(prk.data(), prk.size(), info, infoLength, keyLength, md), keyLength, id,
                    name, description);
    }
    case HKDFMode::ExtractOnly: {
      // keyLength and info play no part in the result: the key is the whole pseudo-random key, 32
      // bytes with SHA-256.
      OSTREL_CRYPTO_CHECK_ARGUMENT(Given(salt, saltLength) && saltLength <= INT_MAX);
      const Bytes prk = Extract(secret, secretLength, salt, saltLength, md);
      return NewKey(prk, prk.size(), id, name, description);
    }
    case HKDFMode::ExpandOnly:
      // The secret is taken as the pseudo-random key itself, and salt is ignored.
      OSTREL_CRYPTO_CHECK_ARGUMENT(Given(info, infoLength) && keyLength <= MAX_KEY_LENGTH);
      return NewKey(Expand(secret, secretLength, info, infoLength, keyLength, md), keyLength, id,
                    name, description);
  }
  // Reached only by a mode value outside the three cases, as each case returns.
  OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

SymmetricKey::SharedPtr SymmetricKey::FromPBKDF1(const void* password, std::size_t passwordLength,
                                                 const void* salt, std::size_t saltLength,
                                                 std::size_t keyLength, const EVP_MD* md,
                                                 std::size_t count, double timeBudget, const ID& id,
                                                 const std::string& name,
                                                 const std::string& description) {
  // The key is cut from one digest, so it cannot be longer than that: at most 32 bytes with
  // SHA-256. A null salt is allowed, and saltLength is then ignored.
  OSTREL_CRYPTO_CHECK_ARGUMENT(
      Given(password, passwordLength) && keyLength != 0 && md != nullptr && count != 0 &&
      (salt == nullptr || saltLength == PBKDF1_SALT_LENGTH) && keyLength <= GetMDLength(md));
  MessageDigest digest(md);
  Bytes t(EVP_MAX_MD_SIZE);
  digest.Update(password, passwordLength);
  if (salt != nullptr) digest.Update(salt, saltLength);
  const std::size_t length = digest.Final(t.data());
  const util::ui64 start = util::HRTimer::Click();
  const double frequency = static_cast<double>(util::HRTimer::GetFrequency());
  double elapsed = 0;
  // The first digest above counts as iteration 1, so count 1 without a budget skips the loop. With
  // a budget, count is a minimum and the loop goes on to a multiple of 128 at which the time is
  // used up: count 1000 gives at least 1024. The total then depends on timing, so a repeated call
  // can give another key.
  for (std::size_t iteration = 1;
       iteration < count ||
       (timeBudget > 0 && (iteration % PBKDF1_BUDGET_STEP != 0 || elapsed < timeBudget));
       ++iteration) {
    // Only the last digest is fed back; password and salt go into the first iteration alone.
    digest.Init();
    digest.Update(t.data(), length);
    digest.Final(t.data());
    elapsed = static_cast<double>(util::HRTimer::Click() - start) / frequency;
  }
  return NewKey(t, keyLength, id, name, description);
}

SymmetricKey::SharedPtr SymmetricKey::FromPBKDF2(const void* password, std::size_t passwordLength,
                                                 const void* salt, std::size_t saltLength,
                                                 std::size_t keyLength, PBKDF2Hash hash,
                                                 std::size_t iterations, const ID& id,
                                                 const std::string& name,
                                                 const std::string& description) {
  // A null salt is the same as an empty one, whatever length came with it.
  if (salt == nullptr) saltLength = 0;
  // The derive functions take 32-bit lengths and counts, so larger values are refused here rather
  // than cut by the casts below.
  OSTREL_CRYPTO_CHECK_ARGUMENT(Given(password, passwordLength) && keyLength != 0 &&
                               iterations != 0 && keyLength <= MAX_KEY_LENGTH &&
                               passwordLength <= UINT32_MAX && saltLength <= UINT32_MAX &&
                               iterations <= UINT32_MAX);
  void (*derive)(const void*, util::ui32, const void*, util::ui32, util::ui32, void*, util::ui32) =
      nullptr;
  switch (hash) {
    case PBKDF2Hash::SHA1:
      derive = PBKDF2_HMAC_SHA1;
      break;
    case PBKDF2Hash::SHA256:
      derive = PBKDF2_HMAC_SHA256;
      break;
    case PBKDF2Hash::SHA512:
      derive = PBKDF2_HMAC_SHA512;
      break;
  }
  // Still null when hash is none of the three listed values.
  OSTREL_CRYPTO_CHECK_ARGUMENT(derive != nullptr);
  Bytes key(keyLength);
  derive(password, static_cast<util::ui32>(passwordLength), salt,
         static_cast<util::ui32>(saltLength), static_cast<util::ui32>(iterations), key.data(),
         static_cast<util::ui32>(keyLength));
  return NewKey(key, keyLength, id, name, description);
}

SymmetricKey::SharedPtr SymmetricKey::FromOpenSSLPBKDF2(
    const void* password, std::size_t passwordLength, const void* salt, std::size_t saltLength,
    std::size_t keyLength, const EVP_MD* md, std::size_t count, const ID& id,
    const std::string& name, const std::string& description) {
  if (salt == nullptr) saltLength = 0;
  // PKCS5_PBKDF2_HMAC takes int, hence INT_MAX here where FromPBKDF2 allows UINT32_MAX.
  OSTREL_CRYPTO_CHECK_ARGUMENT(Given(password, passwordLength) && keyLength != 0 && md != nullptr &&
                               count != 0 && keyLength <= MAX_KEY_LENGTH &&
                               passwordLength <= INT_MAX && saltLength <= INT_MAX &&
                               count <= INT_MAX);
  Bytes key(keyLength);
  OSTREL_CRYPTO_CHECK_OPENSSL(
      PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(passwordLength),
                        static_cast<const unsigned char*>(salt), static_cast<int>(saltLength),
                        static_cast<int>(count), md, static_cast<int>(keyLength), key.data()));
  return NewKey(key, keyLength, id, name, description);
}

SymmetricKey::SharedPtr SymmetricKey::FromSecretAndSalt(
    const void* secret, std::size_t secretLength, const void* salt, std::size_t saltLength,
    std::size_t keyLength, const EVP_MD* md, std::size_t count, const ID& id,
    const std::string& name, const std::string& description) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(Given(secret, secretLength) && keyLength != 0 && md != nullptr &&
                               count != 0 && keyLength <= MAX_KEY_LENGTH);
  MessageDigest digest(md);
  Bytes key(keyLength);
  Bytes block(EVP_MAX_MD_SIZE);
  std::size_t blockLength = 0;
  // Each block is a digest of the block before it, the secret and the salt, hashed again for the
  // later iterations. With SHA-256 and keyLength 48, two blocks are made, giving 32 and then 16
  // bytes.
  for (std::size_t done = 0; done < keyLength;) {
    digest.Init();
    if (done != 0) digest.Update(block.data(), blockLength);
    digest.Update(secret, secretLength);
    if (Given(salt, saltLength)) digest.Update(salt, saltLength);
    blockLength = digest.Final(block.data());
    // Works on block alone, without secret or salt; blockLength stays right because the digest is
    // the same one.
    ForEachLaterIteration(count, [&] {
      digest.Init();
      digest.Update(block.data(), blockLength);
      digest.Final(block.data());
    });
    const std::size_t take = std::min(blockLength, keyLength - done);
    std::copy_n(block.begin(), take, key.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  return NewKey(key, keyLength, id, name, description);
}

SymmetricKey::SharedPtr SymmetricKey::FromRandom(std::size_t randomLength, const void* salt,
                                                 std::size_t saltLength, std::size_t keyLength,
                                                 const EVP_MD* md, std::size_t count, const ID& id,
                                                 const std::string& name,
                                                 const std::string& description) {
  // A request for 16 bytes makes room for 256, one for 1000 makes room for 1000.
  Bytes secret(std::max(randomLength, MIN_RANDOM_LENGTH));
  util::RandomSource::Instance().GetBytes(secret.data(), secret.size());
  // The other arguments are checked in there. The secret is not handed back, so the caller cannot
  // derive the same key again and has to keep the key itself.
  return FromSecretAndSalt(secret.data(), secret.size(), salt, saltLength, keyLength, md, count, id,
                           name, description);
}

}  // namespace crypto
}  // namespace ostrel
