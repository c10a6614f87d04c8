// The logger's text helpers: bounded formatting, short function names, inline tags, process
// names.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "text.h"

namespace dravo::detail {
namespace {

// A 32-byte buffer holds 31 characters: 18 of the text, 12 of " (truncated)" and one last
// character, which is the line end if the full text had one and a blank if not.
TEST(BoundedFormat, FitsOrEndsMarkedKeepingTheLineEnd) {
  char buffer[32];
  EXPECT_EQ(bounded_format(buffer, sizeof buffer, "%s=%d\n", "a", 1), 4u);
  EXPECT_STREQ(buffer, "a=1\n");
  const std::size_t length = bounded_format(buffer, sizeof buffer, "%s\n", std::string(50, 'x').c_str());
  EXPECT_EQ(length, sizeof buffer - 1);
  EXPECT_STREQ(buffer, "xxxxxxxxxxxxxxxxxx (truncated)\n");
  bounded_format(buffer, sizeof buffer, "%s", std::string(50, 'x').c_str());
  EXPECT_STREQ(buffer, "xxxxxxxxxxxxxxxxxx (truncated) ");
}

// Room goes to the tag first, then the function, then the message. "-net-", "f" and "hi" with
// three terminators need 11 bytes; at 10 the message loses a letter, at 9 it is empty. At 5 only
// the two dashes and the terminators remain.
TEST(Records, AreCutTagFirstAndAlwaysHoldThreeTerminatedParts) {
  struct record_case {
    std::size_t size;
    const char* tag;
    const char* function;
    const char* message;
    std::string laid_out;
  };
  const record_case cases[] = {
      {64, "net", "f", "hi", std::string("-net-\0f\0hi\0", 11)},
      {11, "net", "f", "hi", std::string("-net-\0f\0hi\0", 11)},
      {10, "net", "f", "hi", std::string("-net-\0f\0h\0", 10)},
      {9, "net", "f", "hi", std::string("-net-\0f\0\0", 9)},
      {7, "network", "f", "hi", std::string("-ne-\0\0\0", 7)},
      {5, "net", "f", "hi", std::string("--\0\0\0", 5)},
  };
  for (const record_case& c : cases) {
    // Filled with 'x' so that a byte left unwritten within the returned length would show.
    std::string buffer(c.size, 'x');
    const std::size_t length = lay_out_record(&buffer[0], buffer.size(), c.tag, c.function, c.message);
    EXPECT_EQ(buffer.substr(0, length), c.laid_out) << c.size;
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length), '\0'), 3) << c.size;
  }
}

// The short name drops the return type, calling convention, arguments and a leading "dravo::", but
// keeps other namespaces. The method drops one more leading qualifier, and a name without any is
// its own method.
TEST(FunctionNames, AreShortened) {
  struct name_case {
    const char* function;
    const char* short_name;
    const char* method;
  };
  const name_case cases[] = {
      {"void __cdecl dravo::Class::method(int, char*)", "Class::method", "method"},
      {"int Store::flush(void)", "Store::flush", "flush"},
      {"char* ns::Outer::Inner::get(std::pair<int, int> (*)(int))", "ns::Outer::Inner::get", "Outer::Inner::get"},
      {"free_function", "free_function", "free_function"},
      {"", "", ""},
  };
  for (const name_case& c : cases) {
    const function_name name = shorten_function(c.function);
    EXPECT_EQ(name.short_name, c.short_name) << c.function;
    EXPECT_EQ(name.method, c.method) << c.function;
  }
  // Both the bare method and the qualified name are stripped, one after the other.
  EXPECT_EQ(strip_function_prefix("method Class::method rest", shorten_function("void Class::method()")), "rest");
  // The prefix must end where the word ends, so "methodical" is left whole.
  EXPECT_EQ(strip_function_prefix("methodical", shorten_function("void Class::method()")), "methodical");
}

// The tag ends at the first dash followed by a blank, so "-a-b- x" gives "a-b". An empty tag, a
// blank inside it or no blank after it means no tag.
TEST(InlineTags, NeedDashTagDashBlank) {
  struct tag_case {
    const char* message;
    const char* tag;  // nullptr: none
    const char* text;
  };
  const tag_case cases[] = {
      {"-net- connected", "net", "connected"}, {"-a-b- x", "a-b", "x"}, {"-- x", nullptr, ""},
      {"-net-connected", nullptr, ""},         {"-n et- x", nullptr, ""}, {"net- x", nullptr, ""},
      {"-net-", nullptr, ""},
  };
  for (const tag_case& c : cases) {
    std::string_view tag, text;
    ASSERT_EQ(split_inline_tag(c.message, tag, text), c.tag != nullptr) << c.message;
    if (c.tag != nullptr) {
      EXPECT_EQ(tag, c.tag);
      EXPECT_EQ(text, c.text);
    }
  }
}

// Both kinds of slash end the folder part, and other characters such as the underscore are
// dropped. "My.App.exe" stops at its first dot, and the alphabet is cut after 19 letters.
TEST(ProcessNames, AreLettersAndDigitsBeforeTheFirstDot) {
  EXPECT_EQ(process_name_of("C:\\Program Files\\NIMBRA\\nimbra_updater.exe"), "nimbraupdater");
  EXPECT_EQ(process_name_of("/opt/My.App.exe"), "My");
  EXPECT_EQ(process_name_of("my_app2.exe"), "myapp2");
  EXPECT_EQ(process_name_of("abcdefghijklmnopqrstuvwxyz.exe"), "abcdefghijklmnopqrs");
}

}  // namespace
}  // namespace dravo::detail
