/*
 * Checks that a tagged value of fifteen kinds keeps its kind and content through binary streams,
 * XML elements, copies and moves, and pins how it compares, hashes and converts. Most tests loop
 * over a table of cases, and SCOPED_TRACE names the failing row in several of them. Binary values
 * go out through Serialize and come back through a second TestStream, while XML values make the
 * trip in XMLRoundTrip. Tag numbers and texts are compared literally, so a change to the stored
 * form fails here even when writer and reader still agree with each other.
 */
#include "ostrel/util/Variant.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "TestStream.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/GUID.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

using test::TestStream;
using test::ToHex;

// Gives each byte its own index, so a dropped, repeated or swapped byte shows in the hex text,
// which reads 00 01 02 up to 0f.
GUID CountingGUID() {
  GUID guid;
  for (ui8 i = 0; i < GUID::SIZE; ++i) guid.data[i] = i;
  return guid;
}

std::string Serialize(const Variant& variant, Endianness endianness = LittleEndian) {
  TestStream stream(endianness);
  stream << variant;
  return stream.bytes;
}

// The hex text starts with the four-byte tag, and the rest is the payload.
struct LayoutCase {
  Variant value;
  const char* hex;  // the binary form, little-endian unless bigEndian
  bool bigEndian = false;
};

TEST(VariantBinaryForm, LayoutOfEveryKind) {
  // A SizeT takes one of several lengths, told apart by the low bits of its first byte. Length 2
  // of "ab" is 2 * 2 + 1 = 05, and 300 is 300 * 4 + 2 = 0x04b2, stored low byte first as b2 04 in
  // either stream order. 2^56 takes the long form, a zero byte and then eight bytes. A string is
  // its length in this coding followed by its characters.
  const std::vector<LayoutCase> cases = {
      {Variant(), "00000000"},
      {Variant(true), "0100000001"},
      {Variant(false), "0100000000"},
      {Variant(i8(-1)), "02000000ff"},
      {Variant(ui8(200)), "03000000c8"},
      {Variant(i16(-2)), "04000000feff"},
      {Variant(ui16(0x1234)), "050000003412"},
      {Variant(i32(-5)), "06000000fbffffff"},
      {Variant(ui32(0x01020304)), "0700000004030201"},
      {Variant(i64(-2)), "08000000feffffffffffffff"},
      {Variant(ui64(0x0102030405060708)), "090000000807060504030201"},
      {Variant(f32(1.5f)), "0a0000000000c03f"},
      {Variant(f64(1.5)), "0b000000000000000000f83f"},
      {Variant(SizeT(300)), "0c000000b204"},
      {Variant(SizeT(ui64(1) << 56)), "0c000000000000000000000001"},
      {Variant(std::string("ab")), "0d000000056162"},
      {Variant(std::string()), "0d00000001"},
      {Variant(CountingGUID()), "0e000000000102030405060708090a0b0c0d0e0f"},
      // Only multi-byte scalars and SizeT's long form follow the stream's byte order.
      {Variant(i32(-5)), "00000006fffffffb", true},
      {Variant(SizeT(300)), "0000000cb204", true},
      {Variant(SizeT(ui64(1) << 56)), "0000000c000100000000000000", true},
      {Variant(std::string("ab")), "0000000d056162", true},
      {Variant(CountingGUID()), "0000000e000102030405060708090a0b0c0d0e0f", true},
  };
  for (const LayoutCase& c : cases) {
    const std::string expected = c.hex;
    const Endianness order = c.bigEndian ? BigEndian : LittleEndian;
    SCOPED_TRACE(expected);
    const std::string bytes = Serialize(c.value, order);
    EXPECT_EQ(ToHex(bytes), expected);
    // Size() counts the tag as well as the payload, so it has to match the whole output.
    EXPECT_EQ(c.value.Size(), bytes.size());

    TestStream stream(order, bytes);
    // The target starts out holding a string, so reading must also replace a value of another
    // kind.
    Variant read(std::string("previous value"));
    stream >> read;
    // A reader that stops early or runs on would still compare equal here, but would misplace
    // whatever follows in the stream.
    EXPECT_EQ(stream.readOffset, bytes.size());
    EXPECT_EQ(read.GetType(), c.value.GetType());
    EXPECT_EQ(read.Compare(c.value), 0);
  }
}

