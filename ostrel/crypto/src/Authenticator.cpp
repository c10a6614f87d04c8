/*
 * Signs or verifies a buffer or a file with one asymmetric key and one message digest. The
 * constructor looks at the key and sets up either a signer or a verifier, and that choice decides
 * which operations work afterwards. Each operation runs Init, the Updates and Final on that one
 * shared object, so two operations must not overlap on one instance.
 */
#include "ostrel/crypto/Authenticator.h"

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/File.h"

namespace ostrel {
namespace crypto {

Authenticator::Authenticator(const AsymmetricKey::SharedPtr& key,
                             const MessageDigest::SharedPtr& messageDigest) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && messageDigest);
  // A private key leaves verifier null and a public key leaves signer null; _Signer and _Verifier
  // rely on this to refuse the wrong operation.
  if (key->IsPrivate()) {
    signer = Signer::Get(key, messageDigest);
    if (!signer) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get a Signer for key: %s and digest: %s.",
                                key->GetKeyType(), messageDigest->GetName().c_str());
    }
  } else {
    verifier = Verifier::Get(key, messageDigest);
    if (!verifier) {
      OSTREL_UTIL_THROW_MESSAGE("Unable to get a Verifier for key: %s and digest: %s.",
                                key->GetKeyType(), messageDigest->GetName().c_str());
    }
  }
}

util::Buffer Authenticator::SignBuffer(const void* buffer, std::size_t bufferLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && bufferLength != 0);
  Signer& kind = _Signer();
  kind.Init();
  kind.Update(buffer, bufferLength);
  return kind.Final();
}

util::Buffer Authenticator::SignFile(const std::string& path) {
  Signer& kind = _Signer();
  kind.Init();
  _FeedFile(kind, path);
  return kind.Final();
}

bool Authenticator::VerifyBufferSignature(const void* buffer, std::size_t bufferLength,
                                          const void* signature, std::size_t signatureLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && bufferLength != 0 && signature != nullptr &&
                               signatureLength != 0);
  Verifier& kind = _Verifier();
  kind.Init();
  kind.Update(buffer, bufferLength);
  return kind.Final(signature, signatureLength);
}

bool Authenticator::VerifyFileSignature(const std::string& path, const void* signature,
                                        std::size_t signatureLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(signature != nullptr && signatureLength != 0);
  Verifier& kind = _Verifier();
  kind.Init();
  _FeedFile(kind, path);
  return kind.Final(signature, signatureLength);
}

Signer& Authenticator::_Signer() {
  if (!signer) OSTREL_UTIL_THROW_MESSAGE("Authenticator is setup for verify operation.");
  return *signer;
}

Verifier& Authenticator::_Verifier() {
  if (!verifier) OSTREL_UTIL_THROW_MESSAGE("Authenticator is setup for sign operation.");
  return *verifier;
}

// Kind is Signer or Verifier; both offer the same Update, so one loop serves both operations.
template <typename Kind>
void Authenticator::_FeedFile(Kind& kind, const std::string& path) {
  util::ReadOnlyFile file(util::LittleEndian, path);
  unsigned char chunk[4096];
  // A read of 0 ends the loop, so an empty file reaches Final without an Update, while the buffer
  // methods refuse a length of 0. With full reads, a 10000-byte file gives chunks of 4096, 4096
  // and 1808.
  for (std::size_t read = file.Read(chunk, sizeof chunk); read != 0;
       read = file.Read(chunk, sizeof chunk)) {
    kind.Update(chunk, read);
  }
}

}  // namespace crypto
}  // namespace ostrel
