#pragma once
// MessageDigest: an incremental hash over an OpenSSL digest, shared by reference count.
// Digests are chosen by their cipher-suite names ("SHA2-512", "SHA2-384", "SHA2-256") or
// given as OpenSSL objects. One thread at a time uses an object (its context holds the running
// digest); separate objects are independent.

#include <openssl/types.h>

#include <cstddef>
#include <string>

#include "ostrel/crypto/OpenSSLDeleters.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/RefCounted.h"

namespace ostrel {
namespace crypto {

class MessageDigest : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<MessageDigest>;

  // Starts a digest over md (the first Init). A null md throws Exception 87; an OpenSSL
  // failure throws the OpenSSL error.
  explicit MessageDigest(const EVP_MD* md);

  // A new digest of a cipher-suite digest name (exact comparison); -1 "Unknown MessageDigest
  // name: %s" for another.
  static SharedPtr GetByName(const std::string& name);

  // The cipher-suite name of the digest; empty for a digest outside the table.
  std::string GetName() const;
  const EVP_MD* GetMD() const { return md; }

  // Incremental use: Init, any number of Update, Final. Init starts over; Update with a null
  // buffer or a length of 0 throws Exception 87; Final writes GetMDLength (md) bytes to a
  // non-null output and returns that count. OpenSSL failures throw the OpenSSL error.
  void Init();
  void Update(const void* buffer, std::size_t length);
  std::size_t Final(void* output);

  // The digest of the bytes (a null buffer or a length of 0 throws Exception 87), or of a
  // file's contents (an empty file gives the digest of nothing; a file that cannot be read
  // throws the file's error), in a little-endian buffer whose write offset marks its end.
  util::Buffer HashBuffer(const void* buffer, std::size_t length);
  util::Buffer HashFile(const std::string& path);

 private:
  // A buffer of the digest's length holding Final's output.
  util::Buffer _FinalBuffer();

  const EVP_MD* const md;
  const EVP_MD_CTXPtr ctx;
};

}  // namespace crypto
}  // namespace ostrel
