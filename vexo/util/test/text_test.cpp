// Text helpers: printf-style formatting and path text conversions.

#include <gtest/gtest.h>

#include "vexo/util/platform/path_text.h"
#include "vexo/util/string_format.h"

namespace vexo::util {
namespace {

TEST(StringFormat, GivesExactlyTheRenderedCharacters) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // A literal empty format draws GCC's zero-length warning, so it is silenced around this call
  // alone. The next check reaches the same empty result by rendering an empty argument.
  EXPECT_EQ(string_format(""), "");
#pragma GCC diagnostic pop
  EXPECT_EQ(string_format("%s", ""), "");
  EXPECT_EQ(string_format("%d-%s", 42, "x"), "42-x");
  // 5000 letters and two brackets make 5002 characters, so a shortened result or a counted
  // terminator would show in the size.
  const std::string long_text(5000, 'a');
  const std::string formatted = string_format("[%s]", long_text.c_str());
  EXPECT_EQ(formatted.size(), 5002u);
  EXPECT_EQ(formatted, "[" + long_text + "]");
  // The result holds one zero byte. A length taken with strlen would be 0, so it must come from
  // the rendered count.
  EXPECT_EQ(string_format("%c", 0).size(), 1u) << "a rendered zero is a character like any other";
}

TEST(PathText, LowerCaseAndPreferredSeparators) {
  struct text_case {
    const char* in;
    const char* lower;
    const char* lower_preferred;
    const char* preferred;
  };
  const text_case cases[] = {
      {"", "", "", ""},
      {"C:/Program Files/NIMBRA", "c:/program files/nimbra", "c:\\program files\\nimbra", "C:\\Program Files\\NIMBRA"},
      {"\xC3\x84RGER/X", "\xC3\x84rger/x", "\xC3\x84rger\\x", "\xC3\x84RGER\\X"},  // only ASCII letters change
  };
  for (const text_case& c : cases) {
    // The std::string and boost path overloads must give the same text.
    EXPECT_EQ(platform::to_lower_path(std::string(c.in)), c.lower);
    EXPECT_EQ(platform::to_lower_path(boost::filesystem::path(c.in)), c.lower);
    EXPECT_EQ(platform::to_lower_preferred_path(std::string(c.in)), c.lower_preferred);
    EXPECT_EQ(platform::to_lower_preferred_path(boost::filesystem::path(c.in)), c.lower_preferred);
    EXPECT_EQ(platform::to_preferred_path(c.in), c.preferred);
  }
}

}  // namespace
}  // namespace vexo::util
