#pragma once
// Whether bytes are all ASCII, looked at a word at a time: the API's JSON almost always is, and
// then needs no UTF-8 decoding. Any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vexo::api {

inline bool is_ascii(const void* bytes, std::size_t length) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof(seen) <= length; i += sizeof(seen)) {
    std::uint64_t word = 0;
    std::memcpy(&word, at + i, sizeof(word));
    seen |= word;
  }
  for (; i < length; ++i) seen |= at[i];
  return (seen & 0x8080808080808080ULL) == 0;
}

inline bool is_ascii(std::string_view text) { return is_ascii(text.data(), text.size()); }

}  // namespace vexo::api
