/*
 * Converts between UTF-8 and UTF-16; invalid UTF-8 fails the whole conversion, while a lone
 * surrogate is replaced and the conversion goes on.
 */
#include "winsys/unicode.h"

namespace winsys {

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const decoded_utf8 decoded = decode_utf8(bytes + i, text.size() - i);
    if (!decoded.valid) return std::nullopt;
    append_utf16(out, decoded.code_point);
    i += decoded.length;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600. The second unit is then
      // skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace winsys
