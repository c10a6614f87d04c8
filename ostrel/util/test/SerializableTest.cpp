/*
 * Writes objects in binary, XML and JSON, reads them back, and expects damaged or unknown input to
 * be refused. Each form is read along two paths: a typed reader fills an object the caller already
 * has and compares type names, while a registry reader looks the name up and makes the object
 * itself. Sample carries real fields through both paths, and Blob gives headers and bodies of
 * chosen lengths. The registry is shared by the whole process, so tests that read through it
 * register Sample first, and the registration tests bring names of their own.
 */
#include "ostrel/util/Serializable.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "FormTestUtil.h"
#include "TestStream.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

using test::FromHex;
using test::TestStream;
using test::ThrownMessage;
using test::ToHex;

// A registered type with a string and a number in every form; remembers the version that its
// Read was given.
class Sample : public Serializable {
 public:
  static constexpr char TYPE[] = "Test::Sample";

  Sample() = default;
  Sample(std::string name_, ui32 count_) : name(std::move(name_)), count(count_) {}

  // May be called by every test that needs it: once the class is registered, further calls do
  // nothing, so the tests run alone or in any order.
  static void StaticInit() { RegisterType<Sample>(TYPE); }

  // Counts the body alone, and must match what the binary Write emits, since the header announces
  // this size. For "ab" it is 3 (one length byte, two characters) plus 4, so 7; GetSize adds the
  // header.
  std::size_t Size() const override { return Serializer::Size(name) + Serializer::Size(count); }
  const char* Type() const override { return TYPE; }
  // Differs from the 0 that versionRead starts with, so a reader that did not hand the header on
  // would show up in ExpectSample.
  ui16 Version() const override { return 3; }

  void Read(const TextHeader& header, const JSON::Object& object) override {
    versionRead = header.version;
    name = object.Get<JSON::String>("Name")->value;
    // Converts instead of expecting a ui32, because a number parsed from text is held as f64.
    count = object.Get<JSON::Number>("Count")->To<ui32>();
  }
  void Read(const TextHeader& header, const pugi::xml_node& node) override {
    versionRead = header.version;
    // Undoes the URLEncode in the XML Write; the two must change together.
    name = URLDecode(node.attribute("Name").value());
    count = stringToui32(node.attribute("Count").value(), nullptr, 10);
  }
  void Read(const BinHeader& header, Serializer& serializer) override {
    versionRead = header.version;
    // The binary form has no field names, so this order must stay that of the binary Write.
    serializer >> name >> count;
  }
  void Write(JSON::Object& object) const override {
    object.Add("Name", name);
    object.Add("Count", count);
  }
  void Write(pugi::xml_node& node) const override {
    // Encoding keeps quotes, markup and non-ASCII bytes out of the attribute. The attributes are
    // appended, so they follow the header's Type and Version.
    node.append_attribute("Name").set_value(URLEncode(name).c_str());
    node.append_attribute("Count").set_value(ui32Tostring(count).c_str());
  }
  void Write(Serializer& serializer) const override { serializer << name << count; }

  std::string name;
  ui32 count = 0;
  ui16 versionRead = 0;
};

// Each N is a class of its own, with its own once-flag, registered under any name.
template <int N>
class Other : public Sample {
 public:
  // Type() is inherited and still returns "Test::Sample", whatever name is registered here.
  static void StaticInit(const char* type) { RegisterType<Other>(type); }
};

// Any type name with a body of opaque bytes; only ever written.
class Blob : public Serializable {
 public:
  Blob(std::string type_, std::size_t bodySize) : type(std::move(type_)), body(bodySize, 'x') {}

  std::size_t Size() const override { return body.size(); }
  const char* Type() const override { return type.c_str(); }
  ui16 Version() const override { return 1; }
  void Read(const TextHeader&, const JSON::Object&) override {}
  void Read(const TextHeader&, const pugi::xml_node&) override {}
  void Read(const BinHeader&, Serializer&) override {}
  void Write(JSON::Object&) const override {}
  void Write(pugi::xml_node&) const override {}
  void Write(Serializer& serializer) const override {
    // Writes no length of its own, so the body takes exactly bodySize bytes and the size tests can
    // add it to the header without a correction.
    serializer.WriteExact(body.data(), body.size(), "Write (body, %zu) != %zu");
  }

