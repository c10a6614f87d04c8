/*
 * Exercises the resumable parsers that build SizeT values, strings, byte blocks and serialized
 * headers from bytes arriving in pieces. ParseValue returns true on the call that completes a
 * value and is then ready for the next one; until then the parser keeps its progress and writes to
 * the target it was bound to. In most tests Encoded makes the input with the serializer's own
 * operators or Feed delivers it in pieces, with OnlyLast giving the expected results. After an
 * exception the parser is Reset before it is used again.
 */
#include "ostrel/util/ValueParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormTestUtil.h"
#include "MemoryTestUtil.h"
#include "TestStream.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

using test::ExpectException;
using test::TestStream;
using test::ThrownMessage;

const std::string kInvalid = FormatErrorCode(87);
const Endianness kBothOrders[] = {LittleEndian, BigEndian};

// The bytes the serializer's operators write for value.
template <typename T>
std::string Encoded(Endianness endianness, const T& value) {
  TestStream stream(endianness);
  stream << value;
  return stream.bytes;
}

// Feeds bytes in pieces of step bytes, one ParseValue call per piece; returns each result.
template <typename Parser>
std::vector<bool> Feed(Parser& parser, TestStream& stream, const std::string& bytes,
                       std::size_t step) {
  std::vector<bool> results;
  // The last piece may be shorter than step, as substr stops at the end: 5 bytes in steps of 2
  // make three calls.
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    stream.bytes += bytes.substr(i, step);
    results.push_back(parser.ParseValue(stream));
  }
  return results;
}

// true only for the last of count calls.
std::vector<bool> OnlyLast(std::size_t count) {
  // count must be at least 1, because back() needs an element.
  std::vector<bool> results(count, false);
  results.back() = true;
  return results;
}

TEST(SizeTParser, CompletesOnTheCallThatDeliversTheLastByte) {
  // The values lie on both sides of 2^7, 2^14 and 2^56, and include both ends of the range.
  const ui64 values[] = {0,      1,          127, 128, 300, 16383, 16384, (ui64{1} << 56) - 1,
                         ui64{1} << 56, ~ui64{0}};
  for (const Endianness endianness : kBothOrders) {
    for (const ui64 expected : values) {
      SCOPED_TRACE(expected);
      const std::string bytes = Encoded(endianness, SizeT(expected));
      SizeT value;
      ValueParser<SizeT> parser(value);
      TestStream stream(endianness);
      // The number of calls comes from the encoded bytes themselves, so the test assumes nothing
      // about how long each encoding is.
      EXPECT_EQ(Feed(parser, stream, bytes, 1), OnlyLast(bytes.size()));
      EXPECT_EQ(value.value, expected);
      // Whole, twice in a row: the parser has reset itself.
      value = 5;
      // Both copies are available at once, so the first call must stop at the end of its own value
      // and leave the second untouched.
      stream.bytes += bytes + bytes;
      EXPECT_TRUE(parser.ParseValue(stream));
      EXPECT_EQ(value.value, expected);
      // 5 is not among the tested values, so a call that returned true without storing anything
      // would show.
      value = 5;
      EXPECT_TRUE(parser.ParseValue(stream));
      EXPECT_EQ(value.value, expected);
      EXPECT_FALSE(parser.ParseValue(stream));  // nothing left
    }
  }
}

