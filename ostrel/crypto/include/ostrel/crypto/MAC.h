#pragma once
// MAC: a message authentication code keyed by a SymmetricKey, with signing and constant-time
// verifying of whole buffers; HMAC and CMAC implement it. An object holds a running context:
// one thread at a time uses it; objects over the same key are independent.

#include <cstddef>

#include "ostrel/util/Buffer.h"
#include "ostrel/util/RefCounted.h"

namespace ostrel {
namespace crypto {

class MAC : public virtual util::RefCounted {
 public:
  using SharedPtr = util::RefCounted::SharedPtr<MAC>;

  // No MAC is longer (OpenSSL's largest digest).
  static constexpr std::size_t MAX_MAC_LENGTH = 64;

  // The length in bytes of the MACs it produces.
  virtual std::size_t GetMACLength() const = 0;
  // Incremental use: Init starts a new MAC with the same key; Update adds bytes (a null
  // buffer or a length of 0 throws Exception 87); Final writes the MAC to a non-null output
  // and returns its length. OpenSSL failures throw the OpenSSL error.
  virtual void Init() = 0;
  virtual void Update(const void* buffer, std::size_t length) = 0;
  virtual std::size_t Final(void* output) = 0;

  // The MAC of the buffer, written to output (room for GetMACLength bytes); returns its
  // length. A null buffer or output, or a length of 0, throws Exception 87.
  std::size_t SignBuffer(const void* buffer, std::size_t length, void* output);
  // The MAC in a little-endian buffer whose write offset marks its end.
  util::Buffer SignBuffer(const void* buffer, std::size_t length);
  // True when signature is the buffer's MAC; the comparison takes the same time wherever the
  // bytes differ. A null buffer or signature, or a length of 0, throws Exception 87.
  bool VerifyBufferSignature(const void* buffer, std::size_t length, const void* signature,
                             std::size_t signatureLength);
};

}  // namespace crypto
}  // namespace ostrel
