// The library's own Ed25519 and X25519 arithmetic beside OpenSSL's through bare EVP calls on the
// same keys (Ed25519 sign and verify of a 64-byte message, X25519 agreement), and RSA-4096
// verification through the library's Authenticator beside bare EVP verification. Prints the
// ratios ours / OpenSSL of the CPU time at the end.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "ostrel/crypto/Authenticator.h"
#include "ostrel/crypto/OpenSSLInit.h"
#include "ostrel/crypto/Curve25519.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/crypto/OpenSSLAsymmetricKey.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/crypto/RSA.h"
#include "ratio_reporter.h"

namespace {

using namespace ostrel;

// Pairs of benchmark functions do one operation each, first through the library and then through
// OpenSSL, on key material held in two lazily built statics. EdKeys() and RsaKeys() create their
// keys on first call, so main can set up OpenSSL before either exists. Setup such as contexts,
// peers and signatures is done ahead of the timed loops wherever a context can be reused. After
// the run, main pairs the results by benchmark name, so function names and the operation list in
// main must agree.
const unsigned char MESSAGE[64] = "a 64-byte message, as the speed tests of openssl sign";

// One Ed25519 key in the two forms needed: 64 raw bytes for the library and an EVP_PKEY for
// OpenSSL. The first 32 bytes go to OpenSSL as the private key, and the verify benchmark takes the
// public key from the 32 bytes after them.
struct Ed25519Keys {
  unsigned char key[64];
  crypto::EVP_PKEYPtr pkey;
  Ed25519Keys() {
    crypto::Ed25519::CreateKey(key);
    // CreateKey has to fill the array before this call reads its first half. OpenSSL derives the
    // public half itself, so this one object serves both signing and verifying.
    pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key, 32));
  }
};

const Ed25519Keys& EdKeys() {
  static const Ed25519Keys keys;
  return keys;
}

void OwnEd25519Sign(benchmark::State& state) {
  unsigned char signature[64];
  for (auto _ : state) {
    // sizeof MESSAGE is the whole array of 64 bytes: 53 characters of text followed by 11 zero
    // bytes.
    crypto::Ed25519::SignBuffer(MESSAGE, sizeof MESSAGE, EdKeys().key, signature);
    benchmark::DoNotOptimize(signature);
  }
}

void OpenSSLEd25519Sign(benchmark::State& state) {
  crypto::EVP_MD_CTXPtr ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 hashes the message internally, and OpenSSL
  // refuses a digest chosen by the caller.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, EdKeys().pkey.get());
  unsigned char signature[64];
  for (auto _ : state) {
    // The length is read as the buffer's capacity and overwritten with the signature's size, so it
    // is set again before each call.
    std::size_t length = sizeof signature;
    if (EVP_DigestSign(ctx.get(), signature, &length, MESSAGE, sizeof MESSAGE) != 1) {
      state.SkipWithError("EVP_DigestSign failed");
    }
    benchmark::DoNotOptimize(signature);
  }
}

void OwnEd25519Verify(benchmark::State& state) {
  unsigned char signature[64];
  crypto::Ed25519::SignBuffer(MESSAGE, sizeof MESSAGE, EdKeys().key, signature);
  for (auto _ : state) {
    // Offset 32 skips the private half and passes the public key.
    if (!crypto::Ed25519::VerifyBufferSignature(MESSAGE, sizeof MESSAGE, EdKeys().key + 32,
                                                signature)) {
      state.SkipWithError("verification failed");
    }
  }
}

void OpenSSLEd25519Verify(benchmark::State& state) {
  unsigned char signature[64];
  // The library makes the signature that OpenSSL checks, so this benchmark also fails if the two
  // disagree on the format or the arithmetic.
  crypto::Ed25519::SignBuffer(MESSAGE, sizeof MESSAGE, EdKeys().key, signature);
  crypto::EVP_MD_CTXPtr ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, EdKeys().pkey.get());
  for (auto _ : state) {
    if (EVP_DigestVerify(ctx.get(), signature, sizeof signature, MESSAGE, sizeof MESSAGE) != 1) {
      state.SkipWithError("EVP_DigestVerify failed");
    }
  }
}

// Times the agreement alone: both key pairs, and the peer's public key derived from its private
// one, are ready before the loop.
void OwnX25519(benchmark::State& state) {
  unsigned char ours[32], theirs[32], theirPublic[32], secret[32];
  crypto::X25519::CreateKey(ours);
  crypto::X25519::CreateKey(theirs);
  crypto::X25519::GetPublicKey(theirs, theirPublic);
  for (auto _ : state) {
    crypto::X25519::ComputeSharedSecret(ours, theirPublic, secret);
    benchmark::DoNotOptimize(secret);
  }
}