TEST(VariantBinaryForm, UnknownTagIsKeptAndReadsNothingMore) {
  // The explicit length is needed because the text holds zero bytes; without it the string would
  // end after the first byte. Tag 0x63 is 99, beyond the known kinds.
  TestStream stream(LittleEndian, std::string("\x63\x00\x00\x00\x01\x02", 6));
  // The earlier i32 payload must not survive: afterwards the size is 4, the tag alone, and not 8.
  Variant read(i32(7));
  stream >> read;
  EXPECT_EQ(read.GetType(), 99u);
  EXPECT_EQ(stream.readOffset, 4u);
  EXPECT_STREQ(Variant::TypeToString(read.GetType()), "invalid");
  EXPECT_EQ(read.Size(), 4u);
  EXPECT_EQ(Serialize(read), std::string("\x63\x00\x00\x00", 4));
}

TEST(VariantBinaryForm, ShortReadsThrowAndLeaveAReleasableVariant) {
  for (const Variant& value :
       {Variant(std::string("abcdef")), Variant(CountingGUID()), Variant(SizeT(ui64(1) << 20)),
        Variant(f64(2.0))}) {
    // Only the last byte is cut off, so the tag is read whole and the failure falls inside the
    // payload.
    const std::string bytes = Serialize(value);
    TestStream stream(LittleEndian, bytes.substr(0, bytes.size() - 1));
    // Destroyed at the end of each pass, so a variant whose reading broke off midway must still be
    // fit for destruction.
    Variant read;
    EXPECT_THROW(stream >> read, Exception);
  }
  // A little-endian GUID tag followed by 2 of the 16 bytes it announces.
  TestStream stream(LittleEndian, std::string("\x0e\x00\x00\x00\x01\x02", 6));
  Variant read;
  try {
    stream >> read;
    FAIL() << "a short GUID was read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, -1);
    EXPECT_STREQ(e.what(), "Read (guid.data, 16) != 16");
  }
}

// The expected result is exactly -1, 0 or 1, not just a sign: "b" against "d" gives -1 although
// the letters are two apart.
struct CompareCase {
  Variant a;
  Variant b;
  int expected;
};

TEST(VariantCompare, Table) {
  const f64 nan = std::numeric_limits<f64>::quiet_NaN();
  GUID high = CountingGUID();
  // Differs from the counting GUID in the last byte alone, so the comparison must reach the end.
  // It must also be unsigned, since 0xFF taken as a signed byte is -1 and would sort below 0x0F.
  high.data[15] = 0xFF;
  // Strings compare without regard to case, and a proper prefix sorts first. NaN compares as 0
  // from either side, so == holds between NaN and 1.0, unlike the built-in operator. For mixed
  // kinds the value plays no part: i32 has tag 6 and f64 tag 11, so 5 sorts before 5.0.
  const std::vector<CompareCase> cases = {
      {Variant(false), Variant(true), -1},
      {Variant(true), Variant(true), 0},
      {Variant(i8(-1)), Variant(i8(1)), -1},
      {Variant(ui8(255)), Variant(ui8(1)), 1},
      {Variant(i16(-300)), Variant(i16(-300)), 0},
      {Variant(ui16(65535)), Variant(ui16(0)), 1},
      {Variant(i32(-5)), Variant(i32(3)), -1},
      {Variant(ui32(4000000000u)), Variant(ui32(1)), 1},
      {Variant(i64(std::numeric_limits<i64>::min())), Variant(i64(0)), -1},
      {Variant(ui64(std::numeric_limits<ui64>::max())), Variant(ui64(0)), 1},
      {Variant(f32(0.5f)), Variant(f32(0.25f)), 1},
      {Variant(f64(nan)), Variant(f64(1.0)), 0},
      {Variant(f64(1.0)), Variant(f64(nan)), 0},
      {Variant(f64(-0.0)), Variant(f64(0.0)), 0},
      {Variant(SizeT(ui64(1) << 60)), Variant(SizeT(3)), 1},
      {Variant(std::string("AbC")), Variant(std::string("aBc")), 0},
      {Variant(std::string("b")), Variant(std::string("d")), -1},
      {Variant(std::string("d")), Variant(std::string("b")), 1},
      {Variant(std::string("ab")), Variant(std::string("abc")), -1},
      {Variant(CountingGUID()), Variant(high), -1},
      {Variant(high), Variant(CountingGUID()), 1},
      {Variant(), Variant(), 0},
      // Different kinds order by their tags instead of reading one kind's bytes as another.
      {Variant(i32(5)), Variant(f64(5.0)), -1},
      {Variant(std::string("x")), Variant(i8(1)), 1},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.a.ToString(0, "a") + c.b.ToString(0, "b"));
    EXPECT_EQ(c.a.Compare(c.b), c.expected);
    // The operators must agree with Compare in every row, including the NaN and mixed-kind ones.
    EXPECT_EQ(c.a == c.b, c.expected == 0);
    EXPECT_EQ(c.a != c.b, c.expected != 0);
    EXPECT_EQ(c.a < c.b, c.expected == -1);
    EXPECT_EQ(c.a > c.b, c.expected == 1);
  }
}