  // Owned here because Type() hands out a pointer into it.
  std::string type;
  std::string body;
};

std::string Binary(const Serializable& object, Endianness endianness = LittleEndian) {
  TestStream stream(endianness);
  stream << object;
  return stream.bytes;
}

// Fits only objects written with Sample's own version 3; tests that put another version in the
// header check versionRead themselves.
void ExpectSample(const Sample& sample, const std::string& name, ui32 count) {
  EXPECT_EQ(sample.name, name);
  EXPECT_EQ(sample.count, count);
  EXPECT_EQ(sample.versionRead, 3);
}

// The object a registry reader made, which must be a Sample.
const Sample& AsSample(const Serializable::SharedPtr& object) {
  // typeid asks for exactly Sample. The cast below would also accept an Other, which derives from
  // it.
  EXPECT_TRUE(object && typeid(*object) == typeid(Sample));
  // The result refers into the object, so the caller's pointer must outlive it.
  return dynamic_cast<const Sample&>(*object);
}

RefCounted::SharedPtr<JSON::Object> ParseObject(const std::string& text) {
  const JSON::Value::SharedPtr value = JSON::ParseValue(text);
  EXPECT_TRUE(value && value->GetType() == JSON::Object::TypeName) << text;
  // Makes a second owner from the raw pointer while value still holds the object, which relies on
  // the reference count living in the object itself.
  return RefCounted::SharedPtr<JSON::Object>(static_cast<JSON::Object*>(value.Get()));
}

TEST(SerializableBinaryForm, HeaderLayoutInBothByteOrders) {
  // Four different bytes in the count make its byte order visible.
  const Sample sample("ab", 0x01020304);
  const std::string type = ToHex(Sample::TYPE);
  // Magic, type (SizeT 12 = 19, bytes), version 3, body size (SizeT 7 = 0f), then the body:
  // "ab" (SizeT 2 = 05) and the ui32.
  EXPECT_EQ(ToHex(Binary(sample, LittleEndian)),
            "53524146" "19" + type + "0300" "0f" "056162" "04030201");
  // Only the magic, the version and the count turn round; the lengths fit one byte each here and
  // the characters have no byte order.
  EXPECT_EQ(ToHex(Binary(sample, BigEndian)),
            "46415253" "19" + type + "0003" "0f" "056162" "01020304");
  EXPECT_EQ(sample.GetSize(), Binary(sample).size());

  TestStream header(LittleEndian);
  // A header can be written without a body. The empty type is just its length, 01. Size 300 no
  // longer fits one byte: 300 * 4 + 2 = 1202 = 0x04b2, stored low byte first as b204.
  header << Serializable::BinHeader("", 0x0102, 300);
  EXPECT_EQ(ToHex(header.bytes), "53524146" "01" "0201" "b204");
}

TEST(SerializableSizes, HeaderAndTotalAcrossSizeTBoundaries) {
  struct Case {
    std::size_t typeLength;
    std::size_t bodySize;
    std::size_t headerSize;
  };
  // A length takes one byte up to 127, two from 128 and three at 16384. The header is magic 4 +
  // type length + type + version 2 + body length, so {128, 128} gives 4 + 2 + 128 + 2 + 2 = 138,
  // and {16384, 0} gives 4 + 3 + 16384 + 2 + 1 = 16394.
  const std::vector<Case> cases = {
      {8, 12, 16},  // a "TimeSpec": header 16, total 28
      {0, 0, 8},
      {127, 127, 135},
      {128, 128, 138},
      {16384, 0, 16394},
  };
  for (const Case& c : cases) {
    const Blob blob(std::string(c.typeLength, 't'), c.bodySize);
    const Serializable::BinHeader header(blob.type, 1, c.bodySize);
    TestStream headerBytes;
    headerBytes << header;
    EXPECT_EQ(header.Size(), c.headerSize) << c.typeLength;
    EXPECT_EQ(headerBytes.bytes.size(), c.headerSize) << c.typeLength;
    EXPECT_EQ(blob.GetSize(), c.headerSize + c.bodySize) << c.typeLength;
    EXPECT_EQ(Binary(blob).size(), c.headerSize + c.bodySize) << c.typeLength;
  }
  EXPECT_EQ(Blob("TimeSpec", 12).GetSize(), 28u);
}

