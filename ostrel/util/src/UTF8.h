#pragma once
// UTF-8 decoding, encoding and validation shared by the text conversions, the validity checks
// and the JSON reader, so that every part of the library agrees on what valid UTF-8 is.
// Private to the library; no state, any thread.

#include <cstddef>
#include <string>

#include "ostrel/util/Exception.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

// One step of decoding at the start of text (n > 0 bytes): the bytes taken and, when valid,
// the code point. An invalid sequence takes its longest valid-looking beginning (at least one
// byte), so that it becomes one U+FFFD as the Unicode standard recommends.
struct DecodedUTF8 {
  std::size_t length;
  bool valid;
  char32_t codePoint;
};

inline DecodedUTF8 DecodeUTF8(const unsigned char* text, std::size_t n) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return {1, true, lead};
  std::size_t continuations;
  char32_t codePoint;
  // The range of the first continuation byte rules out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (i >= n || text[i] < low || text[i] > high) return {i, false, 0};
    codePoint = (codePoint << 6) | (text[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true, codePoint};
}

// Encodes any value below 0x110000, surrogates included (the JSON reader passes lone ones on).
inline void AppendUTF8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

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
