#pragma once
// GUID: a 16-byte identifier kept in text order (byte 0 is the first pair of hex digits of
// either text form; nothing is ever swapped). Made from random bytes, from the MD5 digest of a
// byte range, or from text. A plain value: any thread may use the functions, which keep no
// state.

#include <cstddef>
#include <cstring>
#include <string>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class Serializer;

struct GUID {
  static constexpr std::size_t SIZE = 16;

  ui8 data[SIZE] = {};

  // 16 bytes from the process's RandomSource (its identifier bytes).
  static GUID FromRandom();
  // The MD5 digest of the bytes; a length of 0 gives the digest of the empty message. 87 for a
  // null buffer with a length.
  static GUID FromBuffer(const void* buffer, std::size_t length);
  static GUID FromFile(const std::string& path);  // the MD5 digest of the file's contents
  // 32 hex digits, or with dashed the 8-4-4-4-12 form, in any case; an empty text gives the
  // GUID of 16 bytes 0xFF. Any other text throws 87.
  static GUID FromString(const std::string& text, bool dashed);

  // 32 hex digits, lower case unless upperCase.
  std::string ToString(bool upperCase = false) const;
  // "00010203-0405-0607-0809-0a0b0c0d0e0f" for the bytes 0 to 15.
  std::string ToDashedString(bool upperCase = false) const;
};

// The 16 bytes compared as unsigned bytes, byte 0 first.
inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(a.data, b.data, GUID::SIZE) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool operator<(const GUID& a, const GUID& b) {
  return std::memcmp(a.data, b.data, GUID::SIZE) < 0;
}
inline bool operator>(const GUID& a, const GUID& b) { return b < a; }
inline bool operator<=(const GUID& a, const GUID& b) { return !(b < a); }
inline bool operator>=(const GUID& a, const GUID& b) { return !(a < b); }

// The 16 bytes as they are, in one Write or Read, whatever the stream's byte order.
Serializer& operator<<(Serializer& serializer, const GUID& guid);
Serializer& operator>>(Serializer& serializer, GUID& guid);

}  // namespace util
}  // namespace ostrel
