/*
 * Decrypts AES-128-GCM data piece by piece through OpenSSL, with key, IV and tag given as
 * hexadecimal text. A successful init comes first, then update for each piece in stream order,
 * then finish, which checks the tag over everything fed in. Text returned by update is unverified
 * until finish returns without throwing. The cipher context carries the state between calls, so
 * one object handles one stream at a time.
 */
#include "vexo/pipeline/aes_gcm_decryptor.h"

#include <openssl/evp.h>

#include <climits>

#include "vexo/pipeline/hex_decode.h"

namespace vexo::pipeline {

void aes_gcm_decryptor::context_free::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

aes_gcm_decryptor::aes_gcm_decryptor() = default;

aes_gcm_decryptor::~aes_gcm_decryptor() = default;

void aes_gcm_decryptor::init(const std::string& key, const std::string& iv, const std::string& tag) {
  key_ = hex_decode(key);
  iv_ = hex_decode(iv);
  tag_ = hex_decode(tag);
  // From here on a failing init leaves no context, so update and finish throw instead of
  // continuing with the previous stream.
  context_.reset();
  // The AES-128 context reads 16 key bytes whatever it is given.
  if (key_.size() != 16) throw evp_exception("Invalid key length.");
  std::unique_ptr<EVP_CIPHER_CTX, context_free> context(EVP_CIPHER_CTX_new());
  if (!context) throw evp_exception("Failed to allocate cipher context!");
  // Selects only the cipher: the IV length must be set before the IV is read, as GCM otherwise
  // takes 12 bytes.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
    throw evp_exception("Failed to initialize AES_GCM module.");
  if (iv_.empty() || iv_.size() > INT_MAX ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_.size()), nullptr) != 1)
    throw evp_exception("Failed to set IV length.");
  if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         reinterpret_cast<const unsigned char*>(iv_.data())) != 1)
    throw evp_exception("Failed to set KEY and IV.");
  context_ = std::move(context);
}

EVP_CIPHER_CTX* aes_gcm_decryptor::_context() const {
  if (!context_) throw evp_exception("Failed to initialize AES_GCM module.");
  return context_.get();
}

std::string aes_gcm_decryptor::update(const std::string& encrypted) {
  EVP_CIPHER_CTX* context = _context();
  // OpenSSL takes the length as an int; the margin of 16 keeps the enlarged buffer size within int
  // too.
  if (encrypted.size() > static_cast<std::size_t>(INT_MAX) - 16) throw evp_exception("Failed to update decryption!");
  // GCM's block size is 1, so 1000 encrypted bytes get a 1001-byte buffer and produced cuts it
  // back to 1000.
  std::string plain(encrypted.size() + static_cast<std::size_t>(EVP_CIPHER_CTX_block_size(context)), '\0');
  int produced = 0;
  if (EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(&plain[0]), &produced,
                        reinterpret_cast<const unsigned char*>(encrypted.data()), static_cast<int>(encrypted.size())) != 1)
    throw evp_exception("Failed to update decryption!");
  plain.resize(static_cast<std::size_t>(produced));
  return plain;
}

std::string aes_gcm_decryptor::finish() {
  EVP_CIPHER_CTX* context = _context();
  if (tag_.size() > 16 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_.size()), &tag_[0]) != 1)
    throw evp_exception("Failed to set mac during decryption!");
  std::string plain(static_cast<std::size_t>(EVP_CIPHER_CTX_block_size(context)), '\0');
  int produced = 0;
  // The tag comparison happens here; GCM holds back no data, so success yields an empty string.
  if (EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(&plain[0]), &produced) <= 0)
    throw evp_exception("Failed to verify decrypted data!");
  plain.resize(static_cast<std::size_t>(produced));
  return plain;
}

}  // namespace vexo::pipeline
