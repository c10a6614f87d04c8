// The API's JSON document reader against the library's own parser: the same document (every
// node's type, every double's bits, member names and order) or a refusal on both sides, over
// each grammar rule's edges, every UTF-8 and escape class, truncations, generated documents and
// their mutations; its own bounds on nesting and on what the document holds, which it prices
// before it builds anything; and a member read alone.

#include "json_document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_difference.h"
#include "peak_memory.h"

namespace vexo::api {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// Each test feeds texts to expect_read_as_the_library_does, which parses a text with both readers
// and compares the two results node by node, or checks that both refused. The texts come from
// fixed lists, from loops over byte values and offsets, and from document_generator, whose single
// random engine makes every text depend on the draws before it. Limits of nesting and memory have
// no counterpart in the library call, so those tests state their expected outcome directly. The
// depth below is the one passed wherever a test does not set its own, and texts meant only for
// comparison must nest no deeper.
constexpr std::size_t max_depth = 100;

// The text with bytes outside printable ASCII written as \xNN, for failure messages.
std::string printable(const std::string& text) {
  // Only the first 300 bytes are shown, but the suffix gives the full size, so a failure on a
  // 5,000 byte string stays readable.
  std::string out;
  for (const char c : text.substr(0, 300)) {
    // Plain char may be signed, and a negative value would give a negative index into digits
    // below. As unsigned, 0xC3 splits into 12 and 3 and prints as \xC3.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xF]);
    }
  }
  return text.size() > 300 ? out + "... (" + std::to_string(text.size()) + " bytes)" : out;
}