TEST(SizeTParser, FixedWidthsFollowTheByteOrder) {
  // The same two bytes 01 02 give 0x0102 in big-endian order and 0x0201 in little-endian order.
  // The eight-byte row passes its length explicitly because a literal's text would otherwise end
  // at its first zero byte.
  const struct {
    ValueParser<SizeT>::Form form;
    Endianness endianness;
    std::string bytes;
    ui64 expected;
  } cases[] = {
      {ValueParser<SizeT>::UI8, BigEndian, "\xfe", 0xfe},
      {ValueParser<SizeT>::UI16, BigEndian, "\x01\x02", 0x0102},
      {ValueParser<SizeT>::UI16, LittleEndian, "\x01\x02", 0x0201},
      {ValueParser<SizeT>::UI32, LittleEndian, "\x04\x03\x02\x01", 0x01020304},
      {ValueParser<SizeT>::UI64, BigEndian, std::string("\0\0\0\0\0\0\x01\x00", 8), 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SizeT value;
    ValueParser<SizeT> parser(value, c.form);
    TestStream stream(c.endianness);
    // Twice in a row, a byte per call: true on the last byte of each.
    const std::vector<bool> once = OnlyLast(c.bytes.size());
    // For a two-byte form the expected results are false, true, false, true.
    std::vector<bool> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(Feed(parser, stream, c.bytes + c.bytes, 1), expected);
    EXPECT_EQ(value.value, c.expected);
  }
  SizeT value;
  ExpectException([&] { ValueParser<SizeT>(value, static_cast<ValueParser<SizeT>::Form>(5)); },
                  87, kInvalid);
}

TEST(StringParser, LengthPrefixedReadsAcrossPieces) {
  // Starts with text in it, so the empty string read first has to clear the target.
  std::string value = "old";
  ValueParser<std::string> parser(value);
  TestStream stream;
  // An empty string is the single byte 01 and completes at once.
  EXPECT_EQ(Feed(parser, stream, "\x01", 1), std::vector<bool>{true});
  EXPECT_EQ(value, "");

  const std::string hello = Encoded(HostEndian, std::string("hello"));
  // One length byte and five letters make 6 bytes, which is three pieces of 2.
  EXPECT_EQ(Feed(parser, stream, hello, 2), OnlyLast(3));
  EXPECT_EQ(value, "hello");
  stream.bytes += Encoded(HostEndian, std::string("ab")) + Encoded(HostEndian, std::string("c"));
  EXPECT_TRUE(parser.ParseValue(stream));
  EXPECT_EQ(value, "ab");
  EXPECT_TRUE(parser.ParseValue(stream));
  EXPECT_EQ(value, "c");

  // A long body in pieces, some of them split inside the length prefix.
  const std::string body(100000, 'q');
  // Fourteen pieces carry 98014 bytes, and the fifteenth brings the rest.
  EXPECT_EQ(Feed(parser, stream, Encoded(HostEndian, body), 7001), OnlyLast(15));
  EXPECT_EQ(value, body);
}

TEST(StringParser, AnnouncedLengthsDoNotReserveMemory) {
  std::string value;
  ValueParser<std::string> parser(value);
  // The bound must hold whether or not the stream can say how many bytes it has.
  for (const bool tellsSize : {true, false}) {
    TestStream stream;
    stream.tellsSize = tellsSize;
    // Announces the largest length accepted, 1073741824, but delivers only three bytes of it.
    stream.bytes = Encoded(HostEndian, SizeT(Serializer::MAX_READ_COUNT)) + "abc";
    EXPECT_FALSE(parser.ParseValue(stream));
    // The target may already be longer than what has arrived, up to 65536 bytes, so only its first
    // three are compared.
    EXPECT_LE(value.size(), 64u * 1024);
    EXPECT_EQ(value.substr(0, 3), "abc");
    // Drops the unfinished string, so that the next pass starts at a length prefix again.
    parser.Reset();
  }
  TestStream stream;
  // One more than the limit is refused from the prefix alone, with no byte of the body present.
  stream.bytes = Encoded(HostEndian, SizeT(Serializer::MAX_READ_COUNT + 1));
  EXPECT_EQ(ThrownMessage([&] { parser.ParseValue(stream); }),
            "Read (&value[0], 1073741825) != 1073741825");
}

TEST(StringParser, DelimitedFindsEveryDelimiterEvenOverlapping) {
  // A broken match hands over only the bytes that can no longer belong to a delimiter. For "aab"
  // in "aaab", the third a breaks the match, so the first a goes to the value while the last two
  // stay as the new partial match, which b then completes. The value is "a".
  const struct {
    std::string delimiter;
    std::string input;
    std::vector<std::string> values;  // each completed value, in order
    std::string rest;                 // what the target holds after the last byte
  } cases[] = {
      {"\r\n", "a\rb\r\n", {"a\rb"}, ""},
      {"\r\n", "\r\r\n", {"\r"}, ""},
      {"aab", "aaab", {"a"}, ""},
      {"abab", "abaabab", {"aba"}, ""},
      {"abc", "ababcx", {"ab"}, "x"},
      {"aaa", "aaaa", {""}, ""},  // "a" is still a partial match, not yet in the target
      {"\n", "x\n\ny\n", {"x", "", "y"}, ""},
      {"ab", "aab", {"a"}, ""},
      {"xyx", "xyxyx", {""}, "y"},  // matching starts afresh after a delimiter
      {"END", "no end", {}, "no end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string value;
    ValueParser<std::string> parser(value, c.delimiter.data(), c.delimiter.size());
    TestStream stream;
    std::vector<std::string> values;
    for (const char byte : c.input) {
      stream.bytes += byte;
      if (parser.ParseValue(stream)) {
        values.push_back(value);
        // Emptied once the copy is taken, so that the next value, or the rest, shows only bytes
        // stored after this delimiter.
        value.clear();
      }
      EXPECT_EQ(stream.readOffset, stream.bytes.size());  // exactly one byte per call
    }
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(value, c.rest);
  }
  std::string value;
  ValueParser<std::string> parser(value, "\n", 1);
  TestStream empty;
  // Without a byte to read the delimited form throws, where the SizeT parser above returned false.
  // A caller must have at least one byte available.
  EXPECT_EQ(ThrownMessage([&] { parser.ParseValue(empty); }), "Read (&value, 1) != 1");
  ExpectException([&] { ValueParser<std::string>(value, nullptr, 1); }, 87, kInvalid);
  ExpectException([&] { ValueParser<std::string>(value, "\n", 0); }, 87, kInvalid);
}

TEST(ByteBlockParser, FillsTheBoundBlockAndStartsOver) {
  ValueParser<ui8*> parser;
  TestStream stream;
  // A parser constructed without a block has nowhere to write, so it refuses to parse until Reset
  // gives it one.
  ExpectException([&] { parser.ParseValue(stream); }, 87, kInvalid);
  ui8 block[5] = {};
  ExpectException([&] { parser.Reset(nullptr, 5); }, 87, kInvalid);
  ExpectException([&] { parser.Reset(block, 0); }, 87, kInvalid);
  // The memory stays the caller's and must outlive the parsing.
  parser.Reset(block, 5);
  EXPECT_EQ(Feed(parser, stream, "abcde", 2), OnlyLast(3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), "abcde");
  // Without another Reset, the next five bytes overwrite the same block from its start.
  stream.bytes += "vwxyz";
  EXPECT_TRUE(parser.ParseValue(stream));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), "vwxyz");
}

