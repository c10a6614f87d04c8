/*
 * Checks the string helpers against fixed tables and, for hex and UTF-8, against the answers of
 * python3, which has to be installed for those two tests. Many tables pair an input with its
 * result and the offset where parsing stopped, since a parsed zero and a failed conversion look
 * alike without it. Bad arguments must raise an Exception with code 87, which
 * ExpectInvalidParameter compares together with its message.
 */
#include "ostrel/util/StringUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <sstream>

#include "RunCommand.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

// ADD_FAILURE records a missing exception without ending the test. An exception of another type is
// not caught here and reaches the test framework.
template <typename Call>
void ExpectError(Call call, OSTREL_UTIL_ERROR_CODE code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.errorCode, code);
    EXPECT_EQ(exception.message, message);
  }
}

template <typename Call>
void ExpectInvalidParameter(Call call) {
  ExpectError(call, 87, FormatErrorCode(87));
}

// length counts the whole buffer, terminator included: 4 keeps three characters and 7 just holds
// all six. The fill with x exposes a missing terminator.
TEST(StringUtils, CopyStringTruncatesAndAlwaysTerminates) {
  const struct {
    std::size_t length;
    const char* expected;
  } cases[] = {{1, ""}, {4, "abc"}, {7, "abcdef"}, {32, "abcdef"}};
  for (const auto& c : cases) {
    char destination[32];
    std::memset(destination, 'x', sizeof destination);
    CopyString(destination, c.length, "abcdef");
    EXPECT_STREQ(destination, c.expected) << c.length;
  }
  char destination[4];
  ExpectInvalidParameter([&] { CopyString(nullptr, 4, "a"); });
  ExpectInvalidParameter([&] { CopyString(destination, 0, "a"); });
  ExpectInvalidParameter([&] { CopyString(destination, 4, nullptr); });
}

// 2.25 lies exactly halfway between 2.2 and 2.3, so rounding to even gives 2.2, padded with zeros
// to five places.
TEST(StringUtils, FormatStringFormatsAnyLength) {
  EXPECT_EQ(FormatString("%s-%zu-%05.1f", "a", std::size_t{42}, 2.25), "a-42-002.2");
  EXPECT_EQ(FormatString("%s", ""), "");
  const std::string large(100000, 'z');
  EXPECT_EQ(FormatString("<%s>", large.c_str()), "<" + large + ">");
  // volatile makes the compiler load the pointer at run time, so it cannot treat the null format
  // as a known constant.
  const char* volatile noFormat = nullptr;
  ExpectInvalidParameter([&] { FormatString(noFormat, 1); });
}