// An empty optional means refused, which keeps a refusal apart from the text null, read as a JSON
// null inside a filled optional.
std::optional<json> library_document(const std::string& text) {
  try {
    return json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Agreement is required on acceptance and on content, but not on the wording of a refusal. Only
// std::runtime_error counts as a refusal by parse_json_document; another kind of exception leaves
// this function and fails the test.
void expect_read_as_the_library_does(const std::string& text) {
  const std::optional<json> library = library_document(text);
  std::optional<json> ours;
  std::string refusal;
  try {
    ours = parse_json_document(text, max_depth);
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  if (!library) {
    EXPECT_FALSE(ours) << printable(text) << ": read, where the library refuses";
  } else if (!ours) {
    ADD_FAILURE() << printable(text) << ": refused (" << refusal << "), where the library reads";
  } else {
    // The strict comparison matters here: operator== would let 1 pass for 1.0 and -0.0 for 0.0, so
    // a wrong number type would go unnoticed.
    EXPECT_EQ(json_difference(*ours, *library), "") << printable(text);
  }
}

// The depth counts only the repeated openings, and brackets in inner add to it: nested(2, "[",
// "[]", "]") gives [[[]]], three levels.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDocument, ReadsAndRefusesAsTheLibraryDoes) {
  // Texts with a zero byte need the s suffix, since a conversion from a plain literal would stop
  // at that byte. Literals such as "\xEF" "1" are split because a hex escape takes every hex digit
  // after it, and would swallow the 1.
  const std::vector<std::string> texts = {
      // Literals, whitespace and what may follow the value.
      "", " ", "\t\n\r ", "null", "true", "false", " true ", "nul", "tru", "fals", "truex", "nulll", "NULL", "True",
      "\f1", "\v1", "1\f", "\xC2\xA0" "1", "1 2", "{} {}", "[]]", "{}}", "1,", "\"a\"\"b\"", "1 \0 garbage"s, "1\0"s,
      "\0"s, "\0 1"s, " \0"s, "[1\0]"s, "[1]\0]"s, "\"a\0\""s, "/**/1", "1//c", "1/*c*/", "#1", "x", "'a'",
      // Byte order marks, whole and partial.
      "\xEF\xBB\xBF" "1", "\xEF\xBB\xBF", "\xEF\xBB" "1", "\xEF" "1", "\xEF", "\xEF\xBB", " \xEF\xBB\xBF" "1",
      "\xEF\xBB\xBF\xEF\xBB\xBF" "1", "\xEF\xBB\xBF \"x\"", "\xBB\xBF" "1", "\xEF\xBB\xBE" "1", "\xEF\xBB\xBF{}",
      // Numbers: the grammar.
      "0", "-0", "-", "+1", "01", "-01", "00", "1.", ".5", "1.e5", "1e", "1e+", "1e-", "1E5", "1e+5", "1e-5",
      "1.5E-3", "-0.0", "0.0", "-0e0", "0e", "1.0e+", "1ee5", "1.2.3", "1-2", "-a", "0x10", "1_000", "[01]", "[-]",
      "[1.]", "Infinity", "-Infinity", "NaN", "[1e]", "{\"a\":1.}",
      // Numbers: types and ranges.
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "9223372036854775807", "9223372036854775808", "-18446744073709551616", "-18446744073709551615",
      "00000000000000000000", "1e400", "-1e400", "1E400", "1e-400", "-1e-400", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308", "4.9e-324", "5e-324",
      "2.4703282292062328e-324", "2.4703282292062327e-324", "2.2250738585072011e-308", "2.2250738585072014e-308",
      "0.1000000000000000055511151231257827021181583404541015625", "9007199254740993", "9007199254740993.0",
      "123456789012345678901234567890", "1" + std::string(400, '0'), "-1" + std::string(400, '0'),
      "0." + std::string(400, '0') + "1", "1e-9999999999", "1e99999999999999999999", "0e-99999", "0e99999",
      "-0e99999", "1." + std::string(800, '9'), "[1e400]", "{\"a\":-1e400}", "[1,2e308,3]",
      // Arrays.
      "[]", "[ ]", "[", "]", "[1", "[1,", "[1,]", "[,1]", "[1 2]", "[1,,2]", "[[]]", "[[],[]]", "[1:2]",
      "[\"a\" \"b\"]", " [ 1 , [ true , null ] , { } ] ", "[}", "{]",
      // Objects, with duplicate names.
      "{}", "{ }", "{", "}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{a:1}", "{1:1}", "{null:1}",
      "{\"a\":1 \"b\":2}", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"c\":3}", "{\"a\":{\"x\":1},\"a\":[2]}",
      "{\"a\":[1],\"a\":{}}", "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":{\"b\":1},\"a\":{\"c\":2}}", "{'a':1}", "{\"\":0}",
      "{\"a\":1}}", "{\"a\"::1}", "{\"a\":1,,\"b\":2}", "{\"a\\u0000b\":1,\"a\":2}", "{\"\\u00e9\":1,\"\xC3\xA9\":2}",
      // Strings and escapes.
      "\"\"", "\"a", "\"", "\"\\", "\"\\\"", "\"\\\"\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\a\"", "\"\\x41\"",
      "\"\\U0041\"", "\"\\'\"", "\"\\0\"", "\"\\u0000\"",
      "\"\\u0041\\u00e9\\u00E9\\u20AC\\uFFFF\\u0080\\u07FF\\u0800\"", "\"\\u004\"", "\"\\u004g\"", "\"\\u\"",
      "\"\\u12\"", "\"\\u12", "\"\\u\\u1234\"", "\"\\ ", "\"\\\n\"", "\"\x7F\"", "\"\t\"", "\"a\nb\"", "\"\\\\\"",
      "\"\\/\"",
      // Surrogates.
      "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\"", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\\"", "\"\\ud800\\n\"",
      "\"\\ud800\\u0041\"", "\"\\ud800\\ud800\"", "\"\\udc00\"", "\"\\udfff\\ud800\"", "\"\\udbff\\udfff\"",
      "\"\\ud800\\udc00\"", "\"\\ud800\\u\"", "\"\\ud800\\udc0\"", "\"\\ud800\\uZZZZ\"", "\"\\ud800\\udc00",
      "\"\\ud800\\", "\"\\ud800", "\"\\ud800\\udbff\\udc00\"", "\"\\ud7ff\\ue000\"",
      // Raw UTF-8 that is not well formed: surrogates, overlong forms, past U+10FFFF, stray bytes.
      "\"\xED\xA0\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\x9F\xBF\"",
      "\"\xF0\x80\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
      "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xF0\x9F\x98\"", "\xC3\xA9",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBF\"]",
      // The envelope the API reads, with a long payload.
      "{\"verb\":\"SET\",\"path\":\"/test/echo\",\"msgId\":\"b\",\"payload\":{\"values\":[\"" +
          std::string(3300, 'x') + "\"]}}",
      "\"" + std::string(5000, 'y') + "\\u00e9\"", "\"" + std::string(5000, 'y') + "\\\"\"",
      "\"" + std::string(5000, 'y') + "\\ud83d\\ude00\"", "\"" + std::string(5000, 'y'),
  };
  for (const std::string& text : texts) expect_read_as_the_library_does(text);
}

// Every byte below 0x20 refused in a string, at every place among the bytes read at once.
TEST(JsonDocument, ControlBytesAndSpecialBytesAtEveryAlignment) {
  for (int byte = 0; byte < 0x20; ++byte) {
    expect_read_as_the_library_does("\"" + std::string(1, static_cast<char>(byte)) + "\"");
  }
  // Some of these leave the string well-formed and others break it. The lone backslash does so in
  // two ways below: before z it is a bad escape, and before the closing quote it escapes that
  // quote, so the string never ends.
  const std::vector<std::string> specials = {"\"", "\\n", "\\u00e9", "\x1F", "\x7F", "\xC3\xA9",
                                             "\xF0\x9F\x98\x80", "\x80", "\\", "\xE2\x82", "\0"s};
  for (const std::string& special : specials) {
    // Twenty offsets put the special byte at indexes 1 to 20 in the first form, which covers every
    // remainder modulo 8 and 16. There 24 more bytes follow it inside the string; in the second
    // form the text ends two bytes after it, so a reader taking several bytes at once also meets
    // the end of its input.
    for (std::size_t offset = 0; offset < 20; ++offset) {
      expect_read_as_the_library_does("\"" + std::string(offset, 'x') + special + std::string(24, 'z') + "\"");
      expect_read_as_the_library_does("[\"" + std::string(offset, 'x') + special + "\"]");
    }
  }
}

// Every lead byte from 0x80 with continuation bytes at the edges of every range, whole and cut
// short.
TEST(JsonDocument, EveryUtf8Class) {
  // The second byte is where UTF-8 ranges depend on the lead: E0 needs A0 to BF, ED 80 to 9F, F0
  // 90 to BF and F4 80 to 8F. Both sides of each of those limits are here.
  const std::vector<int> edges = {0x00, 0x20, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // The set drops repeats. Each lead has 11 * 4 * 4 = 176 combinations, and their one byte
  // prefixes are all the same text; what remains per lead is 1 + 11 + 44 + 176 = 232 texts.
  std::set<std::string> texts;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (const int second : edges) {
      for (const int third : {0x7F, 0x80, 0xBF, 0xC0}) {
        for (const int fourth : {0x7F, 0x80, 0xBF, 0xC0}) {
          // The brace list keeps a second byte of 0x00 as part of the string, where a C string
          // would end.
          const std::string bytes = {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                     static_cast<char>(fourth)};
          for (std::size_t length = 1; length <= bytes.size(); ++length) {
            texts.insert("\"" + bytes.substr(0, length) + "\"");
          }
        }
      }
    }
  }
  for (const std::string& text : texts) expect_read_as_the_library_does(text);
}

TEST(JsonDocument, EveryTruncationOfADocument) {
  // The text mixes multi-byte units so that cuts fall inside the byte order mark, an escape, a
  // surrogate pair, a raw UTF-8 sequence, a number and a literal.
  const std::string document =
      "\xEF\xBB\xBF{\"verb\":\"SET\",\"path\":\"/p\\u00e9\\ud83d\\ude00\",\"n\":[-0,0.5e-3,18446744073709551615,"
      "-9223372036854775808,1E2,-0.0,12],\"t\":true,\"f\":false,\"z\":null,\"s\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"\","
      "\"o\":{\"\":{}},\"a\":[[],[{}]], \"x\" : 1 } ";
  // If the whole document were refused, the loop could pass by comparing nothing but refusals.
  ASSERT_TRUE(library_document(document));
  // Both ends are included: length 0 is the empty text and the last one is the whole document.
  for (std::size_t length = 0; length <= document.size(); ++length) {
    expect_read_as_the_library_does(document.substr(0, length));
  }
}

// Text from a small grammar that favours the edges: odd whitespace, numbers at their bounds,
// every escape, surrogates whole and broken, raw UTF-8 and raw bytes.
class document_generator {
 public:
  // A fixed seed repeats the same texts from run to run with one standard library;
  // uniform_int_distribution may draw differently in another.
  explicit document_generator(std::uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string text;
    if (chance(20)) text += "\xEF\xBB\xBF";
    value(text, 0);
    whitespace(text);
    return text;
  }

  // The text with a few bytes replaced, removed, inserted or repeated.
  std::string mutated(std::string text) {
    // The s suffix keeps the final zero byte as one of the choices.
    static const std::string interesting = "\"\\{}[],:0-.eE+u \x7F\x80\xBF\xC3\xED\xF0\xFF\0"s;
    const int edits = 1 + pick(3);
    // The loop stops when erasing has emptied the text, because pick(0) would ask for the invalid
    // range 0 to -1.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(text.size())));
      switch (pick(4)) {
        case 0:
          text[at] = chance(50) ? interesting[static_cast<std::size_t>(pick(static_cast<int>(interesting.size())))]
                                : static_cast<char>(pick(256));
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, interesting[static_cast<std::size_t>(pick(static_cast<int>(interesting.size())))]);
          break;
        default:
          // Copies up to 7 bytes starting at the position and puts them before themselves: [1] at
          // 0 with 2 bytes becomes [1[1]. Near the end substr takes what is left, and a length of
          // 0 changes nothing.
          text.insert(at, text.substr(at, static_cast<std::size_t>(pick(8))));
          break;
      }
    }
    return text;
  }

 private:
  // The distribution includes both bounds, hence n - 1. n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }
  // The result refers into the given vector. Callers that pass a temporary must use it within the
  // same statement, as the appends below do.
  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }

  void whitespace(std::string& text) {
    // The empty string is listed three times so that 3 draws in 7 add nothing.
    static const std::vector<std::string> spaces = {"", "", "", " ", "\n", "\t", "\r\n  "};
    text += one_of(spaces);
  }

  void value(std::string& text, int depth) {
    whitespace(text);
    // Kinds 0 and 1 are containers and are offered only down to depth 4, so a generated document
    // has at most 5 levels. The up to 3 edits of mutated add at most 7 bytes each, which keeps
    // mutations far below max_depth too, where the depth limit cannot cause a disagreement.
    const int kind = depth > 4 ? 2 + pick(3) : pick(5);
    if (kind == 0) {
      text += '[';
      // Zero items are possible, which gives empty arrays, and empty objects in the same way
      // below.
      const int items = pick(4);
      for (int i = 0; i < items; ++i) {
        if (i > 0) text += ',';
        value(text, depth + 1);
      }
      whitespace(text);
      text += ']';
    } else if (kind == 1) {
      text += '{';
      const int members = pick(4);
      for (int i = 0; i < members; ++i) {
        if (i > 0) text += ',';
        whitespace(text);
        // Drawing from three fixed names makes duplicates within one object likely, so the
        // handling of repeated members is exercised.
        if (chance(30)) {
          text += one_of(std::vector<std::string>{"\"a\"", "\"b\"", "\"\""});
        } else {
          string(text);
        }
        whitespace(text);
        text += ':';
        value(text, depth + 1);
      }
      whitespace(text);
      text += '}';
    } else if (kind == 2) {
      number(text);
    } else if (kind == 3) {
      string(text);
    } else {
      text += one_of(std::vector<std::string>{"true", "false", "null"});
    }
    whitespace(text);
  }

  void number(std::string& text) {
    static const std::vector<std::string> edges = {
        "0", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "9223372036854775807", "1e308", "1.7976931348623157e308", "2e308", "4.9e-324", "2e-324", "1e-400", "-0.0",
        "2.2250738585072011e-308", "0.30000000000000004"};
    if (chance(40)) {
      text += one_of(edges);
      return;
    }
    if (chance(30)) text += '-';
    // One to 22 digits straddle the 64-bit integer limits: 18446744073709551615 has 20 digits, so
    // longer numbers have to become doubles.
    const int digits = 1 + pick(22);
    // The first digit is never 0, since JSON forbids a leading zero before other digits; zeros
    // come from the edges above.
    text += static_cast<char>('1' + pick(9));
    for (int i = 1; i < digits; ++i) text += static_cast<char>('0' + pick(10));
    if (chance(40)) {
      text += '.';
      const int fraction = 1 + pick(20);
      for (int i = 0; i < fraction; ++i) text += static_cast<char>('0' + pick(10));
    }
    if (chance(40)) {
      text += one_of(std::vector<std::string>{"e", "E", "e+", "e-", "E-"});
      // Exponents are mostly below 30, and one in five times go up to 999, past the range of a
      // double in either direction.
      text += std::to_string(pick(chance(20) ? 1000 : 30));
    }
  }

  void string(std::string& text) {
    // The pieces include lone surrogates, which make the document invalid, so generated texts
    // already contain refusals before they are mutated.
    static const std::vector<std::string> pieces = {
        "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00E9", "\\u20ac",
        "\\uFFFF", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\\ud800", "\\udc00", "\\ud800\\u0041", "\xC3\xA9",
        "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F", " ", "/"};
    text += '"';
    const int parts = pick(6);
    for (int i = 0; i < parts; ++i) {
      if (chance(50)) {
        // Plain runs of up to 39 bytes place the next piece at varying distances from the opening
        // quote.
        text += std::string(static_cast<std::size_t>(pick(40)), static_cast<char>('a' + pick(26)));
      } else if (chance(95)) {
        text += one_of(pieces);
      } else {
        // About one part in 40 is an arbitrary byte. It may be a quote that closes the string
        // early, a control byte or half of a UTF-8 sequence.
        text += static_cast<char>(pick(256));
      }
    }
    text += '"';
  }

  std::mt19937 random_;
};

