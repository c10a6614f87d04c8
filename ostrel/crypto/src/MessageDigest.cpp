/*
 * Hashes buffers, files or data fed piecewise, with one OpenSSL context per object. The
 * constructor binds the digest to that context, and Init restarts it with the same digest.
 * HashBuffer and HashFile use the same context, so they discard a hash in progress, and threads
 * must not share an object without locking. After Final, Init is needed before more data.
 */
#include "ostrel/crypto/MessageDigest.h"

#include <openssl/evp.h>

#include "ostrel/crypto/CipherSuite.h"
#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/File.h"

namespace ostrel {
namespace crypto {
namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 4096;

}  // namespace

MessageDigest::MessageDigest(const EVP_MD* md_) : md(md_), ctx(EVP_MD_CTX_new()) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(md != nullptr);
  if (!ctx) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestInit_ex(ctx.get(), md, OpenSSLInit::engine));
}

// The digest is looked up by name and an unknown name throws, so the constructor's null check is
// not reached from here.
MessageDigest::SharedPtr MessageDigest::GetByName(const std::string& name) {
  const EVP_MD* md = CipherSuite::GetOpenSSLMessageDigest(name);
  if (md == nullptr) OSTREL_UTIL_THROW_MESSAGE("Unknown MessageDigest name: %s", name.c_str());
  return SharedPtr(new MessageDigest(md));
}

std::string MessageDigest::GetName() const { return CipherSuite::GetOpenSSLMessageDigestName(md); }

// A null type keeps the digest chosen in the constructor, which must therefore have succeeded
// first.
void MessageDigest::Init() {
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestInit_ex(ctx.get(), nullptr, nullptr));
}

void MessageDigest::Update(const void* buffer, std::size_t length) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && length != 0);
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestUpdate(ctx.get(), buffer, length));
}

// The caller provides room for the full digest, GetMDLength(md) bytes, as no capacity is passed.
// The _ex form keeps the digest set in the context, which Init relies on.
std::size_t MessageDigest::Final(void* output) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(output != nullptr);
  unsigned int length = 0;
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_DigestFinal_ex(ctx.get(), static_cast<unsigned char*>(output), &length));
  return length;
}

util::Buffer MessageDigest::HashBuffer(const void* buffer, std::size_t length) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(buffer != nullptr && length != 0);
  Init();
  Update(buffer, length);
  return _FinalBuffer();
}

// Reads in blocks, so memory use does not grow with the file. An empty file skips the loop and
// yields the digest of no data, whereas HashBuffer rejects a length of 0.
util::Buffer MessageDigest::HashFile(const std::string& path) {
  util::ReadOnlyFile file(util::LittleEndian, path);
  Init();
  util::ui8 block[FILE_BLOCK_SIZE];
  // A count of 0 ends the loop. The last block may be short, so count bytes are hashed, not the
  // whole block.
  for (std::size_t count; (count = file.Read(block, sizeof block)) != 0;) {
    OSTREL_CRYPTO_CHECK_OPENSSL(EVP_DigestUpdate(ctx.get(), block, count));
  }
  return _FinalBuffer();
}

// Finishes the running hash into a buffer of exactly the digest's size, then moves the write
// offset past the bytes written.
util::Buffer MessageDigest::_FinalBuffer() {
  util::Buffer digest(util::LittleEndian, GetMDLength(md));
  digest.AdvanceWriteOffset(Final(digest.data));
  return digest;
}

}  // namespace crypto
}  // namespace ostrel
