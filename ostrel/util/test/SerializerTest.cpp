/*
 * Checks the bytes that Serializer's stream operators write, the values they read back, and the
 * errors they raise on short, oversized or null input. A TestStream collects written data in bytes
 * and reads it back from readOffset, so one stream can be filled and then drained in the same
 * order. Its tellsSize, capacity and reads members let a test hide the stream's size, cut off
 * writes and count read calls.
 */
#include "ostrel/util/Serializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "TestStream.h"
#include "ThrownBy.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/SecureString.h"

namespace ostrel {
namespace util {
namespace {

using test::TestStream;
using test::ThrownBy;

std::string Bytes(std::initializer_list<unsigned> values) {
  std::string bytes;
  for (unsigned v : values) bytes += static_cast<char>(v);
  return bytes;
}

// The loop variable is unsigned char because a signed char holding 0xFF would be widened to a
// negative int and print as FFFFFFFF.
std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) text += FormatString("%s%02X", text.empty() ? "" : " ", c);
  return text;
}

const Endianness BothOrders[] = {LittleEndian, BigEndian};

// Below 2^56, a value is shifted left past a marker bit, and the zero bits under that marker give
// the number of further bytes. 300 needs two bytes: 300 << 2 | 2 is 0x04B2, stored as B2 04 in
// both stream orders. From 2^56 on, a zero byte is followed by the plain eight-byte value, and
// only there does the stream order matter.
TEST(SizeTEncoding, MatchesVectorsInBothByteOrders) {
  const ui64 twoTo56 = ui64{1} << 56;
  const struct {
    ui64 value;
    std::string little;
    std::string big;
  } cases[] = {
      {0, Bytes({0x01}), Bytes({0x01})},
      {1, Bytes({0x03}), Bytes({0x03})},
      {127, Bytes({0xFF}), Bytes({0xFF})},
      {128, Bytes({0x02, 0x02}), Bytes({0x02, 0x02})},
      {300, Bytes({0xB2, 0x04}), Bytes({0xB2, 0x04})},
      {16383, Bytes({0xFE, 0xFF}), Bytes({0xFE, 0xFF})},
      {16384, Bytes({0x04, 0x00, 0x02}), Bytes({0x04, 0x00, 0x02})},
      {twoTo56 - 1, Bytes({0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       Bytes({0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {twoTo56, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}),
       Bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {0x0123456789ABCDEF, Bytes({0x00, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}),
       Bytes({0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})},
  };
  for (const auto& c : cases) {
    for (Endianness order : BothOrders) {
      SCOPED_TRACE(FormatString("value %llu, order %u", static_cast<unsigned long long>(c.value),
                                static_cast<unsigned>(order)));
      const std::string& expected = order == LittleEndian ? c.little : c.big;
      TestStream stream(order);
      stream << SizeT(c.value);
      EXPECT_EQ(Hex(stream.bytes), Hex(expected));
      EXPECT_EQ(SizeT::Size(c.value), expected.size());
      SizeT back(12345);
      stream >> back;
      EXPECT_EQ(back.value, c.value);
      EXPECT_EQ(stream.readOffset, expected.size());
    }
  }
}

// Tests both sides of each seven-bit step, such as 127 and 128. The length stops growing at nine
// bytes, although at seven bits per byte 2^63 would call for ten.
TEST(SizeTEncoding, SizeAgreesWithBytesWrittenAtEveryLengthBoundary) {
  std::vector<ui64> values = {ui64{1} << 63, std::numeric_limits<ui64>::max()};
  for (unsigned bits = 7; bits <= 63; bits += 7) {
    values.push_back((ui64{1} << bits) - 1);
    values.push_back(ui64{1} << bits);
  }
  for (ui64 value : values) {
    for (Endianness order : BothOrders) {
      TestStream stream(order);
      stream << SizeT(value);
      EXPECT_EQ(stream.bytes.size(), SizeT::Size(value)) << value;
      SizeT back;
      stream >> back;
      EXPECT_EQ(back.value, value);
    }
  }
  EXPECT_EQ(SizeT::Size(127), 1u);
  EXPECT_EQ(SizeT::Size(128), 2u);
  EXPECT_EQ(SizeT::Size((ui64{1} << 56) - 1), 8u);
  EXPECT_EQ(SizeT::Size(ui64{1} << 56), 9u);
  EXPECT_EQ(SizeT::Size(ui64{1} << 63), 9u);
}

// new SizeT must draw on the class's own heap, which IsValidPtr confirms while the object is still
// alive.
TEST(SizeTEncoding, HeapInstancesComeFromTheSizeTHeap) {
  std::unique_ptr<SizeT> size(new SizeT(42));
  EXPECT_EQ(size->value, 42u);
  EXPECT_TRUE(Heap<SizeT>::Instance().IsValidPtr(size.get()));
  EXPECT_STREQ(SizeT::HeapName, "SizeT");
}

TEST(SerializerScalars, MultiByteValuesFollowTheStreamOrder) {
  TestStream little(LittleEndian);
  little << ui32{0x46415253};
  EXPECT_EQ(Hex(little.bytes), "53 52 41 46");
  TestStream big(BigEndian);
  big << ui32{0x46415253};
  EXPECT_EQ(Hex(big.bytes), "46 41 52 53");

  TestStream mixed(BigEndian);
  // In big-endian order -2 is FF FE, 1.0f has the IEEE 754 pattern 3F800000 and -2.0 the pattern
  // C000000000000000. The last two values are single bytes, which have no order.
  mixed << i16{-2} << u'\x0102' << f32{1.0f} << f64{-2.0} << i64{-1} << ui8{0xAB} << i8{-1};
  EXPECT_EQ(Hex(mixed.bytes),
            "FF FE 01 02 3F 80 00 00 C0 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF AB FF");
}

TEST(SerializerScalars, EveryTypedOperatorRoundTripsInBothOrders) {
  for (Endianness order : BothOrders) {
    TestStream stream(order);
    // The values would expose a lost sign, width or byte order: 0xFEFF has two different bytes,
    // and -1e300 does not fit a 32-bit float. The reads must follow this exact sequence, because
    // the bytes carry no types.
    stream << BigEndian << true << false << u'\xFEFF' << i8{-128} << ui8{255} << i16{-32768}
           << ui16{65535} << i32{-2147483647 - 1} << ui32{0xDEADBEEF} << i64{-1234567890123}
           << ui64{0xFEDCBA9876543210} << f32{3.25f} << f64{-1e300}
           << std::numeric_limits<f64>::quiet_NaN();
    // Each target starts with a value other than the one expected, so an operator that leaves it
    // alone is noticed.
    Endianness e = UnknownEndian;
    bool t = false, f = true;
    char16_t ch = 0;
    i8 a = 0;
    ui8 b = 0;
    i16 c = 0;
    ui16 d = 0;
    i32 g = 0;
    ui32 h = 0;
    i64 i = 0;
    ui64 j = 0;
    f32 k = 0;
    f64 l = 0, nan = 0;
    stream >> e >> t >> f >> ch >> a >> b >> c >> d >> g >> h >> i >> j >> k >> l >> nan;
    EXPECT_EQ(e, BigEndian);
    EXPECT_TRUE(t);
    EXPECT_FALSE(f);
    EXPECT_EQ(ch, u'\xFEFF');
    EXPECT_EQ(a, -128);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(c, -32768);
    EXPECT_EQ(d, 65535);
    EXPECT_EQ(g, -2147483647 - 1);
    EXPECT_EQ(h, 0xDEADBEEFu);
    EXPECT_EQ(i, -1234567890123);
    EXPECT_EQ(j, 0xFEDCBA9876543210u);
    EXPECT_EQ(k, 3.25f);
    EXPECT_EQ(l, -1e300);
    // NaN compares unequal even to itself, so EXPECT_EQ could not be used.
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_EQ(stream.readOffset, stream.bytes.size());
  }
}

TEST(SerializerScalars, BoolAndEndiannessTakeOneByte) {
  TestStream stream(BigEndian, Bytes({0x02, 0x01, 0x00, 0xFE}));
  bool a = true, b = false, c = true;
  Endianness order = LittleEndian;
  stream >> a >> b >> c >> order;
  EXPECT_FALSE(a);  // only the byte 1 is true
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(static_cast<ui32>(order), 254u);  // the whole value becomes the byte

  TestStream out(BigEndian);
  // Only the low byte of an Endianness is written: 0x1234 comes out as 34, so a value above 255
  // does not survive a round trip.
  out << true << false << LittleEndian << static_cast<Endianness>(0x1234);
  EXPECT_EQ(Hex(out.bytes), "01 00 01 34");
  EXPECT_EQ(Serializer::Size(LittleEndian), 1u);
  EXPECT_EQ(Serializer::Size(true), 1u);
  EXPECT_EQ(Serializer::Size(i64{0}), 8u);
}

// Strings and vectors carry a SizeT count before their elements: 07 is 3 << 1 | 1, the count of
// "abc". A string of char16_t counts units, not bytes, so 05 is followed by two units in four
// bytes. A pair is just its two members in turn.
TEST(SerializerStrings, EncodingsOfStringsAndVectors) {
  TestStream stream(BigEndian);
  stream << std::string() << std::string("abc") << std::vector<ui8>{0x10, 0x20}
         << std::vector<i8>{-1} << std::u16string(u"\x0102z")
         << std::make_pair(std::string("k"), std::string("v"));
  EXPECT_EQ(Hex(stream.bytes),
            "01 07 61 62 63 05 10 20 03 FF 05 01 02 00 7A 03 6B 03 76");

  // Old contents must be replaced, not appended to: the vector of three shrinks to one element and
  // the string becomes empty.
  std::string empty = "stale", abc;
  std::vector<ui8> bytes;
  std::vector<i8> signedBytes = {1, 2, 3};
  std::u16string wide;
  std::pair<std::string, std::string> pair;
  stream >> empty >> abc >> bytes >> signedBytes >> wide >> pair;
  EXPECT_EQ(empty, "");
  EXPECT_EQ(abc, "abc");
  EXPECT_EQ(bytes, (std::vector<ui8>{0x10, 0x20}));
  EXPECT_EQ(signedBytes, (std::vector<i8>{-1}));
  EXPECT_EQ(wide, u"\x0102z");
  EXPECT_EQ(pair, std::make_pair(std::string("k"), std::string("v")));

  // Size includes the count: 1 + 3 bytes, 1 + 2 * 2 bytes, and 2 + 200 bytes because 200 no longer
  // fits a one-byte count.
  EXPECT_EQ(Serializer::Size(std::string("abc")), 4u);
  EXPECT_EQ(Serializer::Size(std::u16string(u"ab")), 5u);
  EXPECT_EQ(Serializer::Size(std::vector<ui8>(200)), 202u);
}

TEST(SerializerStrings, SecureContainersUseTheSameForm) {
  TestStream stream;
  const SecureString secret("a secret longer than the inline buffer");
  stream << secret << SecureVector<ui8>{1, 2, 3};
  TestStream plain;
  plain << std::string(secret.c_str()) << std::vector<ui8>{1, 2, 3};
  EXPECT_EQ(stream.bytes, plain.bytes);

  SecureString secretBack;
  SecureVector<ui8> vectorBack;
  stream >> secretBack >> vectorBack;
  EXPECT_EQ(secretBack, secret);
  EXPECT_EQ(vectorBack, (SecureVector<ui8>{1, 2, 3}));
  EXPECT_EQ(Serializer::Size(secret), 1 + secret.size());
}

// A C string is written without a count but with its terminator. When it is read into an array,
// the array's length is the limit: wide holds exactly two units and the terminator.
TEST(SerializerStrings, ZeroTerminatedStrings) {
  TestStream stream(BigEndian);
  stream << "ab" << u"ab";
  EXPECT_EQ(Hex(stream.bytes), "61 62 00 00 61 00 62 00 00");
  EXPECT_EQ(Serializer::Size("ab"), 3u);
  EXPECT_EQ(Serializer::Size(u"ab"), 6u);

  char narrow[8] = {};
  char16_t wide[3] = {};
  stream >> narrow >> wide;
  EXPECT_STREQ(narrow, "ab");
  EXPECT_EQ(std::u16string(wide), u"ab");

  // The terminator must fit: the buffer is cut and 122 thrown.
  TestStream tooLong(HostEndian, std::string("abcdef", 7));
  // The stream was given seven bytes, terminator included, so only the buffer is too short. It
  // still ends up terminated after the exception.
  char small[4];
  EXPECT_EQ(ThrownBy([&] { tooLong >> small; }).errorCode, 122);
  EXPECT_STREQ(small, "abc");
  // The bytes are a, b and a terminator as little-endian units, one more than smallWide can take.
  TestStream tooLongWide(LittleEndian, Bytes({'a', 0, 'b', 0, 0, 0}));
  char16_t smallWide[2];
  EXPECT_EQ(ThrownBy([&] { tooLongWide >> smallWide; }).errorCode, 122);
  EXPECT_EQ(smallWide[1], 0);
}

TEST(SerializerStrings, NullZeroTerminatedStringsAreInvalidArguments) {
  TestStream stream;
  const char* narrow = nullptr;
  const char16_t* wide = nullptr;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { stream << narrow; },
           [&] { stream << wide; },
           [&] { stream.ReadCString(static_cast<char*>(nullptr), 4); },
           [&] { stream.ReadCString(static_cast<char16_t*>(nullptr), 4); },
           [&] { Serializer::Size(narrow); },
           [&] { Serializer::Size(wide); },
       }) {
    const Exception exception = ThrownBy(call);
    EXPECT_EQ(exception.errorCode, 87);
    EXPECT_EQ(exception.message, FormatErrorCode(87));
  }
}

TEST(SerializerFailures, ShortReadsThrowTheirMessage) {
  // Each message quotes the failing read and its byte count, which shows how a value is fetched.
  // 0x0B announces five elements, so two bytes fail a request for all five. Strings of char16_t
  // and C strings are read unit by unit and fail at the first one missing. The nine-byte SizeT
  // asks for its last eight bytes at once, shorter forms for one at a time.
  const struct {
    std::string bytes;
    std::function<void(Serializer&)> read;
    std::string message;
  } cases[] = {
      {Bytes({1, 2, 3}), [](Serializer& s) { ui32 v; s >> v; }, "Read (&value, 4) != 4"},
      {"", [](Serializer& s) { bool v; s >> v; }, "Read (&b, 1) != 1"},
      {"", [](Serializer& s) { Endianness v; s >> v; }, "Read (&value, 1) != 1"},
      {Bytes({1}), [](Serializer& s) { char16_t v; s >> v; }, "Read (&value, 2) != 2"},
      {Bytes({0, 1, 2}), [](Serializer& s) { SizeT v; s >> v; }, "Read (&value, 8) != 8"},
      {Bytes({0x04, 0}), [](Serializer& s) { SizeT v; s >> v; }, "Read (&value, 1) != 1"},
      {Bytes({0x0B, 'a', 'b'}), [](Serializer& s) { std::string v; s >> v; },
       "Read (&value[0], 5) != 5"},
      {Bytes({0x0B, 'a', 'b'}), [](Serializer& s) { SecureString v; s >> v; },
       "Read (&value[0], 5) != 5"},
      {Bytes({0x0B, 'a', 'b'}), [](Serializer& s) { std::vector<ui8> v; s >> v; },
       "Read (value.data (), 5) != 5"},
      {Bytes({0x05, 'a', 0, 'b'}), [](Serializer& s) { std::u16string v; s >> v; },
       "Read (&ch, 2) != 2"},
      {Bytes({'a', 'b'}), [](Serializer& s) { char v[8]; s >> v; }, "Read (value, 1) != 1"},
      {Bytes({'a', 0}), [](Serializer& s) { char16_t v[8]; s >> v; },
       "Read (&value, 2) != 2"},
      {Bytes({0x03, 'k', 0x03}),
       [](Serializer& s) { std::pair<std::string, std::string> v; s >> v; },
       "Read (&value[0], 1) != 1"},
  };
  for (const auto& c : cases) {
    // A stream that tells its size allows a check before reading, the other kind does not; the
    // message must be the same either way.
    for (bool tellsSize : {true, false}) {
      SCOPED_TRACE(c.message + (tellsSize ? ", size known" : ", size unknown"));
      TestStream stream(LittleEndian, c.bytes);
      stream.tellsSize = tellsSize;
      const Exception exception = ThrownBy([&] { c.read(stream); });
      EXPECT_EQ(exception.errorCode, -1);
      EXPECT_EQ(exception.message, c.message);
    }
  }
}

TEST(SerializerFailures, ShortWritesThrowTheirMessage) {
  // capacity is the number of bytes the stream accepts. With 4, the leading zero byte of a large
  // SizeT fits but its eight-byte value does not; with 3, one unit of u"ab" fits and the second
  // fails. A narrow C string goes out in one write, terminator included.
  const struct {
    std::size_t capacity;
    std::function<void(Serializer&)> write;
    std::string message;
  } cases[] = {
      {3, [](Serializer& s) { s << ui32{1}; }, "Write (&value, 4) != 4"},
      {0, [](Serializer& s) { s << true; }, "Write (&b, 1) != 1"},
      {0, [](Serializer& s) { s << LittleEndian; }, "Write (&value, 1) != 1"},
      {1, [](Serializer& s) { s << f64{1}; }, "Write (&value, 8) != 8"},
      {0, [](Serializer& s) { s << SizeT(5); }, "Write (&value, 1) != 1"},
      {4, [](Serializer& s) { s << SizeT(ui64{1} << 60); }, "Write (&value, 8) != 8"},
      {2, [](Serializer& s) { s << std::string("abc"); }, "Write (value.c_str (), 3) != 3"},
      {2, [](Serializer& s) { s << std::vector<i8>(3); }, "Write (value.data (), 3) != 3"},
      {2, [](Serializer& s) { s << "abc"; }, "Write (value, 4) != 4"},
      {3, [](Serializer& s) { s << u"ab"; }, "Write (&value, 2) != 2"},
      {2, [](Serializer& s) { s << std::u16string(u"ab"); }, "Write (&ch, 2) != 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TestStream stream;
    stream.capacity = c.capacity;
    const Exception exception = ThrownBy([&] { c.write(stream); });
    EXPECT_EQ(exception.errorCode, -1);
    EXPECT_EQ(exception.message, c.message);
  }
}

// Every cut of a record fails with an Exception, whether or not the stream tells its size.
TEST(SerializerFailures, EveryTruncationOfARecordThrows) {
  // The 2^60 takes nine bytes, and both the vector's count and the closing SizeT(300) take two, so
  // cuts inside a multi-byte count are tried as well.
  TestStream record(BigEndian);
  record << SizeT(ui64{1} << 60) << std::string("text") << std::u16string(u"wide")
         << std::vector<ui8>(200, 7) << "zero" << u"zw" << f64{1.5} << true
         << std::make_pair(std::string("a"), std::string("b")) << SizeT(300);
  const auto readRecord = [](Serializer& s) {
    SizeT size;
    std::string text;
    std::u16string wide;
    std::vector<ui8> bytes;
    char zero[8];
    char16_t zeroWide[4];
    f64 number;
    bool flag;
    std::pair<std::string, std::string> pair;
    s >> size >> text >> wide >> bytes >> zero >> zeroWide >> number >> flag >> pair >> size;
  };
  for (bool tellsSize : {true, false}) {
    TestStream whole(BigEndian, record.bytes);
    whole.tellsSize = tellsSize;
    readRecord(whole);
    EXPECT_EQ(whole.readOffset, record.bytes.size());
    for (std::size_t cut = 0; cut < record.bytes.size(); ++cut) {
      TestStream stream(BigEndian, record.bytes.substr(0, cut));
      stream.tellsSize = tellsSize;
      EXPECT_EQ(ThrownBy([&] { readRecord(stream); }).errorCode, -1) << cut;
    }
  }
}

// A forged length prefix must fail before the target grows to it.
TEST(SerializerFailures, ForgedCountsFailBeforeTheTargetGrows) {
  // 2^20 could be allocated without trouble and so hide a missing check. The largest count
  // overflows 64 bits once it is multiplied by the two bytes of a char16_t.
  for (ui64 count : {ui64{1} << 20, ui64{1} << 40, std::numeric_limits<ui64>::max()}) {
    TestStream stream;
    stream << SizeT(count) << "only a few bytes";
    std::vector<ui8> target;
    const Exception exception = ThrownBy([&] { stream >> target; });
    EXPECT_EQ(exception.message, FormatString("Read (value.data (), %zu) != %zu",
                                              static_cast<std::size_t>(count),
                                              static_cast<std::size_t>(count)));
    // Looks at the capacity, not the size, since a vector that grew and was cleared afterwards
    // would still show it.
    EXPECT_EQ(target.capacity(), 0u);

    TestStream wide;
    wide << SizeT(count) << "abcd";
    std::u16string wideTarget;
    EXPECT_EQ(ThrownBy([&] { wide >> wideTarget; }).message, "Read (&ch, 2) != 2");
    // An empty string may have an inline buffer, so the comparison is with a fresh string and not
    // with zero.
    EXPECT_EQ(wideTarget.capacity(), std::u16string().capacity());
  }
}

// Without a known size the body arrives in growing steps: memory follows the bytes delivered.
TEST(SerializerFailures, StreamsOfUnknownSizeGrowOnlyWithTheData) {
  // The count is the largest allowed, so the read is stopped by the missing data. The target may
  // hold at most 64 KiB by then, far less than announced text would need if the count were
  // believed at once.
  TestStream forged;
  forged.tellsSize = false;
  forged << SizeT(Serializer::MAX_READ_COUNT) << "short";
  std::string target;
  EXPECT_EQ(ThrownBy([&] { forged >> target; }).errorCode, -1);
  EXPECT_LE(target.size(), 64u * 1024);

  TestStream tooLarge;
  tooLarge.tellsSize = false;
  tooLarge << SizeT(Serializer::MAX_READ_COUNT + 1);
  EXPECT_EQ(ThrownBy([&] { tooLarge >> target; }).message,
            FormatString("Read (&value[0], %zu) != %zu", Serializer::MAX_READ_COUNT + 1,
                         Serializer::MAX_READ_COUNT + 1));

  // At 300 KiB the text exceeds the 64 KiB bound checked above, and its varying bytes would expose
  // a result padded with zeros.
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  TestStream pipe;
  pipe.tellsSize = false;
  pipe << large;
  pipe.reads = 0;
  pipe >> target;
  EXPECT_EQ(target, large);

  // With a known size the body needs no steps. The count 307200 lies between 2^14 and 2^21, hence
  // its three bytes, which are fetched one at a time.
  TestStream known;
  known << large;
  known.reads = 0;
  known >> target;
  EXPECT_EQ(target, large);
  EXPECT_EQ(known.reads, 3u + 1);  // three SizeT bytes, one body read
}

}  // namespace
}  // namespace util
}  // namespace ostrel
