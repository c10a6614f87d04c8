// The crypto library beside OpenSSL doing the same work: the library's own PBKDF2 beside
// PKCS5_PBKDF2_HMAC (10000 iterations, 32-byte keys), and 64 KiB messages through Cipher's
// block format beside the bare EVP calls (AES-256-GCM; AES-128-CBC with HMAC-SHA-256, as the
// cipher's MAC). Prints the ratios ours / OpenSSL of the CPU time at the end.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ostrel/crypto/Cipher.h"
#include "ostrel/crypto/PBKDF2.h"
#include "ostrel/crypto/SymmetricKey.h"
#include "ratio_reporter.h"

namespace {

using namespace ostrel;

// Each workload is a function that takes the algorithm as a function pointer, so one body serves
// several hashes or ciphers. The capture name after the slash tells the variants apart, and main
// joins the same names to find the two results it divides. Inputs come from fixed strings and a
// fixed byte pattern, so both sides work on the same data in every run. For the ciphers, a null
// digest function selects the authenticated mode, and a non-null one adds an HMAC.
constexpr util::ui32 ITERATIONS = 10000;
constexpr std::size_t MESSAGE_SIZE = 64 * 1024;
const char PASSWORD[] = "correct horse battery staple";
const char SALT[] = "sodium chloride";

// Fills a buffer with a repeatable pattern, each value cut to its low byte: index 0 gives 7, index
// 1 gives 138, and index 2 gives 269, stored as 13.
std::vector<util::ui8> Bytes(std::size_t count) {
  std::vector<util::ui8> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<util::ui8>(i * 131 + 7);
  return bytes;
}

void OwnPBKDF2(benchmark::State& state, void (*derive)(const void*, util::ui32, const void*,
                                                       util::ui32, util::ui32, void*, util::ui32)) {
  util::ui8 key[32];
  for (auto _ : state) {
    // Subtracting 1 leaves out the terminating zero of the literals, so the password is 28 bytes
    // and the salt 15, as in the OpenSSL call below.
    derive(PASSWORD, sizeof PASSWORD - 1, SALT, sizeof SALT - 1, ITERATIONS, key, sizeof key);
    benchmark::DoNotOptimize(key);
  }
}

void OpenSSLPBKDF2(benchmark::State& state, const EVP_MD* (*md)()) {
  util::ui8 key[32];
  for (auto _ : state) {
    // Here the output length comes before the output buffer, the reverse of the library's order.
    PKCS5_PBKDF2_HMAC(PASSWORD, sizeof PASSWORD - 1, reinterpret_cast<const util::ui8*>(SALT),
                      sizeof SALT - 1, ITERATIONS, md(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK_CAPTURE(OwnPBKDF2, SHA1, crypto::PBKDF2_HMAC_SHA1);
BENCHMARK_CAPTURE(OpenSSLPBKDF2, SHA1, EVP_sha1);
BENCHMARK_CAPTURE(OwnPBKDF2, SHA256, crypto::PBKDF2_HMAC_SHA256);
BENCHMARK_CAPTURE(OpenSSLPBKDF2, SHA256, EVP_sha256);
BENCHMARK_CAPTURE(OwnPBKDF2, SHA512, crypto::PBKDF2_HMAC_SHA512);
BENCHMARK_CAPTURE(OpenSSLPBKDF2, SHA512, EVP_sha512);

// One message encrypted into a block and decrypted again.
void CipherRoundTrip(benchmark::State& state, const EVP_CIPHER* (*cipherOf)(),
                     const EVP_MD* (*mdOf)()) {
  const EVP_CIPHER* evpCipher = cipherOf();
  // The key length follows from the cipher: 32 bytes for AES-256-GCM and 16 for AES-128-CBC.
  const std::vector<util::ui8> key =
      Bytes(static_cast<std::size_t>(EVP_CIPHER_get_key_length(evpCipher)));
  crypto::Cipher cipher(crypto::SymmetricKey::SharedPtr(
                            new crypto::SymmetricKey(key.data(), key.size(), crypto::ID(), "", "")),
                        evpCipher, mdOf != nullptr ? mdOf() : nullptr);
  const std::vector<util::ui8> plaintext = Bytes(MESSAGE_SIZE);
  // The block is larger than the message because it also carries what the format adds, and
  // GetMaxBufferLength gives the bound for that.
  std::vector<util::ui8> block(crypto::Cipher::GetMaxBufferLength(MESSAGE_SIZE));
  std::vector<util::ui8> decrypted(block.size());
  for (auto _ : state) {
    // Encrypt returns the length in use, which can be below the buffer's size; Decrypt must get
    // this length and not block.size().
    const std::size_t length =
        cipher.Encrypt(plaintext.data(), plaintext.size(), nullptr, 0, block.data());
    benchmark::DoNotOptimize(cipher.Decrypt(block.data(), length, nullptr, 0, decrypted.data()));
  }
  // A round trip counts its 65536 message bytes once, although they are both encrypted and
  // decrypted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MESSAGE_SIZE));
}

// The same work through bare EVP calls: a fresh context per direction, the IV, the tag or an
// HMAC over IV and ciphertext.
void EVPRoundTrip(benchmark::State& state, const EVP_CIPHER* (*cipherOf)(),
                  const EVP_MD* (*mdOf)()) {
  const EVP_CIPHER* evpCipher = cipherOf();
  const bool gcm = mdOf == nullptr;
  const std::vector<util::ui8> key =
      Bytes(static_cast<std::size_t>(EVP_CIPHER_get_key_length(evpCipher)));
  const std::vector<util::ui8> macKey = Bytes(32);
  const std::vector<util::ui8> plaintext = Bytes(MESSAGE_SIZE);
  // CBC padding makes the output longer than the input: 65536 bytes become 65552, which fits in
  // the 64 spare bytes.
  std::vector<util::ui8> out(MESSAGE_SIZE + 64);
  std::vector<util::ui8> back(MESSAGE_SIZE + 64);
  // CBC reads all 16 bytes, while GCM with its default IV length reads the first 12.
  util::ui8 iv[16] = {};
  util::ui8 tag[64];
  // This is the GCM tag size; in the other mode HMAC overwrites it with the digest's length, 32
  // for SHA-256.
  unsigned int tagLength = 16;
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int total = 0;
    EVP_EncryptInit_ex(ctx, evpCipher, nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size()));
    total = n;
    // The final call writes behind what the update produced. It adds a full padding block of 16
    // bytes for CBC and nothing for GCM.
    EVP_EncryptFinal_ex(ctx, out.data() + total, &n);
    total += n;
    if (gcm) {
      // The GCM tag exists only once the final call has been made, so it cannot be fetched
      // earlier.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    } else {
      HMAC(mdOf(), macKey.data(), static_cast<int>(macKey.size()), out.data(),
           static_cast<std::size_t>(total), tag, &tagLength);
    }
    EVP_CIPHER_CTX_free(ctx);
    ctx = EVP_CIPHER_CTX_new();
    // With CBC the MAC is computed again over the ciphertext and compared before decryption
    // starts. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (!gcm) {
      util::ui8 check[64];
      HMAC(mdOf(), macKey.data(), static_cast<int>(macKey.size()), out.data(),
           static_cast<std::size_t>(total), check, &tagLength);
      benchmark::DoNotOptimize(CRYPTO_memcmp(check, tag, tagLength));
    }
    EVP_DecryptInit_ex(ctx, evpCipher, nullptr, key.data(), iv);
    EVP_DecryptUpdate(ctx, back.data(), &n, out.data(), total);
    // The expected tag has to be in place before the final call, which compares it with the
    // computed one and reports a mismatch through its return value.
    if (gcm) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    // The offset is computed from n before the call overwrites n. For CBC the update holds back
    // the last block, so n is 65536 and the final call strips the padding.
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, back.data() + n, &n));
    EVP_CIPHER_CTX_free(ctx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MESSAGE_SIZE));
}

