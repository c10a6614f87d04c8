/*
 * Checks an RSA signature over a depot file. A key must first be accepted by set_public_key;
 * verify_depot then hashes the file with calc_digest and feeds the 32 raw digest bytes to
 * OpenSSL's verification, which hashes them with SHA-256 again. A signature must thus be made over
 * the file's digest as the message, not over the file's content. Failures are logged and come back
 * as false or an empty digest.
 */
#include "vexo/pipeline/depot_verifier_rsa.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "log.h"
#include "vexo/util/binary_input_stream.h"
#include "vexo/util/binary_stream_exception.h"

namespace vexo::util {

namespace {

struct bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct md_context_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Used for the log only. The byte is unsigned so that values from 128 up do not give a negative
// index: 0xa7 gives 10 and 7, hence "a7".
std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace

void depot_verifier_rsa::key_free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

depot_verifier_rsa::depot_verifier_rsa() = default;
depot_verifier_rsa::~depot_verifier_rsa() = default;

// Reads a PEM public key and replaces key_ only once it has parsed and proved to be RSA; after a
// failure an earlier key stays in use.
bool depot_verifier_rsa::set_public_key(const std::string& pem) {
  // The BIO reads pem's memory in place without copying it, so pem must outlive the buffer, as it
  // does here.
  std::unique_ptr<BIO, bio_free> buffer(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* read = buffer ? PEM_read_bio_PUBKEY(buffer.get(), nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<EVP_PKEY, key_free> key(read);
  if (!key) {
    VEXO_PIPELINE_LOG_ERROR("Failed to set the public key.\n");
    return false;
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    VEXO_PIPELINE_LOG_ERROR("Failed to process RSA key.\n");
    return false;
  }
  key_ = std::move(key);
  return true;
}

// Returns the raw digest, not hex. An empty file still has a 32-byte digest, so an empty result
// means failure and nothing else.
std::string depot_verifier_rsa::calc_digest(const boost::filesystem::path& file) {
  try {
    binary_input_stream input(file);
    input.open();
    std::unique_ptr<EVP_MD_CTX, md_context_free> context(EVP_MD_CTX_new());
    const int init = context ? EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) : 0;
    VEXO_PIPELINE_LOG_DEVELOPMENT("Calc Digest: Init with code: %i", init);
    if (init != 1) throw std::runtime_error("SHA-256 is not available");
    // Reads chunk by chunk, so the size of the depot does not decide how much memory is used.
    for (std::string chunk; input.read_chunk(chunk);) EVP_DigestUpdate(context.get(), chunk.data(), chunk.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const int final = EVP_DigestFinal_ex(context.get(), digest, &length);
    VEXO_PIPELINE_LOG_DEVELOPMENT("Calc Digest: Final_ex with code: %i", final);
    if (final != 1) throw std::runtime_error("the digest could not be finished");
    return std::string(reinterpret_cast<const char*>(digest), length);
  } catch (const binary_stream_exception& error) {
    VEXO_PIPELINE_LOG_ERROR("Error reading file %s: %s", file.c_str(), error.what());
  } catch (const std::exception& error) {
    VEXO_PIPELINE_LOG_ERROR("Error computing digest for file %s: %s", file.c_str(), error.what());
  }
  return std::string();
}

bool depot_verifier_rsa::verify_depot(const boost::filesystem::path& file, const std::string& signature) {
  if (!key_ || signature.empty()) return false;
  VEXO_PIPELINE_LOG_INFO("capsule: %s\n", file.c_str());
  std::unique_ptr<EVP_MD_CTX, md_context_free> context(EVP_MD_CTX_new());
  // No padding is chosen, so OpenSSL's default for RSA keys, PKCS #1 v1.5, applies.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    VEXO_PIPELINE_LOG_ERROR("Failed to initialize DigestVerify()\n");
    return false;
  }
  const std::string digest = calc_digest(file);
  VEXO_PIPELINE_LOG_INFO("digest of depot:\n%s\n", to_hex(digest).c_str());
  // A file that could not be read has no digest to vouch for.
  if (digest.empty() || EVP_DigestVerifyUpdate(context.get(), digest.data(), digest.size()) != 1) {
    VEXO_PIPELINE_LOG_ERROR("Failed to update DigestVerify()\n");
    return false;
  }
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors. The comparison with 1 matters: a plain truth test would accept the negative ones.
  if (EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size()) == 1) {
    VEXO_PIPELINE_LOG_INFO("Signature successfully verified.\n");
    return true;
  }
  VEXO_PIPELINE_LOG_ERROR("Failed to verify message!\n");
  return false;
}

}  // namespace vexo::util
