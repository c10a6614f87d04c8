#pragma once
// Base64: RFC 4648 text (standard alphabet, "=" padding) broken into lines of a chosen length,
// each line behind an optional margin of blanks and ended by a line feed; decoding skips white
// space anywhere. Static functions without state: any thread may call them. A pointer with its
// length is checked first: null or 0 throws 87.

#include <cstddef>

#include "ostrel/util/Buffer.h"

namespace ostrel {
namespace util {

class Base64 {
 public:
  // Characters Encode writes: c + ceil(c / lineLength) x (linePad + 1) with c = 4 x
  // ceil(length / 3). 87 also for a lineLength of 0 and for a size that does not fit.
  static std::size_t GetEncodedLength(const void* bytes, std::size_t length,
                                      std::size_t lineLength, std::size_t linePad);
  // Writes GetEncodedLength characters (no terminating zero) and returns their count.
  static std::size_t Encode(const void* bytes, std::size_t length, std::size_t lineLength,
                            std::size_t linePad, char* output);
  // The text in a new buffer (HostEndian, default allocator), all unread.
  static Buffer Encode(const void* bytes, std::size_t length, std::size_t lineLength,
                       std::size_t linePad);

  // Validates the text and returns the count of bytes it decodes to (0 for white space only).
  // A byte outside the alphabet, a third "=" or a character after "=" throws -1
  // "Invalid input @ %zu" with its position in the text; a count of kept characters that is not
  // a multiple of 4 throws -1 "Invalid count: %zu". Nothing is written before validation ends.
  static std::size_t GetDecodedLength(const char* text, std::size_t length);
  // Decodes into output and returns the count written. When the text decodes to more than
  // outputLength bytes it throws 122 and writes nothing.
  static std::size_t Decode(const char* text, std::size_t length, void* output,
                            std::size_t outputLength);
  // The bytes in a new buffer (HostEndian, default allocator), all unread; an empty buffer for
  // text of white space only.
  static Buffer Decode(const char* text, std::size_t length);
};

}  // namespace util
}  // namespace ostrel
