#pragma once
// ID: the 32-byte identifier of every stored crypto object, drawn at random, derived as the
// SHA-256 digest of data, or read back from a stored form. Ordered by its bytes as unsigned
// octets (memcmp order); written as 32 raw bytes or as 64 lower-case hexadecimal digits.
// A plain value: immutable once built, may be copied between threads.

#include <cstddef>
#include <string>

#include "ostrel/util/Serializer.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

class ID {
 public:
  static constexpr std::size_t SIZE = 32;

  // The identifier of nothing: 32 bytes 0xFF.
  static const ID Empty;

  // 32 bytes from the process's random source (its failure passes through).
  ID();
  // The SHA-256 digest of the data. Null data or a length of 0 throws Exception 87.
  ID(const void* data, std::size_t length);
  // Exactly 32 bytes from the stream; fewer throw -1 "Unable to read %zu bytes from the
  // buffer." with 32.
  explicit ID(util::Serializer& serializer);

  // The identifier of 64 hexadecimal digits of either case. Another length throws Exception 87;
  // a non-digit throws the hexadecimal decoder's error.
  static ID FromHexString(const std::string& text);

  // Writes the 32 bytes; a short write throws -1 "Unable to write %zu bytes to the buffer.".
  void Serialize(util::Serializer& serializer) const;
  // 64 lower-case hexadecimal digits, most significant nibble of each byte first.
  std::string ToHexString() const;

  friend bool operator==(const ID& a, const ID& b);
  friend bool operator<(const ID& a, const ID& b);
  friend bool operator!=(const ID& a, const ID& b) { return !(a == b); }
  friend bool operator>(const ID& a, const ID& b) { return b < a; }
  friend bool operator<=(const ID& a, const ID& b) { return !(b < a); }
  friend bool operator>=(const ID& a, const ID& b) { return !(a < b); }

  util::ui8 data[SIZE];

 private:
  struct FillTag {};
  constexpr ID(FillTag, util::ui8 byte) : data{} {
    for (util::ui8& b : data) b = byte;
  }
};

// The 32 raw bytes. A short transfer throws -1 "Unable to write %u bytes to the serializer."
// or "Unable to read %u bytes from the serializer." with 32.
util::Serializer& operator<<(util::Serializer& serializer, const ID& id);
util::Serializer& operator>>(util::Serializer& serializer, ID& id);

}  // namespace crypto
}  // namespace ostrel
