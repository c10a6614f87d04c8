#include "vexo/util/digest.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/util/StringUtils.h"
#include "vexo/util/platform/files.h"

namespace vexo::util {

namespace {

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

std::string final_hex(ostrel::crypto::MessageDigest& digest) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  return ostrel::util::HexEncodeBuffer(bytes, digest.Final(bytes));
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  ostrel::crypto::MessageDigest digest(EVP_sha256());
  if (!bytes.empty()) digest.Update(bytes.data(), bytes.size());
  return final_hex(digest);
}

std::string sha256_hex_file(boost::filesystem::path path) {
  const std::unique_ptr<FILE, file_closer> file(platform::fopen(path, "rb"));
  if (!file) return std::string();
  ostrel::crypto::MessageDigest digest(EVP_sha256());
  // Large reads: the digest runs at several GB/s and would wait on small ones.
  constexpr std::size_t chunk_size = 0x20000;
  const std::unique_ptr<unsigned char[]> chunk(new unsigned char[chunk_size]);
  for (;;) {
    const std::size_t count = std::fread(chunk.get(), 1, chunk_size, file.get());
    if (count != 0) digest.Update(chunk.get(), count);
    if (count < chunk_size) break;
  }
  // A read error would pass a digest of part of the file for the whole.
  if (std::ferror(file.get()) != 0) return std::string();
  return final_hex(digest);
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
