/*
 * Tests the three stored forms of a Buffer: binary through a Serializer, XML through pugixml nodes
 * and JSON through objects. Each form carries the endianness, length, both offsets, allocator name
 * and content, and is checked by its exact output and by reading it back. The refusal tests read
 * into the buffer from Untouched and then call ExpectUntouched, because a failed read must leave
 * its target as it was. Python serves as an independent reader of the two text forms.
 */
#include "ostrel/util/BufferForms.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <string>

#include "FormTestUtil.h"
#include "MemoryTestUtil.h"
#include "TestStream.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/SecureAllocator.h"

namespace ostrel {
namespace util {
namespace {

using test::FromHex;
using test::RecordingAllocator;
using test::RunPython;
using test::TestStream;
using test::ThrownMessage;
using test::ToHex;
using test::XMLText;

const ui8* Begin(const std::string& bytes) {
  return reinterpret_cast<const ui8*>(bytes.data());
}

Buffer Holding(Endianness endianness, const std::string& bytes, std::size_t readOffset,
               std::size_t writeOffset, Allocator* allocator = &DefaultAllocator::Instance()) {
  return Buffer(endianness, Begin(bytes), Begin(bytes) + bytes.size(), readOffset, writeOffset,
                allocator);
}

// Takes the whole block whatever the offsets are, since the stored forms carry bytes outside the
// readable range too.
std::string Block(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The allocator is left out of the comparison, because a buffer may come back on another one when
// its own is not registered.
void ExpectSame(const Buffer& actual, const Buffer& expected) {
  EXPECT_EQ(actual.endianness, expected.endianness);
  EXPECT_EQ(Block(actual), Block(expected));
  EXPECT_EQ(actual.readOffset, expected.readOffset);
  EXPECT_EQ(actual.writeOffset, expected.writeOffset);
}

// A target that shows whether a failed read touched it.
Buffer Untouched() { return Holding(BigEndian, "keep", 1, 2); }
void ExpectUntouched(const Buffer& buffer) { ExpectSame(buffer, Untouched()); }

// The small numbers in these forms take one byte holding 2n + 1. The name has 16 characters, so
// its length byte is 33, or 21 in hex.
const std::string kDefaultName = "21" + ToHex("DefaultAllocator");

TEST(BufferBinaryForm, WritesTheFieldsThenTheWholeBlock) {
  Buffer partlyWritten(LittleEndian, 4);
  partlyWritten << ui8{'x'};
  // The hex reads as endianness, length, read offset, write offset, name and block. In the first
  // case 07, 03 and 05 are length 3, read offset 1 and write offset 2.
  const struct {
    Buffer buffer;
    std::string hex;
  } cases[] = {
      {Holding(LittleEndian, "abc", 1, 2), "01" "07" "03" "05" + kDefaultName + "616263"},
      {Holding(BigEndian, "abc", 0, 3), "02" "07" "01" "07" + kDefaultName + "616263"},
      {Buffer(), "01" "01" "01" "01" + kDefaultName},
      // Bytes never written go out as zeros, never as stale memory.
      {std::move(partlyWritten), "01" "09" "01" "03" + kDefaultName + "78000000"},
  };
  for (const auto& c : cases) {
    TestStream stream(c.buffer.endianness);
    stream << c.buffer;
    EXPECT_EQ(ToHex(stream.bytes), c.hex);
    // GetSize must predict the bytes written exactly, and the check on readOffset below shows that
    // reading takes just as many.
    EXPECT_EQ(c.buffer.GetSize(), stream.bytes.size());
    Buffer read = Untouched();
    stream >> read;
    ExpectSame(read, c.buffer);
    EXPECT_EQ(stream.readOffset, stream.bytes.size());
  }
}

TEST(BufferBinaryForm, ReadsTheAllocatorByItsRegisteredName) {
  StaticInitAllocators();
  RecordingAllocator recording;
  const std::pair<Allocator*, Allocator*> cases[] = {
      {&SecureAllocator::Instance(), &SecureAllocator::Instance()},
      {&recording, &DefaultAllocator::Instance()},  // not registered
  };
  for (const auto& [written, read] : cases) {
    // A new stream for each case keeps the bytes of one buffer from being read as the next.
    TestStream stream;
    stream << Holding(HostEndian, "abc", 0, 3, written);
    Buffer target;
    stream >> target;
    EXPECT_EQ(target.allocator, read);
    EXPECT_EQ(target.ToString(), "abc");
  }
  // The source buffer was a temporary and has released its block by now. The target lives on the
  // default allocator, so nothing is left on this one.
  EXPECT_EQ(recording.LiveBlocks(), 0u);
}

TEST(BufferBinaryForm, RefusesFormsThatDoNotFit) {
  const std::string header = "01" "07" "03" "05" + kDefaultName;
  // 2^30 bytes announced, none there, the default allocator named by the empty name.
  const std::string forged = "01" "1000000008" "01" "01" "01";
  // c9 is 201, or 2 * 100 + 1, a length of 100 with 3 bytes behind it. The forged length takes
  // five bytes: read as little-endian they are 0x0800000010, and dropping the low five bits leaves
  // 2^30.
  const struct {
    std::string hex;
    bool tellsSize;
    std::string message;
  } cases[] = {
      {"01" "07" "07" "05" + kDefaultName + "616263", true, "Invalid buffer offsets: 3, 2, 3."},
      {"01" "07" "01" "09" + kDefaultName + "616263", true, "Invalid buffer offsets: 0, 4, 3."},
      // A length beyond the stream fails before the target grows...
      {"01" "c9" "01" "01" + kDefaultName + "616263", true,
       "serializer.Read (buffer.data, 100) == 0"},
      {forged, true, "serializer.Read (buffer.data, 1073741824) == 0"},
      // ...or, on a stream that cannot tell, with the bytes that came.
      {"01" "c9" "01" "01" + kDefaultName + "616263", false,
       "serializer.Read (buffer.data, 100) == 3"},
      {forged, false, "serializer.Read (buffer.data, 1073741824) == 0"},
      {header + "6162", true, "serializer.Read (buffer.data, 3) == 0"},
      {header + "6162", false, "serializer.Read (buffer.data, 3) == 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    TestStream stream(LittleEndian, FromHex(c.hex));
    // Decides which failure is expected. A stream that knows its size refuses the read at once and
    // reports 0 bytes, while the other reports the bytes it could deliver.
    stream.tellsSize = c.tellsSize;
    Buffer target = Untouched();
    EXPECT_EQ(ThrownMessage([&] { stream >> target; }), c.message);
    ExpectUntouched(target);
  }
  TestStream full;
  // There is room for the fields and one byte of the block, so the write of 3 bytes stops after 1
  // and the short count must be reported.
  full.capacity = FromHex(header).size() + 1;
  EXPECT_EQ(ThrownMessage([&] { full << Holding(LittleEndian, "abc", 1, 2); }),
            "serializer.Write (buffer.data, 3) == 1");
}

// Records the largest block it was asked for; registered by name, so that a form can name it.
class PeakAllocator : public Allocator {
 public:
  // Returns the base type so that it can be passed to Allocator::Register as the factory. The test
  // casts back to reach peak.
  static Allocator* Instance() {
    static PeakAllocator allocator;
    return &allocator;
  }
  static void Register() {
    // Both are static so that repeated calls share them. After the first success, later calls do
    // nothing instead of failing on the taken name.
    static SpinLock lock;
    static bool done = false;
    Allocator::Register(lock, done, "PeakAllocator", &PeakAllocator::Instance);
  }
  const char* GetName() const override { return "PeakAllocator"; }
  void* Alloc(std::size_t size) override {
    // Tracks the largest single request and not a running total. That is enough to catch one
    // allocation of the announced size.
    peak = std::max(peak, size);
    return DefaultAllocator::Instance().Alloc(size);
  }
  void Free(void* ptr, std::size_t size) override { DefaultAllocator::Instance().Free(ptr, size); }

  std::size_t peak = 0;
};

// From a stream that cannot tell its size, a forged length costs memory in proportion to the
// bytes that arrive, never to the length announced; a length that is all there still reads.
TEST(BufferBinaryForm, AForgedLengthCostsOnlyWhatArrives) {
  PeakAllocator::Register();
  auto& peak = static_cast<PeakAllocator*>(PeakAllocator::Instance())->peak;
  const std::string arrived(100 * 1024, 'z');
  // The announced lengths are 2^30, one byte more than arrives, and exactly what arrives. The
  // middle one catches a reader that takes a nearly complete block for a full one.
  for (const std::size_t announced : {std::size_t{1} << 30, arrived.size() + 1, arrived.size()}) {
    SCOPED_TRACE(announced);
    TestStream stream(LittleEndian);
    // Writes the fields by hand in the order the binary form uses. The write offset equals the
    // announced length, so the offsets are valid and the missing bytes are the only thing wrong.
    stream << LittleEndian << SizeT(announced) << SizeT(0) << SizeT(announced)
           << std::string("PeakAllocator");
    stream.bytes += arrived;
    stream.tellsSize = false;
    // The allocator is shared between the rounds, so the peak of the previous one has to be
    // cleared.
    peak = 0;
    Buffer target = Untouched();
    if (announced > arrived.size()) {
      EXPECT_EQ(ThrownMessage([&] { stream >> target; }),
                "serializer.Read (buffer.data, " + std::to_string(announced) + ") == " +
                    std::to_string(arrived.size()));
      ExpectUntouched(target);
    } else {
      stream >> target;
      EXPECT_EQ(target.ToString(), arrived);
      EXPECT_EQ(target.allocator, PeakAllocator::Instance());
    }
    // For 102400 bytes the limit is 204800 plus one first step, far below the 2^30 announced. The
    // factor of 2 leaves room for a block that grows by doubling as data comes in.
    EXPECT_LE(peak, 2 * arrived.size() + Serializer::FIRST_READ_STEP);
  }
}

// 49 bytes of "x": a full line of 64 characters and a line of 4.
const std::string kFortyNine(49, 'x');
std::string FortyNineText() {
  std::string text;
  // Three "x" encode to "eHh4", so sixteen groups cover 48 bytes, and the one left over becomes
  // "eA==".
  for (int i = 0; i < 16; ++i) text += "eHh4";
  return text + "\neA==\n";
}

TEST(BufferXMLForm, WritesAttributesAndBase64Lines) {
  pugi::xml_document document;
  pugi::xml_node node = document.append_child("Buffer");
  node << Holding(BigEndian, kFortyNine, 3, 40);
  EXPECT_EQ(XMLText(document),
            "<?xml version=\"1.0\"?><Buffer Endianness=\"BigEndian\" Length=\"49\" ReadOffset=\"3\" WriteOffset=\"40\" "
            "Allocator=\"DefaultAllocator\">" +
                FortyNineText() + "</Buffer>");

  pugi::xml_document emptyDocument;
  pugi::xml_node empty = emptyDocument.append_child("Buffer");
  // An endianness that is neither little nor big has its own name in the text and must survive the
  // round trip.
  Buffer unknownOrder;
  unknownOrder.endianness = UnknownEndian;
  empty << unknownOrder;
  // An empty buffer writes no text at all, so the element closes itself, and reading it back must
  // accept the missing text for length 0.
  EXPECT_EQ(XMLText(emptyDocument),
            "<?xml version=\"1.0\"?><Buffer Endianness=\"UnknownEndian\" Length=\"0\" "
            "ReadOffset=\"0\" WriteOffset=\"0\" Allocator=\"DefaultAllocator\"/>");
  Buffer target = Untouched();
  empty >> target;
  EXPECT_EQ(target.length, 0u);
  EXPECT_EQ(target.endianness, UnknownEndian);
}

TEST(BufferXMLForm, RoundTripsAndRefusesTextThatDoesNotFit) {
  pugi::xml_document document;
  pugi::xml_node node = document.append_child("Buffer");
  // The explicit length of 3 is needed because the first byte is zero, which would otherwise end
  // the string at once.
  const Buffer source = Holding(LittleEndian, std::string("\0\x01\xff", 3) + kFortyNine, 2, 9);
  node << source;
  Buffer read = Untouched();
  node >> read;
  ExpectSame(read, source);

  // The decoded count is compared with Length before the offsets are looked at. "-1" is read as
  // 2^64 - 1 and fails that comparison, which shows that the block is sized from the text and not
  // from the attribute.
  const struct {
    const char* length;
    const char* offsets;  // both
    const char* text;
    std::string message;
  } cases[] = {
      {"4", "0", "", "Empty encoded buffer, expecting length 4"},
      {"4", "0", "YWJj\n", "Base64::Decode (node.text ().get (), 5, buffer.data) == 3, expecting 4"},
      {"2", "0", "YWJj\n", "Base64::Decode (node.text ().get (), 5, buffer.data) == 3, expecting 2"},
      {"3", "0", "YW*j\n", "Invalid input @ 2"},
      {"3", "4", "YWJj\n", "Invalid buffer offsets: 4, 4, 3."},
      {"-1", "0", "YWJj\n", "Base64::Decode (node.text ().get (), 5, buffer.data) == 3, expecting "
                            "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    pugi::xml_document bad;
    pugi::xml_node element = bad.append_child("Buffer");
    element.append_attribute("Length") = c.length;
    element.append_attribute("ReadOffset") = c.offsets;
    element.append_attribute("WriteOffset") = c.offsets;
    // The first case must have no text node at all, not an empty one.
    if (*c.text != '\0') element.text().set(c.text);
    Buffer target = Untouched();
    EXPECT_EQ(ThrownMessage([&] { element >> target; }), c.message);
    ExpectUntouched(target);
  }
}

TEST(BufferJSONForm, WritesMembersAndContentLines) {
  JSON::Object object;
  object << Holding(LittleEndian, kFortyNine, 0, 49);
  // The expected text is parsed and formatted again, so the comparison does not depend on the
  // spacing typed here. Each line of Base64 is one array element without its line feed.
  EXPECT_EQ(JSON::FormatValue(object, 0, 0),
            JSON::FormatValue(*JSON::ParseValue(
                                  "{\"Endianness\": \"LittleEndian\", \"Length\": 49, "
                                  "\"ReadOffset\": 0, \"WriteOffset\": 49, "
                                  "\"Allocator\": \"DefaultAllocator\", \"Contents\": [\"" +
                                  FortyNineText().substr(0, 64) + "\", \"eA==\"]}"),
                              0, 0));
  // The length is kept as an unsigned 64-bit integer, so large values do not lose digits as they
  // would in a floating point number.
  EXPECT_EQ(object.Get<JSON::Number>("Length")->value.GetType(), Variant::TypeUi64);

  JSON::Object empty;
  empty << Buffer();
  EXPECT_FALSE(empty.Contains("Contents"));
  // The five are Endianness, Length, ReadOffset, WriteOffset and Allocator. Contents is left out
  // when there are no bytes.
  EXPECT_EQ(empty.values.size(), 5u);
  Buffer target = Untouched();
  empty >> target;
  EXPECT_EQ(target.length, 0u);
  EXPECT_EQ(target.endianness, LittleEndian);
}

TEST(BufferJSONForm, RoundTripsAndRefusesMembersOfTheWrongKind) {
  for (const Endianness endianness : {LittleEndian, BigEndian}) {
    JSON::Object object;
    // 200 bytes encode to 268 characters, which fill four lines and part of a fifth, so reading
    // has to join several elements.
    const Buffer source = Holding(endianness, std::string(200, '\x7f'), 10, 100);
    object << source;
    Buffer read = Untouched();
    object >> read;
    ExpectSame(read, source);
  }
  // In the second case the elements are joined with a line feed after each, giving 4 + 1 + 4 + 1 =
  // 10 characters that decode to 4 bytes. A missing Length is reported as an invalid number, and
  // Contents must be an array even for one line.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {"{\"Length\": 3, \"ReadOffset\": 0, \"WriteOffset\": 3}",
       "Empty encoded buffer, expecting length 3"},
      {"{\"Length\": 3, \"ReadOffset\": 0, \"WriteOffset\": 3, \"Contents\": [\"YWJj\", \"YQ==\"]}",
       "Base64::Decode (node.text ().get (), 10, buffer.data) == 4, expecting 3"},
      {"{\"ReadOffset\": 0, \"WriteOffset\": 0}", "Varint type (invalid) is not a number."},
      {"{\"Length\": \"3\"}", "Value type String is not Number."},
      {"{\"Endianness\": 1, \"Length\": 3}", "Value type Number is not String."},
      {"{\"Length\": 3, \"ReadOffset\": 0, \"WriteOffset\": 3, \"Contents\": \"YWJj\"}",
       "Value type String is not Array."},
      {"{\"Length\": 3, \"ReadOffset\": 0, \"WriteOffset\": 9, \"Contents\": [\"YWJj\"]}",
       "Invalid buffer offsets: 0, 9, 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const JSON::Value::SharedPtr value = JSON::ParseValue(c.json);
    Buffer target = Untouched();
    EXPECT_EQ(ThrownMessage([&] { *static_cast<JSON::Object*>(value.Get()) >> target; }),
              c.message);
    ExpectUntouched(target);
  }
}

// python's XML and JSON readers take the same bytes out of the text forms.
TEST(BufferTextForms, PythonReadsTheContents) {
  // Mixes a zero byte, bytes above 0x7F and characters that are markup in XML or quotes in JSON.
  // Base64 has to carry them through both readers unchanged.
  const std::string bytes = std::string("\0\x01\xfe\xff", 4) + kFortyNine + "<&>\"";
  const Buffer source = Holding(BigEndian, bytes, 1, 50);
  pugi::xml_document document;
  pugi::xml_node node = document.append_child("Buffer");
  node << source;
  JSON::Object object;
  object << source;
  // The two texts arrive in one file with a zero byte between them. Neither contains one, and the
  // unpacking into x and j fails unless there are exactly two parts. The decoder in python skips
  // the line feeds in the XML text.
  const std::string script =
      "import sys,json,base64,xml.etree.ElementTree as E\n"
      "x,j=open(sys.argv[1],\"rb\").read().split(b\"\\0\")\n"
      "e=E.fromstring(x)\n"
      "o=json.loads(j)\n"
      "print(base64.b64decode(e.text).hex(),e.get(\"Endianness\"),e.get(\"ReadOffset\"))\n"
      "print(base64.b64decode(\"\".join(o[\"Contents\"])).hex(),o[\"Endianness\"],"
      "o[\"WriteOffset\"])\n";
  // The read offset is checked through XML and the write offset through JSON, so each reader
  // confirms one of them.
  EXPECT_EQ(RunPython(script, XMLText(document) + '\0' + JSON::FormatValue(object, 0, 2)),
            ToHex(bytes) + " BigEndian 1\n" + ToHex(bytes) + " BigEndian 50\n");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