// Only as many characters as this string has are compared, ignoring case, so the call is not
// symmetric: "aB" against "ABCD" gives 0, but "abcd" against "aB" gives 1. An empty string matches
// the other string here, and numbers fall back to their usual order.
TEST(VariantCompare, PrefixCompareStopsAtThisString) {
  const Variant ab(std::string("aB"));
  EXPECT_EQ(ab.PrefixCompare(Variant(std::string("ABCD"))), 0);
  EXPECT_EQ(ab.PrefixCompare(Variant(std::string("ac"))), -1);
  EXPECT_EQ(Variant(std::string("abcd")).PrefixCompare(ab), 1);
  EXPECT_EQ(Variant(std::string()).PrefixCompare(ab), 0);
  EXPECT_EQ(Variant(i32(2)).PrefixCompare(Variant(i32(1))), 1);
}

struct HashCase {
  Variant value;
  ui64 radix;
  ui64 expected;
};

TEST(VariantHash, Table) {
  // A number hashes to its value as a ui64 modulo the radix. Negative integers are sign-extended
  // first, so i8(-1) becomes 18446744073709551615 and leaves 5 modulo 10. Floats drop their
  // fraction, so 12.75 gives 12 and then 2. A GUID hashes as the string of its 32 lower-case hex
  // digits, and an invalid variant gives 0.
  const std::vector<HashCase> cases = {
      {Variant(i8(-1)), 10, 5},  // 2^64 - 1 modulo 10
      {Variant(i32(-1)), 7, (~ui64(0)) % 7},
      {Variant(i64(-10)), 1000, static_cast<ui64>(-10) % 1000},
      {Variant(true), 10, 1},
      {Variant(false), 10, 0},
      {Variant(ui8(255)), 16, 15},
      {Variant(ui64(~ui64(0))), 3, (~ui64(0)) % 3},
      {Variant(f64(12.75)), 10, 2},
      {Variant(f32(7.5f)), 4, 3},
      {Variant(f64(1e19)), ~ui64(0), 10000000000000000000ull},  // above 2^63
      {Variant(SizeT(12345)), 100, 45},
      {Variant(std::string("abc")), 1000, HashString("abc", 1000)},
      {Variant(CountingGUID()), 977, HashString("000102030405060708090a0b0c0d0e0f", 977)},
      {Variant(), 10, 0},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.value.ToString(0, "v"));
    EXPECT_EQ(c.value.Hash(c.radix), c.expected);
  }
  try {
    // A remainder by zero is undefined in C++, so the radix has to be refused with an exception.
    Variant(i32(1)).Hash(0);
    FAIL() << "radix 0 was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, 87);
  }
}

TEST(VariantTo, NumericConversions) {
  EXPECT_EQ(Variant(i32(-5)).To<i64>(), -5);
  // Integers wrap modulo the target's range: -5 becomes 256 - 5 = 251.
  EXPECT_EQ(Variant(i32(-5)).To<ui8>(), 251);
  EXPECT_EQ(Variant(ui16(65535)).To<i16>(), -1);
  // The sign is extended to 64 bits first, so all bits end up set and not just the low eight.
  EXPECT_EQ(Variant(i8(-1)).To<ui64>(), ~ui64(0));
  EXPECT_EQ(Variant(SizeT(7)).To<f64>(), 7.0);
  EXPECT_EQ(Variant(i32(9)).To<SizeT>().value, 9u);
  // Fractions are cut towards zero on both sides, so -3.9 gives -3 and not -4.
  EXPECT_EQ(Variant(f64(3.9)).To<i32>(), 3);
  EXPECT_EQ(Variant(f64(-3.9)).To<i32>(), -3);
  EXPECT_EQ(Variant(f64(65535.0)).To<ui16>(), 65535);
  EXPECT_EQ(Variant(f32(2.5f)).To<f64>(), 2.5);
  EXPECT_EQ(Variant(f64(0.1)).To<f32>(), 0.1f);
  EXPECT_EQ(Variant(ui64(1) << 63).To<f64>(), 9223372036854775808.0);
  // Floats outside an integer type saturate (NaN gives 0) instead of being undefined.
  EXPECT_EQ(Variant(f64(1e300)).To<i32>(), std::numeric_limits<i32>::max());
  EXPECT_EQ(Variant(f64(-1e300)).To<i64>(), std::numeric_limits<i64>::min());
  EXPECT_EQ(Variant(f64(70000.0)).To<ui16>(), 65535);
  // A negative float stops at 0, whereas a negative integer wraps around as above.
  EXPECT_EQ(Variant(f64(-1.0)).To<ui32>(), 0u);
  EXPECT_EQ(Variant(f64(1e20)).To<ui64>(), ~ui64(0));
  // This is 2^63, one above the largest i64. That maximum itself rounds up to 2^63 as an f64, so a
  // range check using "greater than" would let this value through.
  EXPECT_EQ(Variant(f64(9223372036854775808.0)).To<i64>(), std::numeric_limits<i64>::max());
  EXPECT_EQ(Variant(f64(std::nan(""))).To<i8>(), 0);
}

