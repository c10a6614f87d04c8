/*
 * Makes, compares and stores fixed-size identifiers, which come from random bytes, from the
 * SHA-256 of some data, from hex text or from a serializer. Equality and order both go by the raw
 * bytes, so IDs can be keys in sorted containers. The binary form is the bare SIZE bytes, with no
 * length before them.
 */
#include "ostrel/crypto/ID.h"

#include <openssl/evp.h>

#include <cstring>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/MessageDigest.h"
#include "ostrel/util/RandomSource.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace crypto {

const ID ID::Empty(FillTag{}, 0xFF);

ID::ID() { util::RandomSource::Instance().GetBytes(data, SIZE); }

ID::ID(const void* data_, std::size_t length) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(data_ != nullptr && length != 0);
  MessageDigest digest(EVP_sha256());
  digest.Update(data_, length);
  // Final writes the whole digest, so data has to have room for the 32 bytes of SHA-256.
  digest.Final(data);
}

ID::ID(util::Serializer& serializer) {
  serializer.ReadExact(data, SIZE, "Unable to read %zu bytes from the buffer.");
}

ID ID::FromHexString(const std::string& text) {
  // Checked first, since HexDecodeBuffer is not told how much room id.data has.
  OSTREL_CRYPTO_CHECK_ARGUMENT(text.size() == 2 * SIZE);
  // Filled with zeros to spare the random draw of the default constructor; the decoded bytes
  // replace them.
  ID id(FillTag{}, 0);
  util::HexDecodeBuffer(text.data(), text.size(), id.data);
  return id;
}

void ID::Serialize(util::Serializer& serializer) const {
  serializer.WriteExact(data, SIZE, "Unable to write %zu bytes to the buffer.");
}

std::string ID::ToHexString() const { return util::HexEncodeBuffer(data, SIZE); }

bool operator==(const ID& a, const ID& b) { return std::memcmp(a.data, b.data, ID::SIZE) == 0; }

bool operator<(const ID& a, const ID& b) { return std::memcmp(a.data, b.data, ID::SIZE) < 0; }

util::Serializer& operator<<(util::Serializer& serializer, const ID& id) {
  if (serializer.Write(id.data, ID::SIZE) != ID::SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to write %u bytes to the serializer.",
                              static_cast<unsigned>(ID::SIZE));
  }
  return serializer;
}

util::Serializer& operator>>(util::Serializer& serializer, ID& id) {
  if (serializer.Read(id.data, ID::SIZE) != ID::SIZE) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to read %u bytes from the serializer.",
                              static_cast<unsigned>(ID::SIZE));
  }
  return serializer;
}

}  // namespace crypto
}  // namespace ostrel