TEST(SerializableForms, SampleRoundTripsThroughEveryFormAndTheRegistry) {
  Sample::StaticInit();
  // Mixes a space, XML markup, both quotes, a percent sign, a slash and a two-byte UTF-8
  // character, so each form has to escape or encode something.
  const std::string name = "a b&<\"'%/\xc3\xa9";
  // The largest ui32: a signed 32-bit step or a single-precision float on the way would change it,
  // while f64 holds it exactly.
  const Sample sample(name, 4294967295u);

  for (const Endianness endianness : {LittleEndian, BigEndian}) {
    const std::string bytes = Binary(sample, endianness);
    TestStream typed(endianness, bytes);
    Sample read;
    typed >> read;
    ExpectSample(read, name, 4294967295u);
    // The typed reader must stop exactly at the end of the body.
    EXPECT_EQ(typed.GetUnreadCount(), 0u);

    TestStream generic(endianness, bytes);
    // The typed read above keeps the stream's default setting; this one switches it off, so a good
    // form is read under both paths without relying on it.
    generic.tellsSize = false;
    Serializable::SharedPtr created;
    generic >> created;
    ExpectSample(AsSample(created), name, 4294967295u);
  }

  pugi::xml_document document;
  pugi::xml_node element = document.append_child("Sample");
  element << sample;
  Sample fromXML;
  element >> fromXML;
  ExpectSample(fromXML, name, 4294967295u);
  Serializable::SharedPtr createdFromXML;
  // Starts from a null pointer: the class comes from the element's Type attribute alone.
  element >> createdFromXML;
  ExpectSample(AsSample(createdFromXML), name, 4294967295u);

  JSON::Object json;
  json << sample;
  // Read straight from the tree in memory, before any number has passed through text.
  Sample fromJSON;
  json >> fromJSON;
  ExpectSample(fromJSON, name, 4294967295u);
  // Through text, where the numbers come back as f64.
  const auto parsed = ParseObject(JSON::FormatValue(json, 0, 0));
  Serializable::SharedPtr createdFromJSON;
  *parsed >> createdFromJSON;
  ExpectSample(AsSample(createdFromJSON), name, 4294967295u);
}

