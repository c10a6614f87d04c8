#pragma once
// UTF-8 decoding, encoding and validation shared by the text conversions, the validity checks
// and the JSON reader: the library's names for the steps of winsys/unicode.h, so that every part
// of the project agrees on what valid UTF-8 is. Private to the library; no state, any thread.

#include <cstddef>
#include <string>

#include "ostrel/util/Exception.h"
#include "winsys/errors.h"
#include "winsys/unicode.h"

namespace ostrel {
namespace util {

// One step of decoding at the start of text (n > 0 bytes), as winsys::decode_utf8 takes it.
struct DecodedUTF8 {
  std::size_t length;
  bool valid;
  char32_t codePoint;
};

inline DecodedUTF8 DecodeUTF8(const unsigned char* text, std::size_t n) {
  const winsys::decoded_utf8 decoded = winsys::decode_utf8(text, n);
  return {decoded.length, decoded.valid, decoded.code_point};
}

// Encodes any value below 0x110000; surrogates too, so callers that need valid UTF-8 replace
// them first.
inline void AppendUTF8(std::string& out, char32_t codePoint) { winsys::append_utf8(out, codePoint); }

// Throws 1113, as the strict conversion to UTF-16 does, unless text[0, length) decodes
// throughout. An empty text is valid whatever the pointer.
inline void RequireUTF8(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    const DecodedUTF8 decoded = DecodeUTF8(bytes + i, length - i);
    if (!decoded.valid) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NO_UNICODE_TRANSLATION);
    i += decoded.length;
  }
}

}  // namespace util
}  // namespace ostrel
