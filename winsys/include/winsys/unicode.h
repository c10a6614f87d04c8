#pragma once
// UTF-8 and UTF-16: the decoding and encoding steps that every text conversion of the project
// builds on, so that all agree on what valid UTF-8 is, and whole-text conversions for the
// stand-ins that keep UTF-16 texts in UTF-8 files. No state: any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace winsys {

// One step of decoding at the start of text (n > 0 bytes): the bytes taken and, when valid,
// the code point. An invalid sequence takes its longest valid-looking beginning (at least one
// byte), so that it becomes one U+FFFD as the Unicode standard recommends.
struct decoded_utf8 {
  std::size_t length;
  bool valid;
  char32_t code_point;
};

inline decoded_utf8 decode_utf8(const unsigned char* text, std::size_t n) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return {1, true, lead};
  std::size_t continuations;
  char32_t code_point;
  // The range of the first continuation byte rules out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (i >= n || text[i] < low || text[i] > high) return {i, false, 0};
    code_point = (code_point << 6) | (text[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true, code_point};
}

// Encodes any value below 0x110000, surrogates included (a JSON reader passes lone ones on).
inline void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Encodes a code point (below 0x110000) as one unit or a surrogate pair.
inline void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out += static_cast<char16_t>(code_point);
  } else {
    code_point -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code_point >> 10));
    out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
  }
}

// Strict: nothing for text that is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace winsys
