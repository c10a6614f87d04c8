/*
 * Checks the three forms an exception can be written to and read back from: binary, XML and JSON.
 * Rich() supplies awkward values to write, Used() a filled exception to read into, and ExpectSame
 * compares the two field by field. The binary tests compare exact bytes, while one XML and one
 * JSON test also hand the text to Python, so an independent parser judges the writer. After a
 * failed binary read just the old locations are expected to remain; after a failed JSON read, the
 * whole target.
 */
#include "ostrel/util/ExceptionForms.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "FormTestUtil.h"
#include "TestStream.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/Serializer.h"

namespace ostrel {
namespace util {
namespace {

using Location = Exception::Location;
using test::FromHex;
using test::TestStream;
using test::ThrownMessage;
using test::ToHex;

void ExpectSame(const Exception& actual, const Exception& expected) {
  EXPECT_EQ(actual.errorCode, expected.errorCode);
  EXPECT_EQ(actual.message, expected.message);
  ASSERT_EQ(actual.location.size(), expected.location.size());
  for (std::size_t i = 0; i < expected.location.size(); ++i) {
    EXPECT_EQ(actual.location[i].file, expected.location[i].file) << i;
    EXPECT_EQ(actual.location[i].function, expected.location[i].function) << i;
    EXPECT_EQ(actual.location[i].line, expected.location[i].line) << i;
    EXPECT_EQ(actual.location[i].buildTime, expected.location[i].buildTime) << i;
  }
}

// Free text of every kind in every string field.
Exception Rich() {
  // The code -1 appears as 4294967295 in the XML and JSON text, which show it as an unsigned
  // 32-bit number. The second location has the largest ui32 as its line and an empty function and
  // build time.
  return Exception(-1, "bad \"thing\" <\xc3\xa9>\n100%",
                   {Location("src/a b.cpp", "ns::F<int>", 12, "Jun 23 2021 20:15:57"),
                    Location("x&y", "", 4294967295u, "")});
}

// A used exception that readers overwrite.
Exception Used() {
  // Three locations, one more than Rich() has, so an entry left behind by a reader shows in the
  // count.
  return Exception(3, "old", {Location("o1", "f", 1, "b"), Location("o2", "f", 2, "b"),
                              Location("o3", "f", 3, "b")});
}

std::string Binary(const Exception& exception, Endianness endianness = LittleEndian) {
  TestStream stream(endianness);
  stream << exception;
  return stream.bytes;
}

RefCounted::SharedPtr<JSON::Object> ParseObject(const std::string& text) {
  const JSON::Value::SharedPtr value = JSON::ParseValue(text);
  EXPECT_TRUE(value && value->GetType() == JSON::Object::TypeName) << text;
  return RefCounted::SharedPtr<JSON::Object>(static_cast<JSON::Object*>(value.Get()));
}

TEST(ExceptionBinaryForm, LayoutAndSize) {
  struct Case {
    Exception exception;
    const char* littleEndian;
    const char* bigEndian;
  };
  const std::vector<Case> cases = {
      {Exception(5, "", {}), "05000000" "01" "01", "00000005" "01" "01"},
      {Exception(-1, "m", {Location("f", "fn", 0x0102, "b")}),
       "ffffffff" "036d" "03" "0366" "05666e" "02010000" "0362",
       "ffffffff" "036d" "03" "0366" "05666e" "00000102" "0362"},
      {Exception(87, "ab", {Location("a", "b", 1, "c"), Location("d", "e", 2, "f")}),
       "57000000" "056162" "05" "0361" "0362" "01000000" "0363" "0364" "0365" "02000000" "0366",
       "00000057" "056162" "05" "0361" "0362" "00000001" "0363" "0364" "0365" "00000002" "0366"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Binary(c.exception, LittleEndian)), c.littleEndian);
    EXPECT_EQ(ToHex(Binary(c.exception, BigEndian)), c.bigEndian);
    EXPECT_EQ(SerializedSize(c.exception), Binary(c.exception).size()) << c.littleEndian;
  }
  const Location location("file", "function", 7, "time");
  TestStream stream;
  stream << location;
  EXPECT_EQ(SerializedSize(location), stream.bytes.size());
  // One prefix byte plus the text for each string, and four bytes for the line: 1+4, 1+8, 4 and
  // 1+4 make 23.
  EXPECT_EQ(SerializedSize(location), 5u + 9u + 4u + 5u);
}

TEST(ExceptionBinaryForm, RoundTripReplacesEverything) {
  for (const Endianness endianness : {LittleEndian, BigEndian}) {
    TestStream stream(endianness, Binary(Rich(), endianness));
    Exception read = Used();
    stream >> read;
    ExpectSame(read, Rich());
    EXPECT_EQ(stream.GetUnreadCount(), 0u);
  }
}

TEST(ExceptionBinaryForm, TruncatedOrForgedFormsFailAndKeepTheOldLocations) {
  std::string forged = FromHex("01000000" "0178");  // code 1, message "x"
  TestStream count;
  // The count claims 2^40 locations, but bytes for just one follow. substr(6) cuts off that
  // exception's code (4 bytes), empty message (1) and count (1), which leaves its location alone.
  count << SizeT(ui64(1) << 40);
  forged += count.bytes + Binary(Exception(0, "", {Location("f", "g", 1, "b")})).substr(6);

  const std::string bytes = Binary(Rich());
  std::vector<std::string> inputs = {forged};
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    inputs.push_back(bytes.substr(0, length));
  }
  for (const bool tellsSize : {true, false}) {
    for (const std::string& input : inputs) {
      TestStream stream(LittleEndian, input);
      stream.tellsSize = tellsSize;
      Exception target = Used();
      EXPECT_NE(ThrownMessage([&] { stream >> target; }), "(no exception)") << ToHex(input);
      // The expected exception borrows code and message from the target itself, since these may
      // already be overwritten when the read fails; only the three old locations are really
      // compared.
      ExpectSame(Exception(target.errorCode, target.message, Used().location), target);
    }
  }
}

// The script prints the attribute names, which checks their spelling and order, and the unquoted
// texts as hex, so line ends and non-ASCII bytes compare exactly. The empty function and build
// time leave just their separators: two spaces before 4294967295 and one after it.
TEST(ExceptionXMLForm, AsPythonReadsIt) {
  pugi::xml_document document;
  pugi::xml_node element = document.append_child("Exception");
  element << Rich();
  const std::string text = test::XMLText(document);
  // Every free text is percent-encoded, so the attribute values are plain ASCII.
  EXPECT_EQ(test::RunPython(
                "import sys, urllib.parse, xml.etree.ElementTree as E\n"
                "u = lambda t: urllib.parse.unquote_to_bytes(t).hex()\n"
                "e = E.parse(sys.argv[1]).getroot()\n"
                "print(\" \".join(e.attrib), e.get(\"ErrorCode\"), u(e.get(\"Message\")))\n"
                "for l in e:\n"
                "    print(l.tag, \" \".join(l.attrib), u(l.get(\"File\")), u(l.get(\"Function\")),"
                " l.get(\"Line\"), u(l.get(\"BuildTime\")))",
                text),
            "ErrorCode Message 4294967295 " + ToHex(Rich().message) + "\n" +
                "Location File Function Line BuildTime " + ToHex("src/a b.cpp") + " " +
                ToHex("ns::F<int>") + " 12 " + ToHex("Jun 23 2021 20:15:57") + "\n" +
                "Location File Function Line BuildTime " + ToHex("x&y") + "  4294967295 \n");

  Exception read = Used();
  element >> read;
  ExpectSame(read, Rich());
}

TEST(ExceptionXMLForm, ReaderSkipsOtherChildrenAndReplacesTheLocations) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<e ErrorCode=\"4294967295\" Message=\"a%20b\">"
      "<Location File=\"f%2E1\" Function=\"g\" Line=\"7\" BuildTime=\"t\"/>text<!-- c -->"
      "<Other File=\"x\"/><location File=\"y\"/>"
      "<Location File=\"f2\"/>"
      "</e><bare><Location/></bare>"));
  Exception read = Used();
  document.child("e") >> read;
  ExpectSame(read,
             Exception(-1, "a b", {Location("f.1", "g", 7, "t"), Location("f2", "", 0, "")}));

  // The target still holds two locations here, so a single default one shows that the list was
  // replaced.
  document.child("bare") >> read;
  ExpectSame(read, Exception(0, "", {Location()}));
}