TEST(VariantTo, NonNumbersThrowNamingTheirKind) {
  // A bool is no number here although it hashes as 0 or 1, and the string "1" is not parsed.
  const std::vector<std::pair<Variant, std::string>> cases = {
      {Variant(true), "bool"},
      {Variant(std::string("1")), "string"},
      {Variant(CountingGUID()), "GUID"},
      {Variant(), "invalid"},
  };
  for (const auto& c : cases) {
    try {
      c.first.To<i32>();
      ADD_FAILURE() << c.second << " converted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode, -1);
      EXPECT_EQ(e.message, "Varint type (" + c.second + ") is not a number.");
    }
  }
}

TEST(VariantTypeNames, BothWays) {
  // The position in this array is the tag, as stored in the binary form, so the order must not
  // change.
  const char* const names[] = {"invalid", "bool", "i8",  "ui8", "i16",   "ui16",   "i32", "ui32",
                               "i64",     "ui64", "f32", "f64", "SizeT", "string", "GUID"};
  for (ui32 tag = 0; tag < 15; ++tag) {
    EXPECT_STREQ(Variant::TypeToString(tag), names[tag]);
    EXPECT_EQ(Variant::StringToType(names[tag]), tag);
  }
  // Tags past the last kind share the name of tag 0, so going from tag to name and back does not
  // restore them.
  EXPECT_STREQ(Variant::TypeToString(15), "invalid");
  EXPECT_STREQ(Variant::TypeToString(0xFFFFFFFFu), "invalid");
  // Names must match exactly, with no folding of case and no trimming. Unknown names give 0, the
  // same answer as "invalid".
  EXPECT_EQ(Variant::StringToType("Bool"), 0u);
  EXPECT_EQ(Variant::StringToType("i32 "), 0u);
  EXPECT_EQ(Variant::StringToType(""), 0u);
}

TEST(VariantOwnership, CopiesAreDeep) {
  const Variant original(std::string("ab"));
  Variant copy(original);
  // Were the text shared between the two, replacing the copy's value would disturb the original.
  copy = Variant(std::string("changed"));
  EXPECT_EQ(original, Variant(std::string("ab")));

  Variant assigned;
  assigned = original;
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(assigned, original);

  Variant guid(CountingGUID());
  Variant guidCopy(guid);
  // The copy must outlive the clearing of its source.
  guid.Clear();
  EXPECT_EQ(guid.GetType(), Variant::TypeInvalid);
  EXPECT_EQ(guidCopy, Variant(CountingGUID()));

  Variant size(SizeT(5));
  Variant moved(std::move(size));
  EXPECT_EQ(moved, Variant(SizeT(5)));
  moved = Variant(SizeT(6));
  EXPECT_EQ(moved.To<ui64>(), 6u);
}

// The element ToString opens, closed and read back with pugixml.
Variant XMLRoundTrip(const Variant& value, std::string* text = nullptr) {
  // ToString writes the start tag only, so the element has to be closed before a parser accepts
  // it.
  const std::string xml = value.ToString(0, "V") + CloseTag(0, "V", true);
  if (text != nullptr) *text = xml;
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
  // Starts as a valid i32, so a result of TypeInvalid must come from Parse and cannot be a
  // leftover.
  Variant read(i32(1));
  read.Parse(document.child("V"));
  return read;
}

TEST(VariantXMLForm, TextOfTheStartTag) {
  // Level 1 indents by two blanks, and Value lines up under Type, so its indent grows with the
  // element name: 3 blanks for V, 6 for Item and 5 for V at level 1. Strings are percent-escaped,
  // turning a blank into %20 and a slash into %2F.
  EXPECT_EQ(Variant(i32(-5)).ToString(1, "V"), "  <V Type = \"i32\"\n     Value = \"-5\">\n");
  EXPECT_EQ(Variant(std::string("a b/")).ToString(0, "Item"),
            "<Item Type = \"string\"\n      Value = \"a%20b%2F\">\n");
  EXPECT_EQ(Variant(CountingGUID()).ToString(0, "V"),
            "<V Type = \"GUID\"\n   Value = \"000102030405060708090a0b0c0d0e0f\">\n");
  EXPECT_EQ(Variant().ToString(0, "V"), "<V Type = \"invalid\"\n   Value = \"\">\n");
  EXPECT_EQ(Variant(ui64(~ui64(0))).ToString(0, "V"),
            "<V Type = \"ui64\"\n   Value = \"18446744073709551615\">\n");
}