TEST(SerializableForms, TextFormsAsPythonReadsThem) {
  const std::string name = "a b&<\"'%\xc3\xa9";
  const Sample sample(name, 7);

  pugi::xml_document document;
  pugi::xml_node element = document.append_child("Sample");
  element << sample;
  // An independent parser confirms that the header attributes come first and that the name is
  // percent-encoded UTF-8. Comparing hex keeps the console's encoding out of the result.
  EXPECT_EQ(test::RunPython("import sys, urllib.parse, xml.etree.ElementTree as E\n"
                            "e = E.parse(sys.argv[1]).getroot()\n"
                            "print(\" \".join(e.attrib))\n"
                            "print(e.get(\"Type\"), e.get(\"Version\"), e.get(\"Count\"))\n"
                            "print(urllib.parse.unquote_to_bytes(e.get(\"Name\")).hex())",
                            test::XMLText(document)),
            "Type Version Name Count\nTest::Sample 3 7\n" + ToHex(name) + "\n");

  JSON::Object json;
  json << sample;
  // Unlike the XML form, the name needs no unquoting here: JSON's own escapes carry it.
  EXPECT_EQ(test::RunPython("import sys, json\n"
                            "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                            "print(\" \".join(d))\n"
                            "print(d[\"Type\"], d[\"Version\"], d[\"Count\"])\n"
                            "print(d[\"Name\"].encode().hex())",
                            JSON::FormatValue(json, 0, 2)),
            "Type Version Name Count\nTest::Sample 3 7\n" + ToHex(name) + "\n");
}

TEST(SerializableBinaryForm, ReadersRefuseAWrongMagicOrType) {
  Sample::StaticInit();
  std::string wrongMagic = Binary(Sample("ab", 1));
  // The first byte is the low one in little-endian order, so the magic drops by one, from
  // 1178686035 to 1178686034.
  wrongMagic[0] = 0x52;
  struct Case {
    std::string bytes;
    const char* typedMessage;
    const char* registryMessage;
  };
  // The typed reader has one message for a bad magic and a bad type, and it quotes only the types,
  // so a wrong magic shows the same name twice. The registry reader reports the magic by itself
  // and gets to the name only when the magic is right.
  const std::vector<Case> cases = {
      {wrongMagic, "Corrupt serializable header. Got Test::Sample, expecting Test::Sample.",
       "Corrupt serializable header: 1178686034."},
      {Binary(Blob("Test::Unknown", 3)),
       "Corrupt serializable header. Got Test::Unknown, expecting Test::Sample.",
       "Unknown serializable type: Test::Unknown."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage([&] {
                // Each reader gets a new stream, because a failed read may already have consumed
                // part of the bytes.
                TestStream stream(LittleEndian, c.bytes);
                Sample sample;
                stream >> sample;
              }),
              c.typedMessage);
    EXPECT_EQ(ThrownMessage([&] {
                TestStream stream(LittleEndian, c.bytes);
                Serializable::SharedPtr object;
                stream >> object;
              }),
              c.registryMessage);
  }
}

TEST(SerializableBinaryForm, TruncatedOrForgedFormsFailCleanly) {
  Sample::StaticInit();
  const std::string bytes = Binary(Sample("abc", 5));
  for (const bool tellsSize : {true, false}) {
    // Tries every proper prefix. The whole form has 28 bytes: a header of 4 + 1 + 12 + 2 + 1 = 20
    // and a body of 1 + 3 + 4 = 8. The cuts therefore run from 0 to 27 and fall inside each field
    // as well as between fields.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      const std::string cut = bytes.substr(0, length);
      // The message depends on where the cut falls, so the test asks only that something is
      // thrown.
      EXPECT_NE(ThrownMessage([&] {
                  TestStream stream(LittleEndian, cut);
                  stream.tellsSize = tellsSize;
                  Sample sample;
                  stream >> sample;
                }),
                "(no exception)")
          << length;
      EXPECT_NE(ThrownMessage([&] {
                  TestStream stream(LittleEndian, cut);
                  stream.tellsSize = tellsSize;
                  Serializable::SharedPtr object;
                  stream >> object;
                }),
                "(no exception)")
          << length;
    }

    // A type name said to be a terabyte long fails before anything grows to it.
    TestStream forged(LittleEndian);
    forged << Serializable::MAGIC << SizeT(ui64(1) << 40);
    // Appended as raw bytes, so the 12 characters follow a length that promises 2^40 =
    // 1099511627776.
    forged.bytes += "Test::Sample";
    forged.tellsSize = tellsSize;
    EXPECT_EQ(ThrownMessage([&] {
                Serializable::SharedPtr object;
                forged >> object;
              }),
              "Read (&value[0], 1099511627776) != 1099511627776");
  }
}

