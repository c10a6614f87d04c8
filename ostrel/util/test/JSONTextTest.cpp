/*
 * Exercises the JSON reader, the writer and the nesting counter from three sides: tables of
 * literal cases, trees built in code and then formatted, and documents exchanged with a python
 * script through temporary files. Small helpers wrap ParseValue and FormatValue so that a case
 * shrinks to a text and an expected value, message or layout. Many tests close the loop by parsing
 * what Format wrote, and the peer tests put python between the two, so that a mistake made alike
 * by reader and writer still shows.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONNesting.h"

namespace ostrel {
namespace util {
namespace JSON {
namespace {

using test::RunCommand;
using test::TempFile;
using test::ToHex;

// The type is checked before the static_cast, which checks nothing itself, so a value of another
// class comes back as null instead of a wrongly typed pointer. The second SharedPtr is built from
// the raw pointer, which relies on the reference count living in the object.
template <typename T>
RefCounted::SharedPtr<T> As(const Value::SharedPtr& value) {
  if (!value || value->GetType() != T::TypeName) return nullptr;
  return RefCounted::SharedPtr<T>(static_cast<T*>(value.Get()));
}

// A text that is no number is recorded as a failure and read as 0, so a table loop goes on to its
// next case. Parsed numbers are expected to hold an f64 even when the text is an integer such as
// "7".
f64 ParseNumber(const std::string& text) {
  const RefCounted::SharedPtr<Number> number = As<Number>(ParseValue(text));
  EXPECT_TRUE(number) << text;
  if (!number) return 0;
  EXPECT_EQ(number->value.GetType(), Variant::TypeF64) << text;
  return number->To<f64>();
}

// The empty string returned for a non-string is not mistaken for a real empty string, because the
// failure has already been recorded.
std::string ParseString(const std::string& text) {
  const RefCounted::SharedPtr<String> string = As<String>(ParseValue(text));
  EXPECT_TRUE(string) << text;
  return string ? string->value : std::string();
}

// The message of the exception that parsing text throws (code -1), or "" when it throws none.
std::string ParseError(const std::string& text) {
  try {
    // The value is dropped: accepted text ends in the empty string below, which then differs from
    // any message a caller expects.
    ParseValue(text);
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, -1) << text;
    return e.message;
  }
  return std::string();
}

// The indent of a line is its level times width, in spaces. The level given here is that of the
// value itself, so its members stand one level deeper.
std::string Format(const Value& value, std::size_t level = 0, std::size_t width = 2) {
  return FormatValue(value, level, width);
}

// Null here is the absence of a value, not a parsed "null", which gives a Null object. A closer or
// separator at the very start counts as no value, while the same characters inside an array or
// object are errors.
TEST(JSONParse, TextWithoutAValueAtItsStartGivesNull) {
  for (const char* text : {"", "  \n\t\r ", "]", "}", ",1", ":", "] garbage"}) {
    EXPECT_FALSE(ParseValue(text)) << text;
  }
  EXPECT_EQ(ParseNumber("1 2"), 1.0);           // the rest is not read
  EXPECT_EQ(ParseNumber("7 [unclosed"), 7.0);
  // The explicit length 3 carries the NUL and the brace into the string; converted without it, the
  // literal would end at the NUL and the case would show nothing.
  EXPECT_EQ(ParseNumber(std::string("5\0{", 3)), 5.0);  // the first NUL ends the input
  EXPECT_FALSE(ParseValue(std::string("\0[1]", 4)));
}

TEST(JSONParse, ArraysAndObjects) {
  const Value::SharedPtr array = ParseValue("[1,2]");
  ASSERT_TRUE(As<Array>(array));
  ASSERT_EQ(As<Array>(array)->values.size(), 2u);
  EXPECT_EQ(As<Array>(array)->Get<Number>(1)->To<f64>(), 2.0);
  EXPECT_TRUE(As<Array>(ParseValue("[ ]"))->values.empty());
  EXPECT_TRUE(As<Object>(ParseValue("{ }"))->values.empty());

  const RefCounted::SharedPtr<Object> object =
      As<Object>(ParseValue("{\"a\": 1, \"b\": [true,false,null], \"a\": \"x\"}"));
  ASSERT_TRUE(object);
  // Both members named "a" are kept, in the order of the text. Asking for a Number under that name
  // gives the first of them, 1.
  ASSERT_EQ(object->values.size(), 3u);
  EXPECT_EQ(object->values[0].first, "a");
  EXPECT_EQ(object->values[2].first, "a");
  EXPECT_EQ(object->Get<Number>("a")->To<i32>(), 1);
  const RefCounted::SharedPtr<Array> b = object->Get<Array>("b");
  EXPECT_TRUE(b->Get<Bool>(0)->value);
  EXPECT_FALSE(b->Get<Bool>(1)->value);
  EXPECT_STREQ(b->values[2]->GetType(), "Null");
}

// The grammar's errors: each message starts with the wording shown and ends with the position.
TEST(JSONParse, ErrorMessages) {
  // Offsets count from zero. A number is read as far as it makes sense and the rest is then
  // refused: "1.5.2" gives 1.5 and fails at offset 3 with ".2", "0x10" gives 0 and fails at 1 with
  // "x10", and "Infinit" is taken as Inf with "init" left over at 3. A literal such as "truex" is
  // refused whole, at its start.
  const struct {
    std::string text;
    std::string message;
    std::size_t offset;
  } cases[] = {
      {"[1,]", "Unexpected token ''. Expecting value.", 3},
      {"[,1]", "Unexpected token ''. Expecting ','.", 1},
      {"[1,,2]", "Unexpected token ''. Expecting ','.", 3},
      {"[1 2]", "Unexpected token 2. Expecting ',' or ']'.", 3},
      {"[1", "Unexpected token . Expecting ',' or ']'.", 2},
      {"[\"x\" : 1]", "Unexpected token . Expecting ',' or ']'.", 5},
      {"{\"a\" 1}", "Unexpected token '1'. Expecting ':'.", 5},
      {"{\"a\":}", "Expecting value.", 5},
      {"{\"a\":1,}", "Unexpected token ''. Expecting \"name\".", 7},
      {"{\"a\":1 \"b\":2}", "Unexpected token 'b'. Expecting ','.", 7},
      {"{,}", "Unexpected token ''. Expecting ','.", 1},
      {"{1}", "Unexpected token 1. Expecting ',' or '}'.", 1},
      {"{\"a\":1", "Unexpected token . Expecting ',' or '}'.", 6},
      {"truex", "Invalid token: truex", 0},
      {"[tru]", "Invalid token: tru]", 1},
      {"nan", "Invalid token: nan", 0},
      {"inf", "Invalid json: inf", 0},
      {"Infinit", "Invalid json: init", 3},
      {"NaNa", "Invalid json: a", 3},
      {"Nope", "Invalid json: Nope", 0},
      {"0x10", "Invalid json: x10", 1},
      {"1e", "Invalid json: e", 1},
      {"-", "Invalid json: -", 0},
      {"+-1", "Invalid json: +-1", 0},
      {".", "Invalid json: .", 0},
      {"1.5.2", "Invalid json: .2", 3},
      {"\"abc", "Missing '\"'.", 4},
      {"\"a\tb\"", "Invalid string: b\".", 3},
      {"\"a\x7f\"", "Invalid string: \".", 3},
      {"\"ab\"x", "Invalid string: x.", 4},
      {"\"\\x\"", "Invalid escape sequence: \"", 3},
      {"\"\\", "Invalid escape sequence: ", 2},
      {"\"\\u12g4\"", "Invalid Unicode encoding: g4\"", 5},
      {"\"\\u12", "Invalid Unicode encoding: ", 5},
  };
  for (const auto& c : cases) {
    // The complete message is compared, so text added after the position would fail as well.
    const std::string expected = c.message + " (at offset " + std::to_string(c.offset) + ")";
    EXPECT_EQ(ParseError(c.text), expected) << c.text;
  }
  // This case stays out of the table because its error code is 87, and ParseError expects -1.
  try {
    ParseValue("{\"\": 1}");
    ADD_FAILURE() << "an empty name was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, 87);
  }
}

// Messages quote a short excerpt, never the rest of the input, which may hold secrets.
TEST(JSONParse, ErrorsQuoteAShortExcerpt) {
  const std::string secret(200, 's');
  // At most 32 bytes of the input are quoted, and the three dots mark that something was cut.
  const std::string excerpt = std::string(32, 's') + "...";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[1 \"" + secret + "\"]", "Unexpected token " + excerpt + ". Expecting ',' or ']'."},
      {"{\"a\":1 \"" + secret + "\":2}", "Unexpected token '" + excerpt + "'. Expecting ','."},
      {secret, "Invalid json: " + excerpt},
      {"\"\\q" + secret + "\"", "Invalid escape sequence: " + excerpt},
      {"\"\t" + secret + "\"", "Invalid string: " + excerpt + "."},
  };
  for (const auto& c : cases) {
    const std::string message = ParseError(c.text);
    // Only the beginning is compared, since the table leaves out the position that ends each
    // message.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    // A run of 33 would mean that more than the excerpt got out, wherever in the message it
    // stands.
    EXPECT_EQ(message.find(std::string(33, 's')), std::string::npos) << message;
  }
  // The cut never splits a UTF-8 sequence.
  std::string euros;
  // The string is 60 bytes long, three for each character. A cut at 32 would fall inside the
  // eleventh character, which takes bytes 30 to 32, so the excerpt goes back to 30 bytes, or ten
  // whole characters. The fourth dot in the expected message is the one that ends the sentence.
  for (int i = 0; i < 20; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(ParseError("[1 \"" + euros + "\"]"),
            "Unexpected token " + euros.substr(0, 30) + ".... Expecting ',' or ']'. (at offset 3)");
}

TEST(JSONParse, Numbers) {
  const f64 infinity = std::numeric_limits<f64>::infinity();
  // The accepted grammar is wider than standard JSON: leading zeros, a plus sign, a bare point on
  // either side and the infinities all pass. 18446744073709551615 is 2^64 - 1, which f64 cannot
  // hold, so it reads as 2^64.
  const struct {
    const char* text;
    f64 value;
  } cases[] = {
      {"-5", -5.0},
      {"1.5e3", 1500.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.", 1.0},
      {"007", 7.0},
      {"+3", 3.0},
      {"1E-2", 0.01},
      {"18446744073709551615", 18446744073709551616.0},
      {"99999999999999999999999", 18446744073709551616.0},  // clamped to 64 bits
      {"-9223372036854775808", -9223372036854775808.0},
      {"1734567890", 1734567890.0},
      {"-Infinity", -infinity},
      {"+Inf", infinity},
      {"Infinity", infinity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;
  }
  const f64 zero = ParseNumber("-0");
  // This comparison holds for minus zero too, so the sign needs its own check.
  EXPECT_EQ(zero, 0.0);
  EXPECT_FALSE(std::signbit(zero));  // an integer: the sign of zero is not kept
  EXPECT_TRUE(std::signbit(ParseNumber("-0.0")));
  const f64 nan = ParseNumber("NaN");
  ASSERT_TRUE(std::isnan(nan));
  // NaN differs from itself under ==, so its bits are compared instead. The parser is held to one
  // pattern, the quiet NaN with a clear sign bit.
  ui64 bits;
  std::memcpy(&bits, &nan, sizeof bits);
  EXPECT_EQ(bits, 0x7FF8000000000000ull);
  EXPECT_EQ(As<Array>(ParseValue("[-Inf,NaN]"))->Get<Number>(0)->To<f64>(), -infinity);
}

TEST(JSONParse, Strings) {
  // In the case with two high surrogates before a low one, the first has no partner and becomes
  // U+FFFD, and the second pairs with the low one. The literal before "A" is split because the
  // compiler would otherwise take the A as another hex digit of the escape.
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\u0041\\u007f\"", "A\x7F"},
      // A surrogate pair is one four-byte sequence; a lone surrogate, which has no UTF-8 form,
      // becomes U+FFFD.
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00x\"", "\xF0\x9F\x98\x80x"},
      {"\"\\ud83d\"", "\xEF\xBF\xBD"},
      {"\"\\ud800\"", "\xEF\xBF\xBD"},
      {"\"\\uDFFF\"", "\xEF\xBF\xBD"},
      {"\"\\ude00\\ud83d\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ud83d\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // Raw bytes pass as they are, valid UTF-8 or not.
      {"\"\xED\xA0\x80\xFF\"", "\xED\xA0\x80\xFF"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\"", ""},
  };
  // Hex keeps a failure readable when the bytes are control characters or not valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(ToHex(ParseString(c.text)), ToHex(c.bytes)) << c.text;
  EXPECT_EQ(ParseString("\"a\\u0000b\""), std::string("a\0b", 3));  // kept, not cut
  // A high surrogate followed by a malformed escape is an error, not a replacement character. The
  // quote is at 0, the first escape fills 1 to 6, the second starts at 7, and its first bad digit
  // is at 11.
  EXPECT_EQ(ParseError("\"\\ud83d\\u12g4\""), "Invalid Unicode encoding: g4\" (at offset 11)");
}

// f32 members read back bit for bit. 0x15ae43fd is written "7.038531e-26": read as a double
// and narrowed, that text rounds twice and gives the next f32 up.
TEST(JSONParse, F32TextReadsBackToTheSameBits) {
  // The set includes the largest finite f32, the smallest above zero and minus zero. The last
  // survives only if it is written with a fraction, since the parser reads "-0" as an integer
  // without a sign.
  for (const ui32 bits : {0x15ae43fdu, 0x3dcccccdu, 0x7f7fffffu, 0x00000001u, 0x80000000u}) {
    f32 value;
    std::memcpy(&value, &bits, sizeof value);
    Object object;
    object.Add("v", value);
    const std::string text = Format(object, 0, 0);
    const RefCounted::SharedPtr<Object> read = As<Object>(ParseValue(text));
    ASSERT_TRUE(read) << text;
    // The f32 is asked for directly. Taking the f64 and narrowing it here would bring back the
    // double rounding that this test guards against.
    const f32 back = read->Get<Number>("v")->To<f32>();
    ui32 backBits;
    std::memcpy(&backBits, &back, sizeof backBits);
    // Bits are compared because == would accept plain zero for minus zero.
    EXPECT_EQ(backBits, bits) << text;
  }
  EXPECT_EQ(Format(Number(Variant(f32(7.038531e-26f)))), "7.038531e-26");

  // A parsed number given another value in code reads as that value.
  const RefCounted::SharedPtr<Number> number = As<Number>(ParseValue("7.038531e-26"));
  ASSERT_TRUE(number);
  number->value = Variant(f64(0.5));
  // To<f32> must follow the new value and not hold on to the result of the parsed text.
  EXPECT_EQ(number->To<f32>(), 0.5f);
}

TEST(JSONParse, NestingIsBounded) {
  // The brackets at offsets 0 to 511 open 512 levels, so the one at offset 512 is the first too
  // many. The depth of 100000 also shows that the parser stops there and does not recurse on.
  const std::string deep(100000, '[');
  EXPECT_EQ(ParseError(deep), "Nesting deeper than 512 levels. (at offset 512)");
  std::string mixed;
  // Each piece is six bytes long and opens two levels, an object and an array. After 256 pieces
  // the limit is reached, so the error falls on the brace at 256 * 6 = 1536.
  for (int i = 0; i < 50000; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(ParseError(mixed), "Nesting deeper than 512 levels. (at offset " +
                                   std::to_string(256 * 6) + ")");
  // The two closed texts pin the limit itself: 512 levels are accepted and 513 are not.
  const std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(ParseValue(ok));
  const std::string tooDeep = std::string(513, '[') + std::string(513, ']');
  EXPECT_NE(ParseError(tooDeep), "");
}

TEST(JSONNesting, DepthIsMeasuredOutsideStringsAndStopsPastTheLimit) {
  // Only the count of open brackets matters, not whether their kinds match, and a closer with
  // nothing open leaves the depth at zero, so "]]}}[[" gives 2. In the escaped quote case the
  // second string is a single backslash; its closing quote must be seen as such, or the array
  // after it would be missed and the depth would be 1.
  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t depth;
  } cases[] = {
      {"scalar", "42", 10, 0},
      {"flat object", R"({"a":1,"b":[2,3]})", 10, 2},
      {"siblings do not add up", "[[],[],[[]]]", 10, 3},
      {"brackets in strings", R"({"a":"[[[{{{","b":"]]]"})", 10, 1},
      {"escaped quote keeps the string open", R"(["\"[[[", "\\", [1]])", 10, 2},
      {"closers before openers", "]]}}[[", 10, 2},
      {"at the limit", std::string(100, '[') + std::string(100, ']'), 100, 100},
      {"one past the limit", std::string(101, '{'), 100, 101},
      {"far past the limit stops counting", std::string(100000, '['), 100, 101},
      {"deep in an unfinished string", "\"" + std::string(100000, '['), 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the limit the result is limit + 1 whatever the real depth, so 100000 brackets with a
    // limit of 100 give 101. Callers can tell that the limit was passed, not by how much.
    EXPECT_EQ(NestingDepth(c.text, c.limit), c.depth);
  }
}

TEST(JSONFormat, Layout) {
  Object object;
  RefCounted::SharedPtr<Array> array(new Array());
  array->Add(Value::SharedPtr(new Number(Variant(1.0))));
  array->Add(Value::SharedPtr(new Number(Variant(2.0))));
  object.Add("a", array);
  object.Add("b", Value::SharedPtr(new Object()));
  EXPECT_EQ(Format(object),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {}\n"
            "}");
  // A width of zero removes the indent but keeps the line feeds and the space after the colon.
  EXPECT_EQ(Format(object, 0, 0), "{\n\"a\": [\n1,\n2\n],\n\"b\": {}\n}");
  // At level 1 and width 1 the names are indented by two spaces, the array's elements by three and
  // the closing brace by one. The first line gets no indent, so a caller can place it after text
  // of its own.
  EXPECT_EQ(Format(object, 1, 1), "{\n  \"a\": [\n   1,\n   2\n  ],\n  \"b\": {}\n }");
  // An empty array stays on one line without any indent, even at level 3.
  EXPECT_EQ(Format(Array(), 3, 4), "[]");
  EXPECT_EQ(Format(Bool(true)), "true");
  EXPECT_EQ(Format(Bool(false)), "false");
  EXPECT_EQ(Format(Null()), "null");
}

TEST(JSONFormat, StringsAreEscapedSoTheParserReadsThemBack) {
  // Byte 0x7f has to be escaped because the parser refuses it raw. The slash is written plainly
  // although the parser also accepts it escaped.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash/", "\"back\\\\slash/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(String(c.text)), c.written);
    EXPECT_EQ(ParseString(c.written), c.text);
    // Member names take the same path as string values, so each text is tried as a name too.
    Object object;
    object.Add(c.text, std::string("v"));
    EXPECT_EQ(As<Object>(ParseValue(Format(object)))->values[0].first, c.text);
  }
}

TEST(JSONFormat, NumbersKeepTheirValue) {
  // Whole f64 values up to at least 2^53 are written without a point or exponent, just like
  // integers. Minus zero is the exception: it needs its ".0" to keep the sign when read back.
  const struct {
    Variant value;
    const char* written;
  } cases[] = {
      {Variant(f64(1734567890.0)), "1734567890"},
      {Variant(i64(1734567890)), "1734567890"},
      {Variant(f64(9007199254740992.0)), "9007199254740992"},
      {Variant(f64(0.1)), "0.1"},
      {Variant(f64(2.5)), "2.5"},
      {Variant(f64(1e-300)), "1e-300"},
      {Variant(f64(-0.0)), "-0.0"},
      {Variant(f64(1.2345678901234567e19)), "1.2345678901234567e+19"},
      {Variant(f64(std::numeric_limits<f64>::quiet_NaN())), "NaN"},
      {Variant(f64(std::numeric_limits<f64>::infinity())), "Infinity"},
      {Variant(f64(-std::numeric_limits<f64>::infinity())), "-Infinity"},
      {Variant(f32(0.1f)), "0.1"},
      {Variant(i8(-128)), "-128"},
      {Variant(ui16(65535)), "65535"},
      {Variant(i32(-5)), "-5"},
      {Variant(i64(std::numeric_limits<i64>::min())), "-9223372036854775808"},
      {Variant(ui64(std::numeric_limits<ui64>::max())), "18446744073709551615"},
      {Variant(SizeT(ui64(1) << 60)), "1152921504606846976"},
  };
  for (const auto& c : cases) {
    const std::string written = Format(Number(c.value));
    EXPECT_EQ(written, c.written);
    // Read back: every f64 exactly (the sign of zero included), the others as f64.
    f64 read = ParseNumber(written);
    const f64 expected = c.value.To<f64>();
    // The f32 0.1 is written "0.1", which read as f64 is not the value that the f32 widens to.
    // Narrowing first makes the two sides comparable.
    if (c.value.GetType() == Variant::TypeF32) read = static_cast<f32>(read);
    // NaN never equals itself, so it needs a branch of its own.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(read)) << written;
    } else {
      EXPECT_EQ(read, expected) << written;
      EXPECT_EQ(std::signbit(read), std::signbit(expected)) << written;
    }
  }
  // These take in both ends of the f64 range, the negative normal number closest to zero, and
  // 2^63, which is one more than the largest i64.
  const f64 samples[] = {5e-324, 1.7976931348623157e308, 123456.789, -2.2250738585072014e-308,
                         9223372036854775808.0, 3.0e18, 1e21, 0.000123};
  for (const f64 sample : samples) EXPECT_EQ(ParseNumber(Format(Number(Variant(sample)))), sample);
}

// A Value of a class the formatter does not know.
class Foreign : public Value {
 public:
  const char* GetType() const override { return "Foreign"; }
};

TEST(JSONFormat, Errors) {
  try {
    // A Number made without an argument holds a Variant with no type, which the writer must refuse
    // instead of printing a made-up value.
    Format(Number());
    ADD_FAILURE() << "a Number without a number was written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "Varint type (invalid) is not a number.");
  }
  try {
    // The Variant's type decides, not its content: a string that spells a number is not converted.
    Format(Number(Variant(std::string("1"))));
    ADD_FAILURE() << "a string Variant was written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "Varint type (string) is not a number.");
  }
  try {
    Array array;
    // The unknown value sits inside an array, so the check has to work for elements and not just
    // for the value passed in.
    array.Add(Value::SharedPtr(new Foreign()));
    Format(array);
    ADD_FAILURE() << "an unknown class was written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, -1);
    EXPECT_EQ(e.message, "Unknown value type Foreign.");
  }
}

TEST(JSONFormat, NestingIsBounded) {
  RefCounted::SharedPtr<Array> top(new Array());
  // The loop wraps the first array 511 times, which makes exactly 512 levels.
  for (int depth = 1; depth < 512; ++depth) {
    RefCounted::SharedPtr<Array> parent(new Array());
    parent->Add(top);
    top = parent;
  }
  const std::string written = Format(*top, 0, 0);
  // The 512 bracket pairs take 1024 bytes. The 511 arrays that are not empty add two line feeds
  // each, 1022 bytes, for a total of 2046; width 0 keeps indentation out of the sum.
  EXPECT_EQ(written.size(), 512 * 2 + 511 * 2u);  // "[\n" ... "\n]" per level but the last
  RefCounted::SharedPtr<Array> deeper(new Array());
  deeper->Add(top);
  try {
    Format(*deeper);
    ADD_FAILURE() << "513 levels were written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, -1);
    // The wording is the parser's, but without an offset, since there is no input text to point
    // into.
    EXPECT_EQ(e.message, "Nesting deeper than 512 levels.");
  }
  // A cycle made behind Add's back ends at the same bound instead of recursing forever.
  RefCounted::SharedPtr<Array> cycle(new Array());
  cycle->values.push_back(cycle);
  EXPECT_THROW(Format(*cycle), Exception);
  // The array holds a reference to itself, so its count would never reach zero without this, and
  // it would leak.
  cycle->values.clear();
}

// The grammar does not depend on the process's locale: a decimal comma must not change it.
TEST(JSONParse, NumbersIgnoreTheProcessLocale) {
  std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/ostrel_json_locale.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own buffer. From here on
  // dir is the real directory name.
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  const test::CommandResult made =
      RunCommand("localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 2>&1");
  // The name is copied into a string because a later setlocale call may overwrite the buffer it
  // points to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // LOCPATH tells glibc where to look for locales, so it must be set before setlocale is asked for
  // the one just built.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool switched = made.status == 0 && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (switched) {
    // This proves that the comma is really in force; without it the checks below could pass in a
    // locale that uses a point. EXPECT is used rather than ASSERT so that a failure still reaches
    // the line that restores the locale.
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_EQ(ParseNumber("1.5"), 1.5);
    EXPECT_EQ(ParseNumber("2.5e1"), 25.0);
    EXPECT_EQ(ParseNumber("\v-.25\f"), -0.25);
    EXPECT_EQ(Format(Number(Variant(f64(0.25)))), "0.25");
    std::setlocale(LC_ALL, previous.c_str());
  }
  unsetenv("LOCPATH");
  RunCommand("rm -rf " + dir);
  // GTEST_SKIP returns from the test, so it has to come after the variable and the directory are
  // cleaned up.
  if (!switched) GTEST_SKIP() << "no de_DE locale (Debian's locales package): " << made.out;
}

// Record files shared with the python peer: per document its length, a line feed, its bytes.
std::vector<std::string> ReadRecords(const std::string& bytes) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find('\n', pos);
    const std::size_t length = std::stoul(bytes.substr(pos, end - pos));
    records.push_back(bytes.substr(end + 1, length));
    pos = end + 1 + length;
  }
  return records;
}

// The inverse of ReadRecords; sizes are in bytes, not characters.
std::string WriteRecords(const std::vector<std::string>& records) {
  std::string bytes;
  for (const std::string& record : records) bytes += std::to_string(record.size()) + "\n" + record;
  return bytes;
}

// Gives the start of a shell command, to which callers add a subcommand and its file names.
// Without the variable, the script is looked up from the current directory.
std::string Peer() {
  const char* source = std::getenv("NIMBRA_SOURCE_DIR");
  return std::string("python3 ") + (source != nullptr ? source : ".") +
         "/ostrel/util/test/data/json_peer.py";
}

std::string ReadFile(const std::string& path) {
  return RunCommand("cat " + path).out;
}

// Python writes documents (with its varied options); we read and write each; python reads ours
// and finds the same values.
TEST(JSONPeer, PythonWritesWeReadAndWriteBack) {
  // The empty file only supplies a path for python to write to.
  const TempFile generated("");
  ASSERT_EQ(RunCommand(Peer() + " generate 20240611 1500 " + generated.Path()).status, 0);
  const std::vector<std::string> documents = ReadRecords(ReadFile(generated.Path()));
  ASSERT_EQ(documents.size(), 1500u);
  std::vector<std::string> ours;
  for (const std::string& document : documents) {
    const Value::SharedPtr value = ParseValue(document);
    ASSERT_TRUE(value) << document;
    // The width runs through 0, 1 and 2 as the list grows, so python reads all three layouts.
    ours.push_back(Format(*value, 0, ours.size() % 3));
  }
  const TempFile written(WriteRecords(ours));
  // Record i of one file belongs to record i of the other, so the order of the documents must be
  // kept.
  const test::CommandResult check =
      RunCommand(Peer() + " check " + generated.Path() + " " + written.Path());
  EXPECT_EQ(check.status, 0) << check.out;
}

// Random UTF-8 text with every control byte and non-BMP characters.
std::string RandomText(std::mt19937_64& random) {
  // Each piece is a whole character, so any sequence of them is valid UTF-8. The NUL is built by
  // count because a literal would give an empty string.
  static const std::vector<std::string> pieces = {
      "a",  "Z",  " ",  "\"", "\\", "/",        "\x01",         "\x1f",
      "\x7f", "\n", "\t", std::string(1, '\0'), "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  std::string text;
  for (std::size_t length = random() % 10; length > 0; --length) {
    text += pieces[random() % pieces.size()];
  }
  return text;
}

Value::SharedPtr RandomValue(std::mt19937_64& random, int depth) {
  // From depth 5 on, only the first five cases can be drawn, and these are leaves. That ends the
  // recursion and keeps trees far below the nesting limit.
  switch (random() % (depth < 5 ? 8 : 5)) {
    case 0: return Value::SharedPtr(new Null());
    case 1: return Value::SharedPtr(new Bool(random() % 2 == 0));
    case 2: {
      ui64 bits = random();
      f64 value;
      std::memcpy(&value, &bits, sizeof value);
      // A random NaN can carry any payload, but the parser gives a single pattern, so the bitwise
      // comparison in ExpectSame would fail.
      if (std::isnan(value)) value = std::numeric_limits<f64>::infinity();
      return Value::SharedPtr(new Number(Variant(value)));
    }
    case 3: {
      // Integers that f64 holds exactly, written as integers.
      const i64 value = static_cast<i64>(random() % (ui64(1) << 54)) - (i64(1) << 53);
      return Value::SharedPtr(new Number(random() % 2 ? Variant(value) : Variant(f64(value))));
    }
    case 4: return Value::SharedPtr(new String(RandomText(random)));
    case 5:
    case 6: {
      RefCounted::SharedPtr<Array> array(new Array());
      for (std::size_t n = random() % 5; n > 0; --n) array->Add(RandomValue(random, depth + 1));
      return array;
    }
    default: {
      RefCounted::SharedPtr<Object> object(new Object());
      // Unique names: python keeps only the last member of a name.
      for (std::size_t n = random() % 5; n > 0; --n) {
        // The number in front differs for each member and no random piece contains a digit, so
        // names cannot collide. It also keeps a name from being empty, which the parser refuses.
        object->Add(std::to_string(n) + RandomText(random), RandomValue(random, depth + 1));
      }
      return object;
    }
  }
}

// Equal trees: numbers compared as the f64 the parser gives back (sign of zero included).
void ExpectSame(const Value& a, const Value& b) {
  // GetType returns a C string, so this compares addresses: both values must return the very same
  // type name. Null has no branch below because equal types are all there is to compare.
  ASSERT_EQ(a.GetType(), b.GetType());
  if (a.GetType() == Number::TypeName) {
    const f64 x = a.To<f64>();
    const f64 y = b.To<f64>();
    // The bytes are compared so that minus zero and zero count as different.
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<const char*>(&x), 8)),
              ToHex(std::string(reinterpret_cast<const char*>(&y), 8)));
  } else if (a.GetType() == String::TypeName) {
    EXPECT_EQ(ToHex(a.To<std::string>()), ToHex(b.To<std::string>()));
  } else if (a.GetType() == Bool::TypeName) {
    EXPECT_EQ(a.To<bool>(), b.To<bool>());
  } else if (a.GetType() == Array::TypeName) {
    const auto& x = static_cast<const Array&>(a).values;
    const auto& y = static_cast<const Array&>(b).values;
    // Checked with ASSERT because the loop indexes both lists by the size of the first.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) ExpectSame(*x[i], *y[i]);
  } else if (a.GetType() == Object::TypeName) {
    const auto& x = static_cast<const Object&>(a).values;
    const auto& y = static_cast<const Object&>(b).values;
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(ToHex(x[i].first), ToHex(y[i].first));
      ExpectSame(*x[i].second, *y[i].second);
    }
  }
}

// We write random trees; python reads each and writes it back (ASCII only, so every non-ASCII
// character comes as an escape and non-BMP ones as surrogate pairs); we read python's text and
// find the same tree.
TEST(JSONPeer, WeWritePythonReadsAndWritesBack) {
  // The seed is fixed, so a failing run can be repeated.
  std::mt19937_64 random(1734567890);
  std::vector<Value::SharedPtr> trees;
  std::vector<std::string> ours;
  for (int i = 0; i < 1500; ++i) {
    trees.push_back(RandomValue(random, 0));
    ours.push_back(Format(*trees.back(), 0, i % 3));
  }
  const TempFile written(WriteRecords(ours));
  const TempFile echoed("");
  const test::CommandResult echo =
      RunCommand(Peer() + " echo " + written.Path() + " " + echoed.Path());
  ASSERT_EQ(echo.status, 0) << echo.out;
  const std::vector<std::string> theirs = ReadRecords(ReadFile(echoed.Path()));
  ASSERT_EQ(theirs.size(), trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) {
    SCOPED_TRACE(theirs[i]);
    const Value::SharedPtr read = ParseValue(theirs[i]);
    ASSERT_TRUE(read);
    ExpectSame(*trees[i], *read);
    // A failed ASSERT in ExpectSame leaves only that call, so the loop has to look for failures
    // itself. It stops at the first bad tree rather than repeating one cause for many.
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

}  // namespace
}  // namespace JSON
}  // namespace util
}  // namespace ostrel
