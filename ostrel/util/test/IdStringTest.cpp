#include "ostrel/util/IdString.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/util/GUID.h"

namespace ostrel {
namespace util {
namespace {

// Texts on both sides of the inline room of 32 characters.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {
      "", "a", "run-loop job", std::string(31, 'x'), std::string(32, 'y'), std::string(33, 'z'),
      std::string(200, 'w') + "end"};
  return texts;
}

void ExpectHolds(const IdString& id, const std::string& text) {
  EXPECT_EQ(id.size(), text.size());
  EXPECT_EQ(id.empty(), text.empty());
  EXPECT_EQ(std::string(id.c_str()), text);  // NUL-terminated where it ends
  EXPECT_EQ(std::string(id), text);
  EXPECT_EQ(id.View(), text);
}

TEST(IdString, HoldsAndComparesTextsOfEveryLength) {
  for (const std::string& text : Texts()) {
    SCOPED_TRACE(text.size());
    const IdString id(text);
    ExpectHolds(id, text);
    EXPECT_TRUE(id == text && text == id && id == text.c_str() && text.c_str() == id);
    EXPECT_FALSE(id != text || text != id || id != IdString(text));
    const std::string other = text + "!";
    EXPECT_TRUE(id != other && other != id && id != other.c_str() && id != IdString(other));
    EXPECT_EQ("<" + id + ">", "<" + text + ">");
    EXPECT_EQ(std::string("<") + id, "<" + text);
    EXPECT_EQ(id + std::string(">"), text + ">");
    std::ostringstream stream;
    stream << id;
    EXPECT_EQ(stream.str(), text);
  }
}

// Every text over every other, by copy, by move and from text: the storage inside and on the
// heap is taken, kept or let go as the lengths ask, and the source of a move is left empty.
TEST(IdString, AssignmentsBetweenEveryPairOfLengths) {
  for (const std::string& before : Texts()) {
    for (const std::string& after : Texts()) {
      SCOPED_TRACE(std::to_string(before.size()) + " <- " + std::to_string(after.size()));
      IdString copied(before);
      const IdString source(after);
      copied = source;
      ExpectHolds(copied, after);
      ExpectHolds(source, after);

      IdString moved(before);
      IdString moving(after);
      moved = std::move(moving);
      ExpectHolds(moved, after);
      EXPECT_TRUE(moving.empty() || moving == after);  // a moved-from id stays valid

      IdString fromText(before);
      fromText = after;
      ExpectHolds(fromText, after);

      IdString constructed(std::move(copied));
      ExpectHolds(constructed, after);
    }
  }
}

// An id given part of its own text: the text must be read before the storage goes.
TEST(IdString, TakesPartOfItsOwnText) {
  for (const std::string& text : Texts()) {
    SCOPED_TRACE(text.size());
    IdString id(text);
    const std::string expected = text.substr(text.size() / 2, 10);
    id = id.View().substr(text.size() / 2, 10);
    ExpectHolds(id, expected);
    id = id;  // self-assignment is harmless
    ExpectHolds(id, expected);
  }
}

TEST(IdString, GUIDTextIsItsLowerCaseDigits) {
  GUID guid;
  for (ui8 i = 0; i < GUID::SIZE; ++i) guid.data[i] = static_cast<ui8>(0x10 * i + 0x0F - i);
  ExpectHolds(IdString(guid), guid.ToString());
  const GUID random = GUID::FromRandom();
  ExpectHolds(IdString(random), random.ToString());
}

// A GUID's id passed on before and after its text was read, through every way of passing it on,
// over ids that held text: each holds the GUID's text, and equal GUIDs compare equal.
TEST(IdString, GUIDIdsCopiedAndMovedBeforeAndAfterTheirTextIsRead) {
  const GUID guid = GUID::FromRandom();
  const std::string text = guid.ToString();
  for (const bool readFirst : {false, true}) {
    for (const std::string& before : Texts()) {
      SCOPED_TRACE(std::to_string(readFirst) + " over " + std::to_string(before.size()));
      const IdString source(guid);
      if (readFirst) {
        EXPECT_EQ(source.View(), text);
      }
      const IdString copied(source);
      IdString assigned(before);
      assigned = source;
      IdString moveAssigned(before);
      IdString moving(guid);
      if (readFirst) {
        EXPECT_EQ(moving.View(), text);
      }
      moveAssigned = std::move(moving);
      IdString moveConstructed{IdString(guid)};
      const std::vector<const IdString*> ids = {&source, &copied, &assigned, &moveAssigned,
                                                &moveConstructed};
      for (const IdString* id : ids) {
        ExpectHolds(*id, text);
        EXPECT_EQ(*id, source);
        EXPECT_EQ(*id, IdString(text));
        EXPECT_NE(*id, IdString(GUID()));
      }
      // Text over a GUID's id: the id is text again.
      assigned = before;
      ExpectHolds(assigned, before);
      assigned = source;
      assigned = IdString(before);
      ExpectHolds(assigned, before);
    }
  }
}

// Many threads reading one GUID's id for the first time at once all see its whole text.
TEST(IdString, FirstReadsOfAGUIDTextFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    const GUID guid = GUID::FromRandom();
    const std::string text = guid.ToString();
    const IdString id(guid);
    std::vector<std::string> seen(8);
    std::vector<std::thread> readers;
    for (std::string& copy : seen) {
      readers.emplace_back([&id, &copy] { copy = std::string(id.c_str()); });
    }
    for (std::thread& reader : readers) reader.join();
    for (const std::string& copy : seen) EXPECT_EQ(copy, text);
  }
}

}  // namespace
}  // namespace util
}  // namespace ostrel