TEST(StringUtils, StringToboolTakesOnlyTheExactWords) {
  // The stop offset tells a parsed false from no match. Leading white space stays skipped even
  // without a match, so "  yes" stops at 2, where strtol would go back to 0. What follows the word
  // is ignored: "truex" gives true and stops at 4.
  const struct {
    const char* text;
    bool value;
    std::ptrdiff_t stop;
  } cases[] = {
      {"  true", true, 6}, {"True", false, 0}, {"truex", true, 4}, {"\tfalse!", false, 6},
      {"  yes", false, 2}, {"", false, 0},     {"tru", false, 0},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(stringTobool(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.stop) << c.text;
  }
  ExpectInvalidParameter([] { stringTobool(nullptr); });
}

// Integer parsers behave as those of a 32-bit long (i8..ui32) or of 64 bits, then truncate.
TEST(StringUtils, IntegerParsersSaturateAndTruncateAs32BitLong) {
  using Parser = i64 (*)(const char*, char**, i32);
  // Each wrapper widens its result to i64, so one table can hold them all: signed types keep their
  // sign and a ui32 of 4294967295 stays positive.
  const Parser i8Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToi8(t, e, b); };
  const Parser i16Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToi16(t, e, b); };
  const Parser i32Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToi32(t, e, b); };
  const Parser i64Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToi64(t, e, b); };
  const Parser ui8Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToui8(t, e, b); };
  const Parser ui16Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToui16(t, e, b); };
  const Parser ui32Parser = [](const char* t, char** e, i32 b) -> i64 { return stringToui32(t, e, b); };
  const Parser codeParser = [](const char* t, char** e, i32) -> i64 {
    return stringToOSTREL_UTIL_ERROR_CODE(t, e);
  };
  const Parser timeParser = [](const char* t, char** e, i32) -> i64 { return stringTotime_t(t, e); };
  // Types narrower than 32 bits take the low bits of a 32-bit result: 300 becomes 300 - 256 = 44
  // as i8, and 70000 becomes 4464 as i16. For ui32 a minus sign negates modulo 2^32, so
  // -4294967295 gives 1, while -4294967296 is out of range and gives the maximum. On overflow stop
  // still lies behind all the digits; it is 0 when nothing could be converted.
  const struct {
    const char* name;
    Parser parser;
    const char* text;
    i32 base;
    i64 value;
    std::ptrdiff_t stop;
  } cases[] = {
      {"i8", i8Parser, "300", 10, 44, 3},
      {"i8", i8Parser, "-129", 10, 127, 4},
      // Saturates to 2147483647 first (a 64-bit long would give 0x...5E00 and so 0).
      {"i8", i8Parser, "3000000000", 10, -1, 10},
      {"i16", i16Parser, " 70000", 10, 4464, 6},
      {"i32", i32Parser, " \t+42x", 10, 42, 5},
      {"i32", i32Parser, "2147483648", 10, 2147483647, 10},
      {"i32", i32Parser, "-2147483649", 10, -2147483647 - 1, 11},
      {"i32", i32Parser, "99999999999999999999999", 10, 2147483647, 23},
      {"i32", i32Parser, "0x1F", 16, 31, 4},
      {"i32", i32Parser, "0x10", 0, 16, 4},
      {"i32", i32Parser, "010", 0, 8, 3},
      {"i32", i32Parser, "abc", 10, 0, 0},
      {"i32", i32Parser, "+-5", 10, 0, 0},
      {"i32", i32Parser, "- 5", 10, 0, 0},
      {"i32", i32Parser, "12", 99, 0, 0},  // invalid bases convert nothing
      {"i64", i64Parser, "12", 1, 0, 0},
      {"ui32", ui32Parser, "12", 37, 0, 0},
      {"i64", i64Parser, "9223372036854775808", 10, std::numeric_limits<i64>::max(), 19},
      {"i64", i64Parser, "-42", 10, -42, 3},
      {"ui8", ui8Parser, "256", 10, 0, 3},
      {"ui8", ui8Parser, "-1", 10, 255, 2},
      {"ui16", ui16Parser, "ffff1", 16, 0xfff1, 5},
      {"ui32", ui32Parser, "-1", 10, 4294967295, 2},
      {"ui32", ui32Parser, "4294967296", 10, 4294967295, 10},
      {"ui32", ui32Parser, "-4294967295", 10, 1, 11},
      {"ui32", ui32Parser, "-4294967296", 10, 4294967295, 11},
      {"ui32", ui32Parser, "-99999999999999999999999", 10, 4294967295, 24},
      {"ui32", ui32Parser, "  +7", 10, 7, 4},
      {"ui32", ui32Parser, "- 7", 10, 0, 0},
      {"ui32", ui32Parser, "", 10, 0, 0},
      {"code", codeParser, "4294967295", 10, -1, 10},
      {"code", codeParser, "87", 10, 87, 2},
      {"code", codeParser, "0x57", 10, 0, 1},  // base fixed at 10
      {"time_t", timeParser, "1734567890 ", 10, 1734567890, 10},
      {"time_t", timeParser, "-5", 10, -5, 2},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(c.parser(c.text, &end, c.base), c.value) << c.name << " " << c.text;
    EXPECT_EQ(end - c.text, c.stop) << c.name << " " << c.text;
    EXPECT_EQ(c.parser(c.text, nullptr, c.base), c.value) << c.name << " " << c.text;
    // A null text throws even in the rows with an invalid base such as 99, which otherwise just
    // give 0.
    ExpectInvalidParameter([&] { c.parser(nullptr, nullptr, c.base); });
  }
}