TEST(VariantXMLForm, RoundTripsEveryKind) {
  // The string with quotes, markup and a newline depends on the escaping, since an XML parser
  // turns a raw newline in an attribute into a blank.
  const std::vector<Variant> values = {
      Variant(true),
      Variant(false),
      Variant(i8(-128)),
      Variant(ui8(255)),
      Variant(i16(-32768)),
      Variant(ui16(65535)),
      Variant(i32(std::numeric_limits<i32>::min())),
      Variant(ui32(4294967295u)),
      Variant(i64(std::numeric_limits<i64>::min())),
      Variant(ui64(~ui64(0))),
      // "%f" and "%g" would have lost these.
      Variant(f32(1e-7f)),
      Variant(f32(16777216.0f)),
      Variant(f64(1734567890.123)),
      Variant(f64(0.1)),
      Variant(f64(-1e-300)),
      Variant(f64(std::numeric_limits<f64>::infinity())),
      Variant(SizeT(ui64(1) << 60)),
      Variant(std::string("a value with blanks, \"quotes\" & <tags>\n")),
      Variant(std::string()),
      Variant(CountingGUID()),
  };
  for (const Variant& value : values) {
    std::string xml;
    const Variant read = XMLRoundTrip(value, &xml);
    SCOPED_TRACE(xml);
    EXPECT_EQ(read.GetType(), value.GetType());
    EXPECT_EQ(read.Compare(value), 0);
  }
  // Kept out of the table because Compare gives 0 for NaN against a number, so a wrong result
  // would pass there.
  const Variant nan = XMLRoundTrip(Variant(std::numeric_limits<f64>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(nan.To<f64>()));
  EXPECT_EQ(XMLRoundTrip(Variant()).GetType(), Variant::TypeInvalid);
}

// The text of an f32 is read in single precision: 0x15ae43fd is written "7.038531e-26", which
// read as a double and narrowed gives the next f32 up.
TEST(VariantXMLForm, F32ReadsBackToTheSameBits) {
  // Besides the value described above, these are 0.1f, the largest finite f32, the smallest
  // subnormal and negative zero.
  for (const ui32 bits : {0x15ae43fdu, 0x3dcccccdu, 0x7f7fffffu, 0x00000001u, 0x80000000u}) {
    f32 value;
    std::memcpy(&value, &bits, sizeof value);
    std::string xml;
    const Variant read = XMLRoundTrip(Variant(value), &xml);
    ASSERT_EQ(read.GetType(), Variant::TypeF32) << xml;
    const f32 back = read.To<f32>();
    ui32 backBits;
    std::memcpy(&backBits, &back, sizeof backBits);
    // Bits are compared because negative and positive zero are equal as numbers.
    EXPECT_EQ(backBits, bits) << xml;
  }
  EXPECT_EQ(stringTof32("7.038531e-26"), 7.038531e-26f);
}

TEST(VariantXMLForm, ParseOfMissingOrMalformedValues) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<r><a Type='i32'/><b Type='bool' Value='True'/><c Type='ui8' Value='300'/>"
      "<d Type='GUID'/><e Type='Bool' Value='true'/><f Type='string'/></r>"));
  const pugi::xml_node root = document.child("r");
  // One variant takes all six elements in turn, so each Parse must fully replace the kind and
  // value before it. A missing Value reads as zero or as an empty string, and "True" is false
  // because only the exact spelling counts. 300 becomes 300 - 256 = 44, and the misspelt kind
  // "Bool" makes the variant invalid.
  Variant v;
  v.Parse(root.child("a"));
  EXPECT_EQ(v, Variant(i32(0)));
  v.Parse(root.child("b"));
  EXPECT_EQ(v, Variant(false));
  v.Parse(root.child("c"));
  EXPECT_EQ(v, Variant(ui8(44)));  // the string parsers' truncation
  v.Parse(root.child("d"));
  EXPECT_EQ(v, Variant(GUID::FromString("", false)));
  v.Parse(root.child("e"));
  EXPECT_EQ(v.GetType(), Variant::TypeInvalid);
  v.Parse(root.child("f"));
  EXPECT_EQ(v, Variant(std::string()));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