// The name has to be the same for both functions of a pair, because main appends it to
// "CipherRoundTrip/" and "EVPRoundTrip/".
BENCHMARK_CAPTURE(CipherRoundTrip, AES256GCM, EVP_aes_256_gcm, nullptr);
BENCHMARK_CAPTURE(EVPRoundTrip, AES256GCM, EVP_aes_256_gcm, nullptr);
BENCHMARK_CAPTURE(CipherRoundTrip, AES128CBC, EVP_aes_128_cbc, EVP_sha256);
BENCHMARK_CAPTURE(EVPRoundTrip, AES128CBC, EVP_aes_128_cbc, EVP_sha256);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation (lower is better):\n");
  const char* label = "ours / OpenSSL";
  for (const char* hash : {"SHA1", "SHA256", "SHA512"}) {
    // These strings must equal the registered names, for example "OwnPBKDF2/SHA1" and
    // "OpenSSLPBKDF2/SHA1".
    reporter.PrintRatio((std::string("PBKDF2 ") + hash).c_str(), std::string("OwnPBKDF2/") + hash,
                        std::string("OpenSSLPBKDF2/") + hash, label);
  }
  for (const char* cipher : {"AES256GCM", "AES128CBC"}) {
    reporter.PrintRatio((std::string("64 KiB block round trip ") + cipher).c_str(),
                        std::string("CipherRoundTrip/") + cipher,
                        std::string("EVPRoundTrip/") + cipher, label);
  }
  benchmark::Shutdown();
  return 0;
}