TEST(SerializableXMLForm, HeaderAttributesAndTheirErrors) {
  Sample::StaticInit();
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<r><s Type=\"Test::Sample\" Version=\"7\" Name=\"x\" Count=\"2\"/>"
      "<s Type=\"Wrong\" Version=\"3\"/><s/></r>"));
  const pugi::xml_node good = document.first_child().first_child();
  const pugi::xml_node wrong = good.next_sibling();
  const pugi::xml_node bare = wrong.next_sibling();

  Sample sample;
  good >> sample;
  EXPECT_EQ(sample.versionRead, 7);  // the header's version reaches Read
  EXPECT_EQ(sample.name, "x");

  EXPECT_EQ(ThrownMessage([&] { wrong >> sample; }),
            "Corrupt serializable header. Got Wrong, expecting Test::Sample.");
  // A missing attribute reads as empty text, which is why nothing stands between "Got" and the
  // comma.
  EXPECT_EQ(ThrownMessage([&] { bare >> sample; }),
            "Corrupt serializable header. Got , expecting Test::Sample.");
  Serializable::SharedPtr object;
  EXPECT_EQ(ThrownMessage([&] { wrong >> object; }), "Unknown serializable type: Wrong.");
  EXPECT_EQ(ThrownMessage([&] { bare >> object; }), "Unknown serializable type: .");
}

TEST(SerializableJSONForm, HeaderMembersAreReadByTheTypedGetters) {
  Sample::StaticInit();
  struct Case {
    const char* text;
    const char* message;  // of the registry reader
  };
  // Type and Version are treated differently when absent: a missing Type reads as an empty name
  // and fails in the lookup, while a missing Version fails in the conversion to a number. A member
  // of the wrong JSON type is refused, even when its text would convert, as "3" would.
  const std::vector<Case> cases = {
      {R"({"Type":"Test::Sample","Version":"3"})", "Value type String is not Number."},
      {R"({"Type":5,"Version":3})", "Value type Number is not String."},
      {R"({"Type":"Test::Sample"})", "Varint type (invalid) is not a number."},
      {R"({"Type":"Nope","Version":3})", "Unknown serializable type: Nope."},
      {R"({"Version":3})", "Unknown serializable type: ."},
  };
  for (const Case& c : cases) {
    const auto json = ParseObject(c.text);
    Serializable::SharedPtr object;
    EXPECT_EQ(ThrownMessage([&] { *json >> object; }), c.message) << c.text;
  }

  // The header's version reaches Read; numbers of text convert to ui16.
  Sample sample;
  *ParseObject(R"({"Type":"Test::Sample","Version":9,"Name":"n","Count":4})") >> sample;
  // 9 is not what Version() returns, so it can only come from the text.
  EXPECT_EQ(sample.versionRead, 9);
  EXPECT_EQ(sample.count, 4u);
}

TEST(SerializableBinHeader, TextFormRoundTripsAndReadsMissingAttributesAsZero) {
  const Serializable::BinHeader header("A b/\xc3\xa9", 7, ui64(1) << 40);
  // The type is percent-encoded, as Sample's name is in XML: the space becomes %20, the slash %2F
  // and the two UTF-8 bytes %C3%A9.
  const std::string text = header.ToString("Header");
  EXPECT_EQ(text,
            "<Header Magic = \"1178686035\"\n"
            "        Type = \"A%20b%2F%C3%A9\"\n"
            "        Version = \"7\"\n"
            "        Size = \"1099511627776\"/>\n");
  EXPECT_EQ(test::RunPython("import sys, urllib.parse, xml.etree.ElementTree as E\n"
                            "e = E.parse(sys.argv[1]).getroot()\n"
                            "print(e.get(\"Magic\"), e.get(\"Version\"), e.get(\"Size\"))\n"
                            "print(urllib.parse.unquote_to_bytes(e.get(\"Type\")).hex())",
                            text),
            "1178686035 7 1099511627776\n" + ToHex(header.type) + "\n");

  pugi::xml_document document;
  // The header and Empty stand side by side without a common root, so the text is loaded as a
  // fragment.
  ASSERT_TRUE(document.load_string((text + "<Empty/>").c_str(), pugi::parse_default |
                                                                    pugi::parse_fragment));
  Serializable::BinHeader parsed;
  parsed.Parse(document.first_child());
  EXPECT_EQ(parsed.magic, Serializable::MAGIC);
  EXPECT_EQ(parsed.type, header.type);
  EXPECT_EQ(parsed.version, 7);
  EXPECT_EQ(parsed.size, ui64(1) << 40);

  // Reuses the object filled above, so the zeros prove that Parse overwrites every field and does
  // not keep old values.
  parsed.Parse(document.child("Empty"));
  EXPECT_EQ(parsed.magic, 0u);
  EXPECT_EQ(parsed.type, "");
  EXPECT_EQ(parsed.version, 0);
  EXPECT_EQ(parsed.size, 0u);
}

