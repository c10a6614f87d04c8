/*
 * Conversion is strict in one direction and forgiving in the other: malformed UTF-8 gives no
 * result at all, while UTF-16 with stray surrogates still converts, with U+FFFD in their place.
 */
#include "winsys/unicode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Unicode, Utf8BecomesUtf16OnlyWhenValid) {
  struct Case {
    std::string utf8;
    std::optional<std::u16string> utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x8e\xa7", u"\U0001F3A7"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xc0\xaf", std::nullopt},          // overlong
      {"\xe0\x80\xaf", std::nullopt},      // overlong
      {"\xed\xa0\x80", std::nullopt},      // a surrogate
      {"\xf4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xe2\x82", std::nullopt},          // cut short
      {"\x80", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winsys::utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    // Valid text must also come back byte for byte.
    if (c.utf16) {
      EXPECT_EQ(winsys::utf16_to_utf8(*c.utf16), c.utf8);
    }
  }
}

TEST(Unicode, UnpairedSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(winsys::utf16_to_utf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");
  // The b is a separate literal because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(winsys::utf16_to_utf8(std::u16string(u"a\xDC00") + u"b"), "a\xef\xbf\xbd" "b");
  // The first D83C is followed by another high surrogate, so it alone is replaced; the second
  // pairs with DFA7 to give U+1F3A7.
  EXPECT_EQ(winsys::utf16_to_utf8(std::u16string(u"\xD83C\xD83C\xDFA7")),
            "\xef\xbf\xbd\xf0\x9f\x8e\xa7");
}

}  // namespace