TEST(StringUtils, WideParsersFollowThe64BitParsers) {
  char* end = nullptr;
  // Negating 1 modulo 2^64 gives the largest value, and 2^64 itself is held at the same value, so
  // the result alone cannot tell them apart.
  EXPECT_EQ(stringToui64("-1", &end), std::numeric_limits<ui64>::max());
  EXPECT_EQ(stringToui64("18446744073709551616"), std::numeric_limits<ui64>::max());
  EXPECT_EQ(stringTosize_t(" 18446744073709551615x", &end), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(stringTosize_t("ff", nullptr, 16), 255u);
  EXPECT_EQ(stringTof64(" 1.5e3xyz", &end), 1500.0);
  EXPECT_STREQ(end, "xyz");
  EXPECT_EQ(stringTof32("0.1"), 0.1f);
  const char* text = "none";
  EXPECT_EQ(stringTof64(text, &end), 0.0);
  EXPECT_EQ(end, text);
  ExpectInvalidParameter([] { stringToui64(nullptr); });
  ExpectInvalidParameter([] { stringTosize_t(nullptr); });
  ExpectInvalidParameter([] { stringTof32(nullptr); });
  ExpectInvalidParameter([] { stringTof64(nullptr); });
}

TEST(StringUtils, ValuesFormatWithTheCallersFormats) {
  // By default f32 prints six decimals but f64 six significant digits, so 1734567890.0 loses
  // digits. An error code prints as unsigned: -1 becomes 4294967295, which the matching parser
  // turns back into -1.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {boolTostring(true), "true"},
      {boolTostring(false), "false"},
      {i8Tostring(-128), "-128"},
      {i16Tostring(-300), "-300"},
      {i32Tostring(std::numeric_limits<i32>::min()), "-2147483648"},
      {ui8Tostring(255), "255"},
      {ui16Tostring(65535), "65535"},
      {ui32Tostring(4294967295u), "4294967295"},
      {i64Tostring(std::numeric_limits<i64>::min()), "-9223372036854775808"},
      {ui64Tostring(std::numeric_limits<ui64>::max()), "18446744073709551615"},
      {size_tTostring(12345), "12345"},
      {f32Tostring(1.5f), "1.500000"},
      {f64Tostring(0.1), "0.1"},
      {f64Tostring(1734567890.0), "1.73457e+09"},
      {OSTREL_UTIL_ERROR_CODETostring(-1), "4294967295"},
      {OSTREL_UTIL_ERROR_CODETostring(87), "87"},
      {i32Tostring(42, "%04d"), "0042"},
      {ui32Tostring(255, "%x"), "ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);

  int object = 0;
  const std::string pointer = PointerTostring(&object);
  EXPECT_EQ(pointer.rfind("0x", 0), 0u);
  EXPECT_EQ(stringToui64(pointer.c_str(), nullptr, 16), reinterpret_cast<std::uintptr_t>(&object));
}

TEST(StringUtils, HexEncodeAndDecodeMatchPython) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const test::TempFile file(all);
  const test::CommandResult python = test::RunCommand(
      "python3 -c 'import sys; print(open(sys.argv[1], \"rb\").read().hex(), end=\"\")' " +
      file.Path());
  ASSERT_EQ(python.status, 0);
  EXPECT_EQ(HexEncodeBuffer(all), python.out);

  std::string upper = python.out;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<ui8> decoded = HexDecodeBuffer(upper);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), all);

  // out has no room for a terminator, so exactly four digits may be written and the string is
  // built with a length.
  char out[4];
  EXPECT_EQ(HexEncodeBuffer("\x00\xab", 2, out), 4u);
  EXPECT_EQ(std::string(out, 4), "00ab");
  ui8 bytes[2] = {};
  EXPECT_EQ(HexDecodeBuffer(std::string("00AB"), bytes), 2u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0xab);
}

