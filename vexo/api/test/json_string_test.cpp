// JSON string literals against nlohmann's writer (non-ASCII kept, invalid UTF-8 replaced), byte
// for byte: each byte that needs an escape, and each kind of invalid sequence, at every place in
// the eight-byte steps the writer takes over plain text, in short and long strings.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "json_string.h"

namespace vexo::api {
namespace {

std::string as_nlohmann_writes(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ours(const std::string& text) {
  std::string out = "prefix:";
  append_json_string(out, text);
  return out.substr(7);
}

TEST(json_string, every_byte_alone_and_in_pairs) {
  for (int first = 0; first < 256; ++first) {
    const std::string one(1, static_cast<char>(first));
    ASSERT_EQ(ours(one), as_nlohmann_writes(one)) << first;
    for (int second = 0; second < 256; ++second) {
      const std::string two = one + static_cast<char>(second);
      ASSERT_EQ(ours(two), as_nlohmann_writes(two)) << first << " " << second;
    }
  }
}

TEST(json_string, special_sequences_at_every_place_in_plain_text) {
  const char* const specials[] = {
      "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", "\x7f", "/",
      "\xc3\xa9",          // é
      "\xf0\x9f\x98\x80",  // an emoji, four bytes
      "\xef\xbf\xbe",      // U+FFFE, valid
      "\xff", "\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98",  // stray and cut-short sequences
      "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",      // over-long, surrogate, past U+10FFFF
  };
  for (const std::size_t length : {0, 7, 8, 23, 5000}) {
    const std::string plain(length, 'x');
    for (const char* special : specials) {
      for (std::size_t at = 0; at <= std::min<std::size_t>(length, 17); ++at) {
        for (const std::size_t place : {at, length - at}) {
          std::string text = plain;
          text.insert(place, special);
          ASSERT_EQ(ours(text), as_nlohmann_writes(text)) << length << " " << place << " " << special;
        }
      }
      std::string with_nul = plain + '\0' + special + plain;
      ASSERT_EQ(ours(with_nul), as_nlohmann_writes(with_nul)) << length << " " << special;
    }
  }
}

}  // namespace
}  // namespace vexo::api
