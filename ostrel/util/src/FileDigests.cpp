// Digests of files' contents.

#include <cstring>

#include "ostrel/util/File.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/Hash.h"
#include "ostrel/util/MD5.h"

namespace ostrel {
namespace util {

void Hash::FromFile(const std::string& path, std::size_t digestSize, Digest& digest) {
  ReadOnlyFile file(LittleEndian, path);
  // An empty file is the empty message, whose digest is as defined as any other.
  Init(digestSize);
  ui8 chunk[4096];
  for (std::size_t count; (count = file.Read(chunk, sizeof chunk)) != 0;) Update(chunk, count);
  Final(digest);
}

GUID GUID::FromFile(const std::string& path) {
  MD5 md5;
  Hash::Digest digest;
  md5.FromFile(path, MD5::DIGEST_SIZE, digest);
  GUID guid;
  std::memcpy(guid.data, digest.data(), SIZE);
  return guid;
}

}  // namespace util
}  // namespace ostrel