TEST(JsonDocument, GeneratedDocumentsAndTheirMutations) {
  document_generator generator(20240611);
  for (int i = 0; i < 3000; ++i) {
    const std::string document = generator.document();
    expect_read_as_the_library_does(document);
    // Each mutation starts from the generated document, not from the previous mutation, so damage
    // does not build up: 3,000 rounds give 15,000 texts.
    for (int j = 0; j < 4; ++j) expect_read_as_the_library_does(generator.mutated(document));
  }
}

TEST(JsonDocument, NestingAtTheBoundIsReadAndPastItRefused) {
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"a\":", "}"}}) {
    // Covers 99, 100 and 101 levels. The inner [] is a level itself, so the helper gets one less:
    // 99 openings around [] make exactly 100.
    for (std::size_t levels = max_depth - 1; levels <= max_depth + 1; ++levels) {
      const std::string text = nested(levels - 1, open, "[]", close);
      if (levels <= max_depth) {
        expect_read_as_the_library_does(text);
      } else {
        EXPECT_THROW(parse_json_document(text, max_depth), std::runtime_error) << levels << " levels";
        // The library must read the same text, which shows that depth alone is the reason for the
        // refusal.
        EXPECT_TRUE(library_document(text)) << levels << " levels";
      }
    }
  }
  // A bound of 0 still admits a scalar, because only arrays and objects count as levels.
  EXPECT_EQ(parse_json_document("1", 0), json(1u));
  EXPECT_THROW(parse_json_document("[]", 0), std::runtime_error);
  EXPECT_EQ(parse_json_document("[[]]", 2), json::parse("[[]]"));
  EXPECT_THROW(parse_json_document("[[]]", 1), std::runtime_error);
  // Far deeper than any stack holds, when a caller allows it.
  const std::string deep = nested(1'000'000, "[", "", "]");
  // Only the size of the outermost array is checked. json_difference recurses once per level and
  // would exhaust the stack on a million of them.
  EXPECT_EQ(parse_json_document(deep, 2'000'000).size(), 1u);
}

