/*
 * Wraps an OpenSSL cipher context that keeps one key and one direction over many messages. The
 * constructor loads cipher and key; each message then goes through _Start with its IV, optional
 * associated data, Update and Final, in that order. OpenSSL failures surface as exceptions, and
 * stats is fed the bytes written out, not those read.
 */
#include "ostrel/crypto/CipherContext.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLException.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/OpenSSLUtils.h"

namespace ostrel {
namespace crypto {
namespace {

// OpenSSL takes lengths as int: longer input goes in pieces of this size (a multiple of
// every block size).
constexpr std::size_t MAX_PIECE = std::size_t(1) << 30;

}  // namespace

CipherContext::CipherContext(const SymmetricKey::SharedPtr& key, const EVP_CIPHER* cipher,
                             bool encrypt)
    : context(EVP_CIPHER_CTX_new()) {
  // EVP_CipherInit_ex takes no key length and reads as many bytes as the cipher wants, so a
  // shorter key would be read past its end.
  OSTREL_CRYPTO_CHECK_ARGUMENT(key && cipher != nullptr &&
                               GetCipherKeyLength(cipher) == key->GetKeyLength());
  if (!context) OSTREL_CRYPTO_THROW_OPENSSL_EXCEPTION();
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_CipherInit_ex(context.get(), cipher, OpenSSLInit::engine,
                                                key->GetKey(), nullptr, encrypt ? 1 : 0));
  if (GetCipherMode(cipher) == EVP_CIPH_GCM_MODE) {
    OSTREL_CRYPTO_CHECK_OPENSSL(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                                                    EVP_CIPHER_CTX_get_iv_length(context.get()),
                                                    nullptr));
  }
}

CipherContext::~CipherContext() = default;

std::size_t CipherContext::_GetIVLength() const {
  return static_cast<std::size_t>(EVP_CIPHER_CTX_get_iv_length(context.get()));
}

void CipherContext::_Start(const void* iv) {
  // Null cipher and key and a direction of -1 keep what the constructor set; only the IV changes,
  // which starts a new message without a new key setup.
  OSTREL_CRYPTO_CHECK_OPENSSL(EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr,
                                                static_cast<const unsigned char*>(iv), -1));
}

bool CipherContext::SetAssociatedData(const void* associatedData,
                                      std::size_t associatedDataLength) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(associatedData != nullptr && associatedDataLength != 0);
  const unsigned char* input = static_cast<const unsigned char*>(associatedData);
  for (std::size_t done = 0; done < associatedDataLength;) {
    const int piece = static_cast<int>(std::min(associatedDataLength - done, MAX_PIECE));
    int ignored = 0;
    // A null output pointer tells OpenSSL that the input is associated data, which is
    // authenticated but produces no output.
    OSTREL_CRYPTO_CHECK_OPENSSL(
        EVP_CipherUpdate(context.get(), nullptr, &ignored, input + done, piece));
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

std::size_t CipherContext::Update(const void* input, std::size_t inputLength, void* output) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(input != nullptr && inputLength != 0 && output != nullptr);
  const unsigned char* in = static_cast<const unsigned char*>(input);
  unsigned char* out = static_cast<unsigned char*>(output);
  std::size_t written = 0;
  for (std::size_t done = 0; done < inputLength;) {
    const int piece = static_cast<int>(std::min(inputLength - done, MAX_PIECE));
    int count = 0;
    OSTREL_CRYPTO_CHECK_OPENSSL(
        EVP_CipherUpdate(context.get(), out + written, &count, in + done, piece));
    done += static_cast<std::size_t>(piece);
    // Output moves by count, not by piece, as a block mode holds bytes back: encrypting 20 bytes
    // with padded AES-CBC gives 16 here and 16 from Final.
    written += static_cast<std::size_t>(count);
  }
  stats.Update(written);
  return written;
}

// Needs room for one more block behind the Update output. In GCM mode it writes nothing and, when
// decrypting, fails if the tag does not match.
std::size_t CipherContext::Final(void* output) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(output != nullptr);
  int count = 0;
  OSTREL_CRYPTO_CHECK_OPENSSL(
      EVP_CipherFinal_ex(context.get(), static_cast<unsigned char*>(output), &count));
  stats.Update(static_cast<std::size_t>(count));
  return static_cast<std::size_t>(count);
}

bool CipherContext::_IsAEAD() const {
  return IsCipherAEAD(EVP_CIPHER_CTX_get0_cipher(context.get()));
}

}  // namespace crypto
}  // namespace ostrel
