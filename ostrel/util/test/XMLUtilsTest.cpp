/*
 * Checks the XML and URL text helpers, and the bit counters beside them, against literal results.
 * URL coding and the heap dump are also compared with what a python3 process, run through the
 * shell, makes of the same data. Binary inputs travel there as hex arguments and the answers come
 * back as lines of standard output. The tests share no state, so they can run in any order.
 */
#include "ostrel/util/XMLUtils.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <utility>
#include <vector>

#include "RunCommand.h"

namespace ostrel {
namespace util {
namespace {

using test::RunCommand;
using test::TempFile;
using test::ToHex;

std::string AllBytes() {
  std::string bytes;
  // An int counter, because an 8-bit one would wrap before reaching 256 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// Python's urllib.parse (as u) applied to each hex-encoded input (as x): one output line each.
std::vector<std::string> Python(const std::string& expression,
                                const std::vector<std::string>& inputs) {
  // The line break after the import matters: Python accepts no for statement behind a semicolon.
  // The whole program stands in single quotes for the shell, so `expression` must use double
  // quotes for its own strings.
  std::string command = "python3 -c 'import sys, urllib.parse as u\n"
                        "for a in sys.argv[1:]: x = bytes.fromhex(a); print(" +
                        expression + ")'";
  // An empty input becomes '', which still reaches sys.argv as an argument and so still yields its
  // line.
  for (const auto& input : inputs) command += " '" + ToHex(input) + "'";
  const auto result = RunCommand(command);
  // EXPECT rather than ASSERT, since googletest's fatal macros return without a value and do not
  // compile in a function returning one.
  EXPECT_EQ(result.status, 0) << command;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each newline ends a line and whatever follows the last one is dropped: "a\n\nb\n" gives "a",
  // "" and "b", with no fourth, empty entry.
  for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(result.out.substr(start, end - start));
  }
  return lines;
}

TEST(XMLUtils, XMLEncodeReplacesTheFiveSpecialCharacters) {
  // The fifth pair shows that text already encoded is encoded again. The fourth shows that the
  // ampersands brought in by replacements are not.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a<b", "a&lt;b"},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \t\n", "caf\xC3\xA9 \t\n"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(XMLEncode(input), expected) << input;
}

TEST(XMLUtils, URLEncodeAgreesWithPythonOutsideItsSafeMarks) {
  // Python's quote keeps "-_.~"; those are checked on their own below.
  std::string input;
  // The temporary string lives until the loop ends. Of the 256 byte values 252 remain, NUL among
  // them.
  for (char c : AllBytes() + "Hello, World/ 100% \xE2\x82\xAC") {
    if (std::string("-_.~").find(c) == std::string::npos) input += c;
  }
  const std::string encoded = URLEncode(input);
  // The empty safe set makes Python encode "/" too, which quoting keeps by default.
  EXPECT_EQ(Python("u.quote_from_bytes(x, safe=\"\")", {input}),
            std::vector<std::string>{encoded});
  EXPECT_EQ(URLDecode(encoded), input);
}

TEST(XMLUtils, URLEncodeKeepsOnlyDigitsAndLetters) {
  // The last pair states its length, because a string built from the literal alone would stop at
  // the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {" ", "%20"},
      {"/", "%2F"},
      {"-_.~", "%2D%5F%2E%7E"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(URLEncode(input), expected) << input;
    // Decodes the literal, not the encoder's result, so that matching errors in the two functions
    // cannot cancel out.
    EXPECT_EQ(URLDecode(expected), input) << expected;
  }
  const std::string all = AllBytes();
  EXPECT_EQ(URLDecode(URLEncode(all)), all);
}

TEST(XMLUtils, URLDecodeAgreesWithPythonOnMalformedEscapes) {
  // A "%" without two hex digits after it stays as it is, also at the very end of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"%2f%2F%e9%C3%a9", "//\xE9\xC3\xA9"},
      {"%", "%"},
      {"abc%", "abc%"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%G0", "%G0"},
      {"%%41", "%A"},
      {"%+1%-1% 1", "%+1%-1% 1"},
      {"100%25", "100%"},
      {"a%%%", "a%%%"},
  };
  std::vector<std::string> inputs;
  std::vector<std::string> decoded;
  for (const auto& [input, expected] : cases) {
    // In "%%41" the first "%" is followed by "%4" and stays, then "%41" becomes "A". The signs and
    // blanks in "%+1%-1% 1" are ones a lenient number parser would accept as part of a number.
    EXPECT_EQ(URLDecode(input), expected) << input;
    inputs.push_back(input);
    // Compared as hex, since decoded bytes need not be printable; the digits must be lowercase, as
    // Python's hex() writes them.
    decoded.push_back(ToHex(URLDecode(input)));
  }
  EXPECT_EQ(Python("u.unquote_to_bytes(x).hex()", inputs), decoded);
}

TEST(XMLUtils, OpenTagLinesUpFurtherAttributesUnderTheFirst) {
  struct Case {
    std::size_t level;
    std::string name;
    Attributes attributes;
    bool close;
    bool lineEnd;
    std::string expected;
  };
  // Further attributes are indented by two blanks per level plus the length of "<", the name and
  // one blank: level 1 with name "a" gives 2 + 1 + 1 + 1 = 5.
  const Case cases[] = {
      {1, "a", {{"x", "1"}, {"y", "2"}}, true, true, "  <a x = \"1\"\n     y = \"2\"/>\n"},
      {0, "Tag", {{"k", "v"}}, false, false, "<Tag k = \"v\">"},
      {2, "Tag", {}, true, false, "    <Tag/>"},
      {0, "Tag", {}, false, true, "<Tag>\n"},
      // Values go in as given: encoding them is the caller's business.
      {0, "T", {{"a", "<\"&"}, {"bb", ""}, {"c", "3"}}, false, true,
       "<T a = \"<\"&\"\n   bb = \"\"\n   c = \"3\">\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenTag(c.level, c.name, c.attributes, c.close, c.lineEnd), c.expected);
  }
}

TEST(XMLUtils, HeapStatisticsDumpIsSevenLinesThatParseAsXML) {
  const Attributes attributes = {
      {"name", "Job"},          {"itemSize", "96"},      {"minItemsInPage", "64"},
      {"minPageSize", "65536"}, {"itemCount", "3"},      {"fullPagesCount", "0"},
      {"partialPagesCount", "1"},
  };
  const std::string dump = OpenTag(0, "Heap", attributes, true, true);
  EXPECT_EQ(dump,
            "<Heap name = \"Job\"\n"
            "      itemSize = \"96\"\n"
            "      minItemsInPage = \"64\"\n"
            "      minPageSize = \"65536\"\n"
            "      itemCount = \"3\"\n"
            "      fullPagesCount = \"0\"\n"
            "      partialPagesCount = \"1\"/>\n");

  // Going through a file keeps the dump's quotes and line breaks out of the shell command.
  TempFile file(dump);
  const auto parsed = RunCommand(
      "python3 -c 'import sys, xml.etree.ElementTree as E; e = E.parse(sys.argv[1]).getroot();"
      " print(e.tag, *(k + \"=\" + v for k, v in e.attrib.items()))' " + file.Path());
  EXPECT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.out,
            "Heap name=Job itemSize=96 minItemsInPage=64 minPageSize=65536 itemCount=3 "
            "fullPagesCount=0 partialPagesCount=1\n");
}

TEST(XMLUtils, CloseTag) {
  EXPECT_EQ(CloseTag(0, "Tag", false), "</Tag>");
  EXPECT_EQ(CloseTag(2, "Tag", true), "    </Tag>\n");
}

TEST(XMLUtils, FormatXMLNodePutsEachElementAndAttributeOnItsOwnLine) {
  pugi::xml_document document;
  // Fatal on failure, as the later checks would only format null nodes. Loading turns "&amp;" into
  // "&", so its presence in the expected text shows that writing escapes it again.
  ASSERT_TRUE(document.load_string(
      "<Root a=\"1\" b=\"x&amp;y\"><Child c=\"3\"/><Child>text</Child><Empty/></Root>"));
  const pugi::xml_node root = document.child("Root");
  EXPECT_EQ(FormatXMLNode(root, 2),
            "<Root\n"
            "  a=\"1\"\n"
            "  b=\"x&amp;y\">\n"
            "  <Child\n"
            "    c=\"3\" />\n"
            "  <Child>text</Child>\n"
            "  <Empty />\n"
            "</Root>\n");
  // child() returns the first match, the one with the attribute. Formatted by itself it starts at
  // column 0, whatever its depth in the document, and the second argument sets the indent.
  EXPECT_EQ(FormatXMLNode(root.child("Child"), 4), "<Child\n    c=\"3\" />\n");
  EXPECT_EQ(FormatXMLNode(pugi::xml_node(), 2), "");
}

TEST(XMLUtils, CountBits) {
  // The sixth value holds each hex digit from 0 to F once, and those sixteen digits have 32 set
  // bits together.
  const std::pair<ui64, std::size_t> cases[] = {
      {0, 0},
      {~0ull, 64},
      {1, 1},
      {0x8000000000000000ull, 1},
      {0xF0F0F0F0F0F0F0F0ull, 32},
      {0x0123456789ABCDEFull, 32},
      {0x7FFFFFFFFFFFFFFEull, 62},
  };
  for (const auto& [value, set] : cases) {
    EXPECT_EQ(CountSetBits(value), set) << std::hex << value;
    EXPECT_EQ(CountClearBits(value), 64 - set) << std::hex << value;
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