TEST(JsonDocument, RefusalNamesTheByteOffset) {
  // The offset is where the offending element begins, not where reading stopped: the bad escape in
  // "ab\q" is reported at its backslash, byte 3, and 1e400 at its first digit.
  const struct {
    std::string text;
    const char* where;
  } cases[] = {
      {"[1,x]", "at byte 3"},   {"", "at byte 0"},          {"{\"a\" 1}", "at byte 5"}, {"\"ab\\q\"", "at byte 3"},
      {"[1e400]", "at byte 1"}, {"\"\xC3(\"", "at byte 1"}, {"[[[]]]", "at byte 2"},
  };
  for (const auto& c : cases) {
    try {
      // The bound of 2 is there for the last case, whose third bracket at byte 2 goes too deep.
      // The others nest one level at most, so it does not affect them.
      parse_json_document(c.text, 2);
      ADD_FAILURE() << printable(c.text) << ": read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << printable(c.text) << ": " << e.what();
    }
  }
}

// A separator within the item also ends the result, so callers append one last item to avoid a
// trailing comma.
std::string repeated(const std::string& item, std::size_t count) {
  std::string text;
  text.reserve(item.size() * count);
  for (std::size_t n = 0; n < count; ++n) text += item;
  return text;
}

// What a document holds is priced from its text before anything is built: any bound below what
// building it takes refuses it, before it takes anything, and the price is not far above that.
TEST(JsonDocument, ADocumentPastItsBoundIsRefusedBeforeItIsBuilt) {
  if (!test::memory_measured()) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  // Each shape stresses another cost: many small containers, plain values, string storage, or
  // member names. The nested one has 49 arrays and 49 objects, 98 levels, and so stays within
  // max_depth.
  const std::pair<const char*, std::string> shapes[] = {
      {"empty objects", "[" + repeated("{},", 300000) + "{}]"},
      {"empty arrays", "[" + repeated("[],", 300000) + "[]]"},
      {"numbers", "[" + repeated("1,", 400000) + "1]"},
      {"short strings", "[" + repeated("\"ab\",", 200000) + "\"ab\"]"},
      {"long strings", "[" + repeated("\"" + std::string(1000, 's') + "\",", 1000) + "1]"},
      {"members", "{" + [] {
         std::string members;
         for (int n = 0; n < 100000; ++n) members += "\"member" + std::to_string(n) + "\":" + std::to_string(n) + ",";
         return members;
       }() + "\"last\":null}"},
      {"nested", repeated("[{\"a\":", 49) + "1" + repeated("}]", 49)},
  };
  // The first exception a process throws maps the unwinder's tables: not what refusing costs.
  EXPECT_THROW(parse_json_document("[1]", max_depth, 0), std::runtime_error);
  for (const auto& [what, text] : shapes) {
    SCOPED_TRACE(what);
    // The cost of building is measured rather than computed, and the bounds below are derived from
    // it.
    const std::size_t built = test::resident_peak_growth([&] { parse_json_document(text, max_depth); });
    std::size_t refused = built;
    refused = test::resident_peak_growth([&] {
      // Nine tenths of the measured growth must be refused, which fails if the price is estimated
      // too low.
      EXPECT_THROW(parse_json_document(text, max_depth, built * 9 / 10), std::runtime_error);
    });
    EXPECT_LT(refused, std::size_t{256} << 10);
    // This is the limit on the other side: a price too high would refuse a document that fits. If
    // building took 40 MiB, a bound of 36 MiB must refuse it and one of 121 MiB must read it with
    // the same result.
    EXPECT_EQ(parse_json_document(text, max_depth, 3 * built + (1 << 20)), parse_json_document(text, max_depth));
  }
}

