/*
 * Takes directory entries through their binary, XML and JSON forms and back, and compares the
 * fields. Two samples serve for this: a Windows entry with attributes and a creation date, and a
 * POSIX entry with a mode and a status-change date instead. The forms are also held against fixed
 * bytes, fixed text and a Python reader, so a mistake made alike in writing and reading still
 * shows. Another test fills entries from real files.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

#include "FileTestUtil.h"
#include "FormTestUtil.h"
#include "TestStream.h"
#include "ostrel/util/Directory.h"
#include "ostrel/util/File.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace util {
namespace {

using Entry = Directory::Entry;
using test::TestStream;
using test::ThrownMessage;
using test::ToHex;

Entry WindowsEntry(const std::string& name, ui64 size) {
  Entry entry;
  entry.type = Entry::FileType;
  entry.name = name;
  entry.attributes = FILE_ATTRIBUTE_NORMAL;
  // The three dates differ, so that fields swapped in a form show up.
  entry.creationDate = 1;
  entry.lastAccessedDate = 2;
  entry.lastModifiedDate = 3;
  entry.size = size;
  return entry;
}

// An entry as read from a POSIX system: a mode and a status-change date, beyond 32 bits.
Entry POSIXEntry() {
  Entry entry;
  entry.fileSystem = Entry::POSIXFileSystem;
  entry.type = Entry::LinkType;
  // Holds a space, a percent sign, a slash and a two-byte UTF-8 letter, which a form must escape
  // or keep whole.
  entry.name = "a b%/\xc3\xa9";
  entry.mode = -123;
  entry.lastStatusDate = -5;
  entry.lastAccessedDate = 1ll << 40;
  entry.lastModifiedDate = 1700000000;
  entry.size = 5368709120ull;
  return entry;
}

void ExpectSame(const Entry& actual, const Entry& expected) {
  EXPECT_EQ(actual.fileSystem, expected.fileSystem);
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.attributes, expected.attributes);
  EXPECT_EQ(actual.creationDate, expected.creationDate);
  EXPECT_EQ(actual.lastAccessedDate, expected.lastAccessedDate);
  EXPECT_EQ(actual.lastModifiedDate, expected.lastModifiedDate);
  EXPECT_EQ(actual.size, expected.size);
}

TEST(DirectoryEntry, DefaultsAndAnEntryReadFromAPath) {
  const Entry fresh;
  EXPECT_EQ(fresh.fileSystem, Entry::WindowsFileSystem);
  EXPECT_EQ(fresh.type, Entry::InvalidType);
  EXPECT_EQ(fresh.name, "");
  EXPECT_EQ(fresh.attributes, 0u);
  // Dates start at -1, so an unset date differs from time 0.
  EXPECT_EQ(fresh.creationDate, -1);
  EXPECT_EQ(fresh.lastAccessedDate, -1);
  EXPECT_EQ(fresh.lastModifiedDate, -1);
  EXPECT_EQ(fresh.size, 0u);

  test::TempFolder folder;
  test::WriteBytes(folder / "named.txt", "1234");
  const Entry entry(folder / "named.txt");
  EXPECT_EQ(entry.name, "named.txt");
  EXPECT_EQ(entry.type, Entry::FileType);
  EXPECT_EQ(entry.size, 4u);
  const Exception missing = test::ThrownBy([&] { Entry gone(folder / "gone"); });
  EXPECT_EQ(missing.message, test::PathErrorText(winsys::ERROR_FILE_NOT_FOUND, folder / "gone"));

  // A drive path lies under the machine root; errors name it as given.
  ASSERT_EQ(mkdir((folder / "C").c_str(), 0755), 0);
  // The drive letter becomes a folder and the backslash a slash: C:\drive.txt is found as
  // C/drive.txt below the temporary folder.
  test::WriteBytes(folder / "C/drive.txt", "12");
  const Entry onDrive("C:\\drive.txt");
  EXPECT_EQ(onDrive.name, "drive.txt");
  EXPECT_EQ(onDrive.size, 2u);
  EXPECT_EQ(test::ThrownBy([] { Entry gone("C:\\gone"); }).message,
            test::PathErrorText(winsys::ERROR_FILE_NOT_FOUND, "C:\\gone"));
}

TEST(DirectoryEntryBinaryForm, LayoutOfAWindowsEntry) {
  const Entry entry = WindowsEntry("a", 0);
  TestStream stream(LittleEndian);
  entry.Write(stream);
  // File system and kind take one byte each, the name two, the attributes four (128 is 80 in hex,
  // low byte first), the three dates eight each and the size one: 1 + 1 + 2 + 4 + 24 + 1 = 33.
  EXPECT_EQ(ToHex(stream.bytes),
            "00" "01" "0361" "80000000" "0100000000000000" "0200000000000000" "0300000000000000"
            "01");
  EXPECT_EQ(stream.bytes.size(), 33u);
  EXPECT_EQ(entry.Size(), 33u);
}

TEST(DirectoryEntryBinaryForm, RoundTripsWithTheRegistry) {
  Entry::StaticInit();
  // Called twice on purpose: repeating the registration must do no harm.
  Entry::StaticInit();
  for (const Entry& entry : {WindowsEntry("x y", 1ull << 33), POSIXEntry()}) {
    for (const Endianness endianness : {LittleEndian, BigEndian}) {
      TestStream stream(endianness);
      stream << entry;
      // The operator writes a header before the fields, so the count to compare is GetSize, not
      // the Size that matches a bare Write.
      EXPECT_EQ(stream.bytes.size(), entry.GetSize());
      Serializable::SharedPtr created;
      stream >> created;
      ASSERT_TRUE(created);
      // Checked with an ASSERT because the next line dereferences the result of the cast, which is
      // null for another class.
      ASSERT_STREQ(created->Type(), "Directory::Entry");
      ExpectSame(*dynamic_cast<Entry*>(created.Get()), entry);
    }
  }
}

TEST(DirectoryEntryXMLForm, WindowsAndPOSIXAttributes) {
  pugi::xml_document document;
  pugi::xml_node element = document.append_child("Entry");
  element << WindowsEntry("a b", 7);
  // The space in the name is written as %20, and the attributes in decimal: FILE_ATTRIBUTE_NORMAL
  // is 128.
  EXPECT_EQ(test::XMLText(document),
            "<?xml version=\"1.0\"?>"
            "<Entry Type=\"Directory::Entry\" Version=\"1\" FileSystem=\"Windows\" Type=\"file\" "
            "Name=\"a%20b\" Attributes=\"128\" CreationDate=\"1\" LastAccessedDate=\"2\" "
            "LastModifiedDate=\"3\" Size=\"7\"/>");
  Entry read;
  element >> read;
  ExpectSame(read, WindowsEntry("a b", 7));  // the kind is the last "Type", not the header's

  pugi::xml_document posix;
  pugi::xml_node posixElement = posix.append_child("Entry");
  posixElement << POSIXEntry();
  const std::string text = test::XMLText(posix);
  EXPECT_NE(text.find("FileSystem=\"POSIX\" Type=\"link\""), std::string::npos) << text;
  EXPECT_NE(text.find(" Mode=\"-123\" LastStatusDate=\"-5\""), std::string::npos) << text;
  EXPECT_NE(text.find(" Size=\"5368709120\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Attributes"), std::string::npos) << text;
  // read still holds the Windows entry from above, so this also shows that reading replaces the
  // former file system and kind.
  posixElement >> read;
  ExpectSame(read, POSIXEntry());
}

TEST(DirectoryEntryXMLForm, AnElementWithoutFileSystemIsPOSIX) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<e Type=\"Directory::Entry\" Version=\"1\" Type=\"folder\" Name=\"n\" Mode=\"493\""
      " LastStatusDate=\"9\" Attributes=\"16\" CreationDate=\"8\" LastAccessedDate=\"7\""
      " LastModifiedDate=\"6\" Size=\"5\"/>"));
  // The element carries the fields of both systems with different values, so the result tells
  // which were used: Mode 493 (octal 755) and status date 9, not Attributes 16 and creation date
  // 8.
  Entry read;
  document.child("e") >> read;
  EXPECT_EQ(read.fileSystem, Entry::POSIXFileSystem);
  EXPECT_EQ(read.type, Entry::FolderType);
  EXPECT_EQ(read.mode, 493);
  EXPECT_EQ(read.lastStatusDate, 9);
  EXPECT_EQ(read.lastAccessedDate, 7);
  EXPECT_EQ(read.size, 5u);
}

TEST(DirectoryEntryJSONForm, AsPythonReadsIt) {
  JSON::Object json;
  json << POSIXEntry();
  const std::string text = JSON::FormatValue(json, 0, 2);
  // Python keeps the last of two members of one name: the entry's kind.
  EXPECT_EQ(test::RunPython("import sys, json\n"
                            "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                            "print(\" \".join(d), d[\"Type\"], d[\"Name\"].encode().hex(),"
                            " d[\"Mode\"], d[\"LastStatusDate\"], d[\"LastAccessedDate\"],"
                            " d[\"Size\"])",
                            text),
            "Type Version FileSystem Name Mode LastStatusDate LastAccessedDate LastModifiedDate "
            "Size link " +
                ToHex(POSIXEntry().name) + " -123 -5 1099511627776 5368709120\n");

  const JSON::Value::SharedPtr parsed = JSON::ParseValue(text);
  ASSERT_TRUE(parsed);
  Entry read;
  *static_cast<JSON::Object*>(parsed.Get()) >> read;
  ExpectSame(read, POSIXEntry());

  JSON::Object windows;
  windows << WindowsEntry("w", 9);
  // Read straight from the object, without text in between, into an entry that held POSIX values.
  windows >> read;
  ExpectSame(read, WindowsEntry("w", 9));
}

TEST(DirectoryEntryJSONForm, MissingOrMistypedMembersFail) {
  Entry read;
  // LastModifiedDate is left out. An absent member reads as an invalid value, so the error speaks
  // of its type and does not name the member.
  const JSON::Value::SharedPtr missing = JSON::ParseValue(
      R"({"Type":"Directory::Entry","Version":1,"FileSystem":"Windows","Type":"file",)"
      R"("Name":"n","Attributes":1,"CreationDate":1,"LastAccessedDate":1,"Size":1})");
  EXPECT_EQ(ThrownMessage([&] { *static_cast<JSON::Object*>(missing.Get()) >> read; }),
            "Varint type (invalid) is not a number.");
  // The first Type is a proper string, so the error shows that the second one, the number 3, is
  // taken as the kind.
  const JSON::Value::SharedPtr mistyped = JSON::ParseValue(
      R"({"Type":"Directory::Entry","Version":1,"FileSystem":"Windows","Type":3})");
  EXPECT_EQ(ThrownMessage([&] { *static_cast<JSON::Object*>(mistyped.Get()) >> read; }),
            "Value type Number is not String.");
  // The only Type here is a string, so the failure comes from the number in Name.
  const JSON::Value::SharedPtr numericName = JSON::ParseValue(
      R"({"Type":"Directory::Entry","Version":1,"FileSystem":"Windows","Name":5})");
  EXPECT_EQ(ThrownMessage([&] { *static_cast<JSON::Object*>(numericName.Get()) >> read; }),
            "Value type Number is not String.");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