// A type name in the registry for the header parser to accept.
const char kType[] = "ValueParserTest::Sample";
// The check keeps the name from being registered twice, since more than one test calls this and
// tests can be repeated in one process.
void RegisterSample() {
  if (!Serializable::IsType(kType)) Serializable::MapInitializer(kType, {});
}

TEST(HeaderParser, ReadsAHeaderArrivingByteByByte) {
  RegisterSample();
  for (const Endianness endianness : kBothOrders) {
    // The two bytes of the version differ, so a swapped order would show up as 0x0201; 300 does
    // not fit in one byte.
    const Serializable::BinHeader written(kType, 0x0102, 300);
    const std::string bytes = Encoded(endianness, written);
    Serializable::BinHeader header;
    ValueParser<Serializable::BinHeader> parser(header);
    TestStream stream(endianness);
    EXPECT_EQ(Feed(parser, stream, bytes, 1), OnlyLast(bytes.size()));
    EXPECT_EQ(header.magic, Serializable::MAGIC);
    EXPECT_EQ(header.type, kType);
    EXPECT_EQ(header.version, 0x0102);
    EXPECT_EQ(header.size.value, 300u);

    // Consecutive headers without Reset.
    const Serializable::BinHeader second(kType, 7, ui64{1} << 60);
    stream.bytes += bytes + Encoded(endianness, second);
    EXPECT_TRUE(parser.ParseValue(stream));
    EXPECT_TRUE(parser.ParseValue(stream));
    EXPECT_EQ(header.version, 7);
    EXPECT_EQ(header.size.value, ui64{1} << 60);
    // An empty stream makes the header parser wait for more, not throw.
    EXPECT_FALSE(parser.ParseValue(stream));
  }
}

TEST(HeaderParser, RejectsAWrongMagicOrAnUnknownType) {
  RegisterSample();
  Serializable::BinHeader header;
  ValueParser<Serializable::BinHeader> parser(header);
  // The magic in the other byte order shows with its bytes reversed.
  TestStream stream(LittleEndian, Encoded(BigEndian, Serializable::BinHeader(kType, 1, 2)));
  EXPECT_EQ(ThrownMessage([&] { parser.ParseValue(stream); }),
            "Corrupt serializable header: 1397899590.");

  // The exception left the parser partway through a header; without Reset it would not start the
  // next stream at the magic.
  parser.Reset();
  TestStream unknown(LittleEndian, Encoded(LittleEndian, Serializable::BinHeader("Nope", 1, 2)));
  EXPECT_EQ(ThrownMessage([&] { parser.ParseValue(unknown); }), "Unknown serializable type: Nope.");

  parser.Reset();
  TestStream good(LittleEndian, Encoded(LittleEndian, Serializable::BinHeader(kType, 1, 2)));
  EXPECT_TRUE(parser.ParseValue(good));
  EXPECT_EQ(header.size.value, 2u);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
