#pragma once
// AES-128-GCM decryption of depots and encrypted update descriptions, chunk by chunk: init with
// the hexadecimal key (16 bytes), IV (1 byte or more) and tag, update with each encrypted chunk,
// then finish, which checks the tag. Bytes from update are not authentic until finish succeeds.
// Failures throw evp_exception (bad hexadecimal text: std::runtime_error). One thread at a time.

#include <memory>
#include <string>

#include "vexo/pipeline/codec_exceptions.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vexo::pipeline {

class aes_gcm_decryptor {
 public:
  aes_gcm_decryptor();
  ~aes_gcm_decryptor();
  aes_gcm_decryptor(const aes_gcm_decryptor&) = delete;
  aes_gcm_decryptor& operator=(const aes_gcm_decryptor&) = delete;

  // A new cipher context replaces any earlier one. A key that is not 16 bytes throws
  // "Invalid key length.".
  void init(const std::string& key, const std::string& iv, const std::string& tag);
  std::string update(const std::string& encrypted);
  // Checks the tag; "Failed to set mac during decryption!" for a tag OpenSSL refuses (more than
  // 16 bytes), "Failed to verify decrypted data!" when the data or the tag is not authentic.
  std::string finish();

 private:
  struct context_free {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  // Throws "Failed to update decryption!" or the like before init.
  EVP_CIPHER_CTX* _context() const;

  std::unique_ptr<EVP_CIPHER_CTX, context_free> context_;
  std::string key_;
  std::string iv_;
  std::string tag_;
};

}  // namespace vexo::pipeline
