#include "json_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "ascii.h"
#include "winsys/unicode.h"

namespace vexo::api {

namespace {

// For each byte, the character after the backslash that escapes it, 'u' for \u00xx, or 0 when
// the byte is copied as it is (bytes of valid multi-byte sequences included).
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Eight bytes at a time: a plain reply string is mostly bytes that need nothing done.
constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

std::uint64_t word_at(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

// Whether a byte of word is below n (at most 0x80).
constexpr bool has_below(std::uint64_t word, unsigned n) { return ((word - ones * n) & ~word & highs) != 0; }

// Whether a byte of word is a control character, a quote or a backslash.
constexpr bool needs_escape(std::uint64_t word) {
  return has_below(word, 0x20) || has_below(word ^ (ones * '"'), 1) || has_below(word ^ (ones * '\\'), 1);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  if (is_ascii(text)) return true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const winsys::decoded_utf8 decoded = winsys::decode_utf8(bytes + i, text.size() - i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

std::size_t append_valid_utf8(std::string* out, std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // An ill-formed part ends before the byte that broke it, which starts the next.
    const winsys::decoded_utf8 decoded = winsys::decode_utf8(bytes + i, text.size() - i);
    const std::string_view part = decoded.valid ? text.substr(i, decoded.length) : replacement;
    if (out != nullptr) out->append(part);
    size += part.size();
    i += decoded.length;
  }
  return size;
}

std::string valid_utf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  append_valid_utf8(&valid, text);
  return valid;
}

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return append_json_string(out, valid_utf8(text));
  out += '"';
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + sizeof(std::uint64_t) <= text.size() && !needs_escape(word_at(text.data() + i))) {
      i += sizeof(std::uint64_t);
    }
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape = escapes[byte];
    if (escape == 0) continue;
    out.append(text.data() + copied, i - copied);
    copied = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      const char digits[] = {'0', '0', hex[byte >> 4], hex[byte & 0xF]};
      out.append(digits, sizeof(digits));
    }
  }
  out.append(text.data() + copied, text.size() - copied);
  out += '"';
}

}  // namespace vexo::api