TEST(StringUtils, HexDecodeRejectsBadText) {
  const std::string notHex = "hexBuffer is not a hex encoded buffer.";
  ExpectError([] { HexDecodeBuffer(std::string("0G")); }, -1, notHex);
  ExpectError([] { HexDecodeBuffer(std::string("G0")); }, -1, notHex);
  // Bytes before the bad pair are written.
  ui8 bytes[3] = {0xee, 0xee, 0xee};
  // Pairs are decoded as they are read, so a caller that catches the exception is left with a
  // partly filled buffer.
  ExpectError([&] { HexDecodeBuffer("1234zz", 6, bytes); }, -1, notHex);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(bytes[2], 0xee);

  // An odd or zero length is a fault of the argument and gives 87, while a bad digit gives -1.
  ExpectInvalidParameter([] { HexDecodeBuffer(std::string("abc")); });
  ExpectInvalidParameter([] { HexDecodeBuffer(std::string()); });
  ExpectInvalidParameter([] { HexDecodeBuffer(nullptr, 2); });
  ExpectInvalidParameter([] { HexDecodeBuffer("ab", 2, nullptr); });
  ExpectInvalidParameter([] { HexEncodeBuffer(std::string()); });
  ExpectInvalidParameter([] { HexEncodeBuffer(nullptr, 1); });
  char out[2];
  ExpectInvalidParameter([&] { HexEncodeBuffer("a", 0, out); });
  ExpectInvalidParameter([] { HexEncodeBuffer("a", 1, nullptr); });
}

TEST(StringUtils, HexFormatBufferLinesUpTheCharacterColumn) {
  const std::string full = "ABCDEFGHIJKLMNOP";
  const std::string fullRow =
      "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n";
  EXPECT_EQ(HexFormatBuffer(full), fullRow);
  // A byte takes three columns, so a full row has 16 * 3 = 48, then one space and the characters.
  // With a single byte the missing 15 * 3 = 45 columns are filled with spaces. Bytes 01, 7f and ff
  // are shown as dots.
  EXPECT_EQ(HexFormatBuffer(full + '\x01'), fullRow + "01  " + std::string(45, ' ') + ".\n");
  EXPECT_EQ(HexFormatBuffer(std::string("a\x7f\xff", 3)),
            "61 7f ff  " + std::string(39, ' ') + "a..\n");
  // Every row is as wide as a full one.
  std::istringstream rows(HexFormatBuffer(full + full + "xyz"));
  std::string row;
  int count = 0;
  while (std::getline(rows, row)) {
    EXPECT_EQ(row.size(), 48u + 1u + (count < 2 ? 16u : 3u));
    ++count;
  }
  EXPECT_EQ(count, 3);
  ExpectInvalidParameter([] { HexFormatBuffer(nullptr, 1); });
  ExpectInvalidParameter([] { HexFormatBuffer(std::string()); });
}

