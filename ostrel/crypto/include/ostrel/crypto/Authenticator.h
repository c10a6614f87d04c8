#pragma once
// Authenticator: signs, or checks signatures of, whole buffers and files with one key and one
// message digest. A private key makes a signing authenticator, a public key a verifying one;
// the signer or verifier kind follows from the key's type. Each call is one complete operation.
// One thread at a time uses an object.

#include <cstddef>
#include <string>

#include "ostrel/crypto/AsymmetricKey.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/Signer.h"
#include "ostrel/crypto/Verifier.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/RefCounted.h"

namespace ostrel {
namespace crypto {

class Authenticator : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<Authenticator>;

  // A null key or digest throws Exception 87; a key type without a signer (verifier) throws -1
  // "Unable to get a Signer for key: %s and digest: %s." ("... a Verifier ...") with the key
  // type and the digest's name; the kind's own checks apply.
  Authenticator(const AsymmetricKey::SharedPtr& key, const MessageDigest::SharedPtr& messageDigest);

  // The signature (a little-endian buffer holding exactly it) of the bytes, or of a file's
  // whole content read in 4096-byte pieces. A null buffer or a length of 0 throws Exception 87
  // (checked first); a verifying authenticator throws -1 "Authenticator is setup for verify
  // operation."; file errors pass through.
  util::Buffer SignBuffer(const void* buffer, std::size_t bufferLength);
  util::Buffer SignFile(const std::string& path);
  // Whether the signature is valid for the bytes or the file's content. Null or empty
  // arguments throw Exception 87 (checked first); a signing authenticator throws -1
  // "Authenticator is setup for sign operation."; a wrong signature is false.
  bool VerifyBufferSignature(const void* buffer, std::size_t bufferLength, const void* signature,
                             std::size_t signatureLength);
  bool VerifyFileSignature(const std::string& path, const void* signature,
                           std::size_t signatureLength);

 private:
  Signer& _Signer();
  Verifier& _Verifier();
  // Feeds a file's content to update in 4096-byte pieces.
  template <typename Kind>
  static void _FeedFile(Kind& kind, const std::string& path);

  Signer::SharedPtr signer;
  Verifier::SharedPtr verifier;
};

}  // namespace crypto
}  // namespace ostrel
