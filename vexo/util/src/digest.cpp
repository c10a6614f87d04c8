#include "vexo/util/digest.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "ostrel/util/StringUtils.h"
#include "vexo/util/platform/files.h"

namespace vexo::util {

namespace {

struct digest_context_deleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using digest_context = std::unique_ptr<EVP_MD_CTX, digest_context_deleter>;

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

std::string hex_of(const unsigned char* digest, unsigned int length) {
  return ostrel::util::HexEncodeBuffer(digest, length);
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  return hex_of(digest, length);
}

std::string sha256_hex_file(boost::filesystem::path path) {
  const std::unique_ptr<FILE, file_closer> file(platform::fopen(path, "rb"));
  if (!file) return std::string();
  const digest_context context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::string();
  // Large reads: the digest runs at several GB/s and would wait on small ones.
  constexpr std::size_t chunk_size = 0x20000;
  const std::unique_ptr<unsigned char[]> chunk(new unsigned char[chunk_size]);
  for (;;) {
    const std::size_t count = std::fread(chunk.get(), 1, chunk_size, file.get());
    if (count != 0 && EVP_DigestUpdate(context.get(), chunk.get(), count) != 1) return std::string();
    if (count < chunk_size) break;
  }
  // A read error would pass a digest of part of the file for the whole.
  if (std::ferror(file.get()) != 0) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::string();
  return hex_of(digest, length);
}

std::string djb2_hex(const std::string& bytes) {
  std::uint64_t hash = 5381;
  for (const char c : bytes) {
    // The byte's sign spreads into the upper bits.
    hash = (hash * 33) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
  }
  hash %= UINT64_MAX;
  char text[17];
  std::snprintf(text, sizeof text, "%" PRIx64, hash);
  return text;
}

}  // namespace vexo::util