TEST(SerializableRegistry, RegistersOnceAndRefusesATakenName) {
  // Holds because no other test registers this name; an entry stays in the registry after the test
  // that made it.
  EXPECT_FALSE(Serializable::IsType("Test::Fresh"));
  Other<1>::StaticInit("Test::Fresh");
  EXPECT_TRUE(Serializable::IsType("Test::Fresh"));
  Other<1>::StaticInit("Test::Fresh");  // the second call does nothing

  Sample::StaticInit();
  // A once-flag stays unset when its call throws, so the second attempt tries again and throws
  // again. Had the flag been set, that attempt would return silently.
  for (int attempt = 0; attempt < 2; ++attempt) {  // a refused class stays unregistered
    EXPECT_EQ(ThrownMessage([] { Other<2>::StaticInit(Sample::TYPE); }),
              "'Test::Sample' is already registered.");
  }
  // Goes to the registry directly, past any class's once-flag, so the name alone causes the
  // refusal.
  EXPECT_EQ(ThrownMessage([] {
              Serializable::MapInitializer(Sample::TYPE, Serializable::Factories{});
            }),
            "'Test::Sample' is already registered.");

  // The first entry stays: the registry still makes Samples.
  TestStream stream(LittleEndian, Binary(Sample("kept", 1)));
  Serializable::SharedPtr object;
  stream >> object;
  // AsSample also rules out Other<2>, which would read the same name but have another dynamic
  // type.
  EXPECT_EQ(AsSample(object).name, "kept");
}

TEST(SerializableRegistry, ConcurrentStaticInitRegistersOnce) {
  // Holds the threads back until all are started, so that their calls overlap.
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // All threads share one class and so one once-flag. If two of them got past it, the second
      // insertion would throw that the name is already registered, and failures would count it.
      if (ThrownMessage([] { Other<3>::StaticInit("Test::Concurrent"); }) != "(no exception)") {
        ++failures;
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Serializable::IsType("Test::Concurrent"));
}

// Gives each class a plain function without arguments, so that one array can hold them all.
template <int N>
void RegisterNumbered() {
  Other<N>::StaticInit(("Test::Numbered" + std::to_string(N)).c_str());
}

// Different classes hold different once-locks, so only the registry's own lock keeps their
// insertions, and the lookups that meet them, apart (the thread sanitizer reports any gap).
TEST(SerializableRegistry, DifferentClassesRegisterAtOnce) {
  void (*const registrations[])() = {RegisterNumbered<10>, RegisterNumbered<11>,
                                     RegisterNumbered<12>, RegisterNumbered<13>,
                                     RegisterNumbered<14>, RegisterNumbered<15>,
                                     RegisterNumbered<16>, RegisterNumbered<17>};
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto registration : registrations) {
    // The function pointer is copied because the loop variable changes with each pass; go and
    // failures are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, registration] {
      while (!go.load()) std::this_thread::yield();
      if (ThrownMessage(registration) != "(no exception)") ++failures;
      // The result is ignored, since that name may not be registered yet; the call is there to
      // look up while other threads insert.
      Serializable::IsType("Test::Numbered10");
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Checked after the joins, when every insertion is finished, so a lost entry shows up here.
  for (int n = 10; n <= 17; ++n) {
    EXPECT_TRUE(Serializable::IsType("Test::Numbered" + std::to_string(n))) << n;
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