TEST(StringUtils, IsUTF8StringFindsTheFirstInvalidSequence) {
  // count is in code points, so the seven bytes of the fourth row give 4. The rejected rows
  // include overlong forms (c0 80), a surrogate (ed a0 80), values above U+10FFFF (f4 90 80 80),
  // and U+FFFE and U+FFFF. invalidAt is the start of the faulty sequence, not the byte that breaks
  // it: ab e2 82 gives 2.
  const struct {
    std::string text;
    std::ptrdiff_t invalidAt;  // -1 when valid
    std::size_t count;
  } cases[] = {
      {"A", -1, 1},
      {"\xc3\xa9", -1, 1},
      {"\xf0\x9f\x98\x80", -1, 1},
      {"a\xc3\xa9z\xe2\x82\xac", -1, 4},
      {"\xef\xbf\xbd", -1, 1},
      {"\xf4\x8f\xbf\xbf", -1, 1},
      {std::string("\0", 1), -1, 1},
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xef\xbf\xbe", 0, 0},
      {"\xef\xbf\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"ab\x80", 2, 0},
      {"ab\xe2\x82", 2, 0},
      {"\xe2\x28\xa1", 0, 0},
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    std::size_t count = 99;
    const char* invalid = IsUTF8String(c.text.data(), c.text.size(), &count);
    if (c.invalidAt < 0) {
      EXPECT_EQ(invalid, nullptr) << test::ToHex(c.text);
      EXPECT_EQ(count, c.count) << test::ToHex(c.text);
    } else {
      EXPECT_EQ(invalid, c.text.data() + c.invalidAt) << test::ToHex(c.text);
      EXPECT_EQ(count, 99u) << test::ToHex(c.text);  // not stored
    }
  }
  ExpectInvalidParameter([] { IsUTF8String(nullptr, 1); });
  ExpectInvalidParameter([] { IsUTF8String("a", 0); });
}

// Python's strict decoder agrees except on U+FFFE and U+FFFF, which this check rejects.
TEST(StringUtils, IsUTF8StringAgreesWithPython) {
  std::vector<std::string> samples;
  for (int a = 0; a < 256; ++a) {
    samples.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) samples.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Longer samples use only bytes at the limits: 80 to bf bounds a continuation byte, 8f/90 and
  // 9f/a0 the narrower second-byte ranges of some leads, and be and bf can end U+FFFE and U+FFFF.
  const int edges[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbd, 0xbe, 0xbf, 0xc0, 0xff};
  for (int lead = 0xe0; lead <= 0xf7; ++lead) {
    for (const int b : edges) {
      for (const int c : edges) {
        samples.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
        // The x in front moves a faulty sequence to offset 1, so returning the start of the input
        // would fail.
        for (const int d : {0x7f, 0x80, 0xbf, 0xc0}) {
          samples.push_back({'x', static_cast<char>(lead), static_cast<char>(b),
                             static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  // One line of hex for each sample keeps newlines and zero bytes in the samples from breaking up
  // the file.
  std::string input;
  for (const auto& sample : samples) input += test::ToHex(sample) + "\n";
  const test::TempFile file(input);
  // The script decodes the text before the first decoding error, then looks for U+FFFE or U+FFFF
  // in it, because such a character comes earlier and must win. Its index counts characters, so
  // the text before it is encoded again to get a byte offset.
  const char* script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    data = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        text, start = data.decode(\"utf-8\"), None\n"
      "    except UnicodeDecodeError as e:\n"
      "        text, start = data[:e.start].decode(\"utf-8\"), e.start\n"
      "    bad = [i for i, ch in enumerate(text) if ch in \"\\ufffe\\uffff\"]\n"
      "    if bad:\n"
      "        print(\"bad\", len(text[:bad[0]].encode(\"utf-8\")))\n"
      "    elif start is not None:\n"
      "        print(\"bad\", start)\n"
      "    else:\n"
      "        print(\"ok\", len(text))\n";
  const test::TempFile scriptFile(script);
  const test::CommandResult python = test::RunCommand("python3 " + scriptFile.Path() + " " + file.Path());
  ASSERT_EQ(python.status, 0);
  std::istringstream expected(python.out);
  for (const auto& sample : samples) {
    std::string verdict;
    std::size_t number = 0;
    // Samples and output are matched by position alone, so a missing line ends the test here
    // instead of shifting the later comparisons.
    ASSERT_TRUE(expected >> verdict >> number);
    std::size_t count = 0;
    const char* invalid = IsUTF8String(sample.data(), sample.size(), &count);
    if (verdict == "ok") {
      EXPECT_EQ(invalid, nullptr) << test::ToHex(sample);
      EXPECT_EQ(count, number) << test::ToHex(sample);
    } else {
      EXPECT_EQ(invalid, sample.data() + number) << test::ToHex(sample);
    }
  }
}

TEST(StringUtils, TrimAndCaseCopies) {
  // A null text counts as empty here, unlike in the parsers, which throw. White space between
  // other characters is kept.
  const struct {
    const char* text;
    const char* left;
    const char* right;
    const char* both;
  } cases[] = {
      {"  a b \t", "a b \t", "  a b", "a b"},
      {"\n\v\f\r x", "x", "\n\v\f\r x", "x"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimLeftSpaces(c.text), c.left);
    EXPECT_EQ(TrimRightSpaces(c.text), c.right);
    EXPECT_EQ(TrimSpaces(c.text), c.both);
  }
  // Bytes outside ASCII pass unchanged.
  EXPECT_EQ(StringToLower("AbC-1\xc3\x89"), "abc-1\xc3\x89");
  // The upper-case form of c3 a9 in UTF-8 would be c3 89, but the two bytes stay as they are.
  EXPECT_EQ(StringToUpper("AbC-1\xc3\xa9"), "ABC-1\xc3\xa9");
  EXPECT_EQ(StringToLower(nullptr), "");
  EXPECT_EQ(StringToUpper(nullptr), "");
}

TEST(StringUtils, StringCompareIgnoreCaseOrdersLikeTheCLibrary) {
  // Only the sign is compared, since the C convention fixes no more than that. B sorts after a
  // because case is folded first; as raw ASCII, 0x42 comes before 0x61. The count -1 becomes the
  // largest size_t and so sets no practical limit, while 3 leaves X and y out of the comparison.
  const struct {
    const char* a;
    const char* b;
    std::size_t count;
    int sign;
  } cases[] = {
      {"abc", "ABC", static_cast<std::size_t>(-1), 0},
      {"abc", "abd", static_cast<std::size_t>(-1), -1},
      {"B", "a", static_cast<std::size_t>(-1), 1},
      {"ab", "abc", static_cast<std::size_t>(-1), -1},
      {"abcX", "ABCy", 3, 0},
      {"x", "y", 0, 0},
  };
  for (const auto& c : cases) {
    const int result = StringCompareIgnoreCase(c.a, c.b, c.count);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " " << c.b;
  }
  EXPECT_EQ(StringCompareIgnoreCase("Hello", "hELLO"), 0);
  ExpectInvalidParameter([] { StringCompareIgnoreCase(nullptr, "a"); });
  ExpectInvalidParameter([] { StringCompareIgnoreCase("a", nullptr); });
}

TEST(StringUtils, HashStringXorsSignedBytes) {
  // The second argument is a modulus; at this value it leaves smaller hashes unchanged.
  const std::size_t whole = std::numeric_limits<std::size_t>::max();
  // The results fit a start of 5381 and, for each byte, a multiplication by 33 followed by an xor:
  // the empty string gives 5381 % 1000 = 381, and a gives 177573 ^ 0x61 = 177604. A modulus of 10
  // reduces that to 4, and 0 is refused.
  EXPECT_EQ(HashString("", 1000), 381u);
  EXPECT_EQ(HashString("a", whole), 177604u);
  EXPECT_EQ(HashString("hello", whole), 210631454183u);
  // Bytes above 0x7f are sign-extended before the xor.
  EXPECT_EQ(HashString("\xff", whole), 18446744073709374042u % whole);
  EXPECT_EQ(HashString("\xc3\xa9", whole), 5859471u);
  EXPECT_EQ(HashString("ostrel_util", whole), 13774601160692719501u);
  EXPECT_EQ(HashString("a", 10), 4u);
  ExpectInvalidParameter([] { HashString("a", 0); });
}

TEST(StringUtils, JoinAndCommonPrefix) {
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ","), "a,b,c");
  EXPECT_EQ(JoinStrings({"a"}, ", "), "a");
  EXPECT_EQ(JoinStrings({"", ""}, "--"), "--");
  EXPECT_EQ(JoinStrings({}, ","), "");

  // The shortest string bounds the prefix, as ab does in the first row, and one string with a
  // different start empties it. An empty list is no error.
  const struct {
    std::vector<std::string> strings;
    const char* prefix;
  } cases[] = {
      {{"abc", "abd", "ab"}, "ab"},
      {{"abc", "xyz"}, ""},
      {{"same"}, "same"},
      {{"interstellar", "internet", "interval", "\xc3\xa9"}, ""},
      {{"interstellar", "internet", "interval"}, "inter"},
      {{"", "a"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLongestCommonPrefix(c.strings), c.prefix);
}

TEST(StringUtils, LevelColors) {
  // Levels 1 to 4 have values of their own; 0 and the tested levels above 4 fall back to 7.
  const std::pair<ui32, ui16> cases[] = {{1, 4}, {2, 6}, {3, 2}, {4, 5}, {0, 7}, {5, 7}, {99, 7}};
  for (const auto& [level, color] : cases) EXPECT_EQ(GetLevelColor(level), color) << level;
}

}  // namespace
}  // namespace util
}  // namespace ostrel