TEST(JsonDocument, AMemberIsReadAloneAsTheDocumentHoldsIt) {
  // Either name selects the member. The texts use one or the other, and one spells a letter of the
  // name as an escape, so names have to be compared after decoding.
  const std::initializer_list<std::string_view> msg_id = {"msgId", "msg_id"};
  const struct {
    const char* what;
    std::string text;
    // A JSON null stands for no member found. Text cut after the member still yields it, while
    // text cut inside its value yields null.
    json member;
  } cases[] = {
      {"a string", R"({"verb": "GET", "msgId": "a"})", "a"},
      {"the last of two", R"({"msgId": "a", "msgId": "b"})", "b"},
      {"the other name", R"({"msg_id": "c"})", "c"},
      {"a name with escapes", R"({"msg\u0049d": "d"})", "d"},
      {"a number", R"({"msgId": 17})", 17u},
      {"not in a member below the top", R"({"payload": {"msgId": "inner"}, "msgId": "outer"})", "outer"},
      {"only below the top", R"({"payload": {"msgId": "inner"}})", json()},
      {"after strings of brackets and quotes", R"({"x": "\"}{[", "y": ["]", {"z": "}"}], "msgId": "e"})", "e"},
      {"with the text cut after it", R"({"msgId": "f", "payload": [{}, {)", "f"},
      {"cut in it", R"({"msgId": "cut)", json()},
      {"a byte order mark first", "\xEF\xBB\xBF{\"msgId\": \"g\"}", "g"},
      {"in no object", R"(["msgId", "h"])", json()},
      {"none", R"({"verb": "GET"})", json()},
      {"after 300,000 empty objects", R"({"extra": [)" + repeated("{},", 300000) + R"({}], "msgId": "late"})", "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the measured lambda so that the value is still there for the comparison.
    json alone;
    const std::size_t growth = test::resident_peak_growth([&] { alone = parse_json_member(c.text, msg_id, max_depth, 1 << 20); });
    EXPECT_EQ(alone, c.member);
    // The values are compared in every build, and only the memory check depends on usable
    // measurements. In the last case, even one byte for each of the 300,001 skipped objects would
    // exceed the 256 KiB allowed.
    if (test::memory_measured()) {
      EXPECT_LT(growth, std::size_t{256} << 10) << "built what it skips";
    }
  }
}

}  // namespace
}  // namespace vexo::api