void OpenSSLX25519(benchmark::State& state) {
  unsigned char ours[32], theirs[32];
  crypto::X25519::CreateKey(ours);
  crypto::X25519::CreateKey(theirs);
  const crypto::EVP_PKEYPtr ourKey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ours, 32));
  // The peer is loaded from its private bytes for convenience; the derivation uses just the public
  // key that OpenSSL computes from them.
  const crypto::EVP_PKEYPtr theirKey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, theirs, 32));
  crypto::EVP_PKEY_CTXPtr ctx(EVP_PKEY_CTX_new(ourKey.get(), nullptr));
  // The context must be initialised for derivation before a peer can be set. Both steps are done
  // once, and the loop repeats the derivation alone.
  EVP_PKEY_derive_init(ctx.get());
  EVP_PKEY_derive_set_peer(ctx.get(), theirKey.get());
  unsigned char secret[32];
  for (auto _ : state) {
    std::size_t length = sizeof secret;
    EVP_PKEY_derive(ctx.get(), secret, &length);
    benchmark::DoNotOptimize(secret);
  }
}

// One RSA-4096 key pair and a SHA-256 signature of the message, made once.
struct RSAKeys {
  crypto::AsymmetricKey::SharedPtr privateKey, publicKey;
  util::Buffer signature;
  // Members are initialised in the order of their declaration: the public key is taken from the
  // private key, and the signature is made with it, so privateKey has to stay declared first.
  RSAKeys()
      : privateKey(
            crypto::RSA::CreateKey(4096, crypto::BIGNUMFromUi32(65537), crypto::ID(), "", "")),
        publicKey(privateKey->GetPublicKey(crypto::ID(), "", "")),
        signature(crypto::Authenticator(privateKey, crypto::MessageDigest::GetByName("SHA2-256"))
                      .SignBuffer(MESSAGE, sizeof MESSAGE)) {}
};

// Both RSA benchmarks call this before their loops, so the slow generation of a 4096-bit key stays
// out of the timing.
const RSAKeys& RsaKeys() {
  static const RSAKeys keys;
  return keys;
}

void OwnRSA4096Verify(benchmark::State& state) {
  crypto::Authenticator authenticator(RsaKeys().publicKey,
                                      crypto::MessageDigest::GetByName("SHA2-256"));
  const util::Buffer& signature = RsaKeys().signature;
  for (auto _ : state) {
    // The signature occupies the buffer from readOffset up to writeOffset. For RSA-4096 that is
    // 512 bytes, for example offsets 0 and 512.
    if (!authenticator.VerifyBufferSignature(MESSAGE, sizeof MESSAGE,
                                             signature.data + signature.readOffset,
                                             signature.writeOffset - signature.readOffset)) {
      state.SkipWithError("verification failed");
    }
  }
}

void OpenSSLRSA4096Verify(benchmark::State& state) {
  // The cast is unchecked: it holds as long as the key returned by GetPublicKey is an
  // OpenSSLAsymmetricKey. The static RSAKeys keeps that key alive during the loop.
  EVP_PKEY* pkey =
      static_cast<const crypto::OpenSSLAsymmetricKey*>(RsaKeys().publicKey.Get())->GetKey();
  const util::Buffer& signature = RsaKeys().signature;
  crypto::EVP_MD_CTXPtr ctx(EVP_MD_CTX_new());
  for (auto _ : state) {
    // Verification finishes the SHA-256 state in the context, so it is initialised again for each
    // signature, and that cost is part of the figure.
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey);
    if (EVP_DigestVerify(ctx.get(), signature.data + signature.readOffset,
                         signature.writeOffset - signature.readOffset, MESSAGE,
                         sizeof MESSAGE) != 1) {
      state.SkipWithError("EVP_DigestVerify failed");
    }
  }
}

// The function name becomes the benchmark name, which main rebuilds as "Own" or "OpenSSL" plus the
// operation, for example "OwnEd25519Sign". Renaming a function means changing main too.
BENCHMARK(OwnEd25519Sign);
BENCHMARK(OpenSSLEd25519Sign);
BENCHMARK(OwnEd25519Verify);
BENCHMARK(OpenSSLEd25519Verify);
BENCHMARK(OwnX25519);
BENCHMARK(OpenSSLX25519);
BENCHMARK(OwnRSA4096Verify);
BENCHMARK(OpenSSLRSA4096Verify);

}  // namespace

int main(int argc, char** argv) {
  const crypto::OpenSSLInit openssl(true, 1024, 0x100000, nullptr);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv; whatever is left is reported and ends the
  // program with 1 before anything is timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime per operation (lower is better):\n");
  const char* label = "ours / OpenSSL";
  for (const char* operation : {"Ed25519Sign", "Ed25519Verify", "X25519", "RSA4096Verify"}) {
    reporter.PrintRatio(operation, std::string("Own") + operation,
                        std::string("OpenSSL") + operation, label);
  }
  benchmark::Shutdown();
  return 0;
}
