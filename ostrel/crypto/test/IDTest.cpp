/*
 * Covers the 32-byte ID in its hex, raw, hashed and random forms, and the way a crypto object's
 * base part is written and read as binary, JSON and XML. Counting supplies one fixed ID, and Plain
 * wraps it in an object with no data of its own, so the expected output is that of the base alone.
 * TestStream stands in for a serializer: it keeps written bytes in memory, and a lowered capacity
 * or short content provokes the read and write errors.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <set>
#include <string>

#include "CryptoTestUtil.h"
#include "TestStream.h"
#include "ostrel/crypto/ID.h"
#include "ostrel/crypto/Serializable.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace crypto {
namespace {

using namespace test;
using util::test::TestStream;

// Each byte's value equals its index, so a swapped or shifted byte would show up. A new stream is
// made per call, and so every call returns an equal ID.
ID Counting() {
  TestStream stream(
      util::BigEndian,
      test::FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  return ID(stream);
}

// The smallest concrete crypto object: the base and nothing else.
class Plain : public Serializable {
 public:
  // All Plain objects share the Counting ID; they differ in name and description.
  Plain(std::string name_, std::string description_)
      : Serializable(Counting(), std::move(name_), std::move(description_)) {}
  const char* Type() const override { return "Test::Plain"; }
  // Neither type nor version appears in the bytes that Write(stream) is expected to produce below.
  util::ui16 Version() const override { return 1; }
};

TEST(ID, HexForms) {
  const ID id = Counting();
  const std::string text = id.ToHexString();
  EXPECT_EQ(text, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string upper = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ID::FromHexString(upper), id);
  EXPECT_EQ(ID::FromHexString(text), id);
  // The text must have exactly 64 digits: 63 and 65 are both refused. The next check keeps 64
  // characters but makes one of them no hex digit, which has its own message.
  EXPECT_EQ(ThrownBy([&] { ID::FromHexString(text.substr(1)); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { ID::FromHexString(text + "0"); }).errorCode, 87);
  EXPECT_EQ(ThrownMessage([&] { ID::FromHexString("x" + text.substr(1)); }),
            "hexBuffer is not a hex encoded buffer.");
  // Empty is 32 bytes of 0xff, not zeros, so an all-zero ID is distinct from it.
  EXPECT_EQ(ID::Empty.ToHexString(), std::string(64, 'f'));
}

TEST(ID, FromDataIsItsSHA256) {
  const std::string data = "abc";
  // The published SHA-256 test vector for "abc".
  EXPECT_EQ(ID(data.data(), data.size()).ToHexString(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ID(data.data(), data.size()), ID(data.data(), data.size()));
  // A length of 0 is refused even with a valid pointer, although SHA-256 itself is defined for
  // empty input.
  EXPECT_EQ(ThrownBy([&] { ID(data.data(), 0); }).errorCode, 87);
  EXPECT_EQ(ThrownBy([&] { ID(nullptr, 1); }).errorCode, 87);
}

TEST(ID, RandomIdentifiersDiffer) {
  std::set<ID> ids;
  // The set drops equal IDs, so a size of 100 means that no two were the same.
  for (int i = 0; i < 100; ++i) ids.insert(ID());
  EXPECT_EQ(ids.size(), 100u);
}

// Bytes are compared from index 0 on, so 0x80 in the first byte outranks 0x01 in the last. Read as
// signed, 0x80 would be -128 and high would sort below low.
TEST(ID, OrderIsThatOfUnsignedBytes) {
  ID low = ID::FromHexString(std::string(64, '0'));
  ID high = low;
  high.data[0] = 0x80;  // negative as a signed char
  ID middle = low;
  middle.data[31] = 0x01;
  EXPECT_LT(low, middle);
  EXPECT_LT(middle, high);
  EXPECT_GT(high, low);
  EXPECT_LE(low, low);
  EXPECT_GE(high, middle);
  EXPECT_NE(low, high);
}

TEST(ID, BinaryFormsAndShortStreams) {
  const ID id = Counting();
  TestStream out(util::BigEndian);
  // Both ways of writing emit the same 32 raw bytes without a length in front, so the stream ends
  // up with 64. The reads below take them back one ID at a time.
  out << id;
  id.Serialize(out);
  EXPECT_EQ(out.bytes, std::string(reinterpret_cast<const char*>(id.data), 32) +
                           std::string(reinterpret_cast<const char*>(id.data), 32));
  TestStream in(util::BigEndian, out.bytes);
  ID read;
  in >> read;
  EXPECT_EQ(read, id);
  EXPECT_EQ(ID(in), id);

  TestStream shortStream(util::BigEndian, std::string(31, 'x'));
  EXPECT_EQ(ThrownMessage([&] { shortStream >> read; }),
            "Unable to read 32 bytes from the serializer.");
  TestStream shortAgain(util::BigEndian, std::string(31, 'x'));
  // The braces matter: ID(shortAgain); would declare a new variable of that name instead of
  // reading the stream.
  EXPECT_EQ(ThrownMessage([&] { ID{shortAgain}; }), "Unable to read 32 bytes from the buffer.");
  TestStream full(util::BigEndian);
  // One byte less than an ID needs, so the write comes up short.
  full.capacity = 31;
  EXPECT_EQ(ThrownMessage([&] { full << id; }), "Unable to write 32 bytes to the serializer.");
  TestStream fullAgain(util::BigEndian);
  fullAgain.capacity = 31;
  EXPECT_EQ(ThrownMessage([&] { id.Serialize(fullAgain); }),
            "Unable to write 32 bytes to the buffer.");
}

TEST(CryptoSerializable, BinaryPayloadOfTheBase) {
  const struct {
    Plain object;
    // What follows the 32 ID bytes: name, then description, each behind a prefix byte. In these
    // cases the prefix is twice the length plus 1: 1 for empty, 5 for "ab", 7 for "xyz". The
    // literal is split after \x05 because the letters a and b would otherwise be read as more hex
    // digits.
    std::string tail;
  } cases[] = {
      {Plain("", ""), std::string("\x01\x01", 2)},
      {Plain("ab", ""), std::string("\x05"
                                    "ab"
                                    "\x01",
                                    4)},
      {Plain("", "xyz"), std::string("\x01\x07"
                                     "xyz",
                                     5)},
  };
  for (const auto& c : cases) {
    TestStream stream(util::BigEndian);
    c.object.Write(stream);
    // Size must predict exactly what Write emits.
    EXPECT_EQ(stream.bytes.size(), c.object.Size());
    EXPECT_EQ(ToHex(stream.bytes),
              ToHex(std::string(reinterpret_cast<const char*>(Counting().data), 32) + c.tail));
  }
}

TEST(CryptoSerializable, TextFormsAndTheirReaders) {
  const Plain original("a name", "a \"description\" & <more>");
  util::JSON::Object json;
  original.Write(json);
  ASSERT_EQ(json.values.size(), 3u);
  EXPECT_EQ(json.values[0].first, "Id");
  EXPECT_EQ(json.values[1].first, "Name");
  EXPECT_EQ(json.values[2].first, "Description");
  EXPECT_EQ(json.values[0].second->To<std::string>(), Counting().ToHexString());

  Plain read("", "");
  read.Read(util::Serializable::TextHeader(), json);
  EXPECT_EQ(read.GetName(), "a name");
  EXPECT_EQ(read.GetDescription(), "a \"description\" & <more>");

  pugi::xml_document document;
  pugi::xml_node node = document.append_child("Plain");
  original.Write(node);
  EXPECT_STREQ(node.first_attribute().name(), "Id");
  // Starts with other texts, so the checks below pass only if Read replaces them.
  Plain fromXML("x", "y");
  fromXML.Read(util::Serializable::TextHeader(), node);
  EXPECT_EQ(fromXML.GetName(), "a name");
  EXPECT_EQ(fromXML.GetDescription(), original.GetDescription());

  // Missing names read as empty; a missing or malformed identifier fails.
  util::JSON::Object onlyId;
  onlyId.Add("Id", Counting().ToHexString());
  // The object still holds "a name" from the XML, so reading must clear it, not leave the old
  // value standing.
  fromXML.Read(util::Serializable::TextHeader(), onlyId);
  EXPECT_EQ(fromXML.GetName(), "");
  util::JSON::Object noId;
  EXPECT_EQ(ThrownBy([&] { read.Read(util::Serializable::TextHeader(), noId); }).errorCode, 87);
  pugi::xml_node empty = document.append_child("Empty");
  EXPECT_EQ(ThrownBy([&] { read.Read(util::Serializable::TextHeader(), empty); }).errorCode, 87);
  // Here the identifier is present but is a number; the failure comes from the value's type
  // conversion, with that message.
  util::JSON::Object numberId;
  numberId.Add("Id", 5);
  EXPECT_EQ(ThrownMessage([&] { read.Read(util::Serializable::TextHeader(), numberId); }),
            "Value type Number is not String.");
}

}  // namespace
}  // namespace crypto
}  // namespace ostrel