TEST(ExceptionJSONForm, AsPythonReadsItAndRoundTripsThroughText) {
  JSON::Object json;
  json << Rich();
  const std::string text = JSON::FormatValue(json, 0, 2);
  EXPECT_EQ(test::RunPython(
                "import sys, json\n"
                "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                "print(\" \".join(d), d[\"ErrorCode\"], d[\"Message\"].encode().hex())\n"
                "for l in d[\"Location\"]:\n"
                "    print(\" \".join(l), l[\"File\"], l[\"Function\"], l[\"Line\"],"
                " l[\"BuildTime\"])",
                text),
            "ErrorCode Message Location 4294967295 " + ToHex(Rich().message) + "\n" +
                "File Function Line BuildTime src/a b.cpp ns::F<int> 12 Jun 23 2021 20:15:57\n" +
                "File Function Line BuildTime x&y  4294967295 \n");

  Exception read = Used();
  *ParseObject(text) >> read;
  ExpectSame(read, Rich());

  // Members left out read as their defaults: no locations, an empty message.
  *ParseObject(R"({"ErrorCode":4294967295})") >> read;
  ExpectSame(read, Exception(-1, "", {}));
}

TEST(ExceptionJSONForm, MembersOfTheWrongKindFailAndLeaveTheTarget) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A missing number is an error, unlike a missing message or list: without ErrorCode or Line the
  // read fails with an invalid Varint. Several cases hold a good code and message before the bad
  // part, so a reader that stored them as it went would be caught by the comparison with Used().
  const std::vector<Case> cases = {
      {R"({"ErrorCode":1,"Message":"m","Location":"x"})", "Value type String is not Array."},
      {R"({"ErrorCode":1,"Message":"m","Location":[{"Line":1},2]})",
       "Value type Number is not Object."},
      {R"({"ErrorCode":1,"Message":"m","Location":[{"File":"f","Line":"3"}]})",
       "Value type String is not Number."},
      {R"({"ErrorCode":1,"Message":"m","Location":[{"File":"f"}]})",
       "Varint type (invalid) is not a number."},
      {R"({"ErrorCode":1,"Message":2})", "Value type Number is not String."},
      {R"({"ErrorCode":"1"})", "Value type String is not Number."},
      {R"({"Message":"m"})", "Varint type (invalid) is not a number."},
  };
  for (const Case& c : cases) {
    const auto json = ParseObject(c.text);
    Exception target = Used();
    EXPECT_EQ(ThrownMessage([&] { *json >> target; }), c.message) << c.text;
    ExpectSame(target, Used());
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
