// Registry keys by their full text, and finding installed files through registry values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Path.h"
#include "vexo/util/registry_key.h"
#include "vexo/windows/utf16.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace vexo::util {
namespace {

using ostrel::util::test::TempFolder;

// The root name and sub-key in one text, as registry_key takes it. Direct winsys calls take the
// root apart and spell only the rest.
constexpr char corvanta[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvanta";

// Reads a value straight from winsys, past registry_key, so a mistake made the same way in its
// writing and reading cannot hide. The result code is not passed on; callers compare the type and
// data.
winsys::registry_value stored(winsys::registry_root root, const std::string& key,
                              const std::string& name, std::uint32_t view = 0) {
  winsys::registry_value value;
  winsys::registry_get_value(root, key, name, value, view);
  return value;
}

TEST(RegistryKey, RootsAreMatchedAtTheStartOfTheText) {
  // An empty optional means the text has no root, and then the sub-key must be left as it was.
  struct root_case {
    const char* text;
    std::optional<winsys::registry_root> root;
    const char* sub_key;
  };
  // A root counts only in its exact case and with the backslash after it: "HKEY_USERS\" is a root
  // with an empty sub-key, while "HKEY_LOCAL_MACHINE" alone is none.
  const root_case cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
       winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
      {"HKEY_CURRENT_USER\\Software\\x", winsys::HKEY_CURRENT_USER, "Software\\x"},
      {"HKEY_CLASSES_ROOT\\.txt", winsys::HKEY_CLASSES_ROOT, ".txt"},
      {"HKEY_USERS\\S-1-5-18", winsys::HKEY_USERS, "S-1-5-18"},
      {"HKEY_USERS\\", winsys::HKEY_USERS, ""},
      // A root name inside the text is a key name there, not a root.
      {"SOFTWARE\\HKEY_USERS\\x", std::nullopt, "unchanged"},
      {"HKEY_LOCAL_MACHINE", std::nullopt, "unchanged"},
      {"hkey_local_machine\\SOFTWARE", std::nullopt, "unchanged"},
      {"", std::nullopt, "unchanged"},
  };
  for (const root_case& c : cases) {
    // Preset to a marker, so an output left alone can be told from one set to empty.
    std::string sub_key = "unchanged";
    EXPECT_EQ(registry_key(c.text).parse_root(&sub_key), c.root) << c.text;
    EXPECT_EQ(sub_key, c.sub_key) << c.text;
  }
}

TEST(RegistryKey, WritesAndReadsOfEveryKindRoundTrip) {
  TempFolder root;
  // The literal is split before the last e because a hex escape takes every hex digit that
  // follows, and \x9fe would be read as one character too large for a byte.
  const registry_key key(std::string(corvanta) + "\\Gr\xc3\xbc\xc3\x9f" "e");
  // Without the create flag nothing is written to a missing key.
  EXPECT_FALSE(key.set_string("Name", "x", false));
  // The parent is missing too, so the refused write did not create part of the path.
  EXPECT_EQ(winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta"),
            winsys::ERROR_FILE_NOT_FOUND);
  // The create flag makes the missing parent as well as the key. After this the key exists, and
  // the following write succeeds without the flag.
  ASSERT_TRUE(key.set_string("Na\xc3\xafve", "Caf\xc3\xa9 \xf0\x9f\x8e\xa7", true));
  ASSERT_TRUE(key.set_dword("Build", 0xDEADBEEF, false));
  EXPECT_EQ(key.get_string("Na\xc3\xafve", 0), "Caf\xc3\xa9 \xf0\x9f\x8e\xa7");
  std::uint32_t number = 0;
  EXPECT_TRUE(key.get_dword("Build", 0, number));
  EXPECT_EQ(number, 0xDEADBEEFu);
  // What Windows would hold: REG_SZ with its zero unit (2 x (units + 1) bytes), REG_DWORD of 4.
  const auto text = stored(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta\\Gr\xc3\xbc\xc3\x9f" "e",
                           "Na\xc3\xafve");
  EXPECT_EQ(text.type, winsys::REG_SZ);
  // Four letters, a space and an emoji that takes two UTF-16 units make 7 units; with the zero
  // unit that is 16 bytes.
  EXPECT_EQ(text.data.size(), 2u * (7 + 1));
  EXPECT_EQ(stored(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta\\Gr\xc3\xbc\xc3\x9f" "e", "Build"),
            winsys::make_registry_dword(0xDEADBEEF));

  // Deleting reports whether there was a value to delete, so the second call for the same name
  // gives false.
  EXPECT_TRUE(key.delete_value("Build"));
  EXPECT_FALSE(key.get_dword("Build", 0, number));
  EXPECT_FALSE(key.delete_value("Build"));
  // Text that is not UTF-8 is refused, not stored garbled.
  EXPECT_FALSE(key.set_string("Bad", "\xff", false));
  // The value's name is checked as well as its text.
  EXPECT_FALSE(key.set_string("\xff", "x", false));
}

TEST(RegistryKey, ReadsTakeAnyTypeWithinTheirBufferSizes) {
  TempFolder root;
  // The values are put in through winsys because the setters of registry_key write only plain
  // strings and dwords, and this test needs other types and malformed data.
  ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta"),
            winsys::ERROR_SUCCESS);
  // The fatal assertions leave only this lambda, not the test, so a failed put also shows up in
  // the reads below.
  auto put = [](const char* name, const winsys::registry_value& value) {
    ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta", name, value),
              winsys::ERROR_SUCCESS);
  };
  put("259", winsys::make_registry_string(std::u16string(259, u'a')));
  put("260", winsys::make_registry_string(std::u16string(260, u'a')));
  put("expand", winsys::make_registry_string(u"%TEMP%\\x", winsys::REG_EXPAND_SZ));
  put("binary4", winsys::make_registry_binary(std::string("\x01\x02\x03\x04", 4)));
  put("binary2", winsys::make_registry_binary(std::string("\x01\x02", 2)));
  put("string", winsys::make_registry_string(u"ab"));
  // The bytes are the unit 0xD800 in little-endian order and a zero unit. The length is given
  // because a string built from the bare literal would stop at its first byte, which is zero.
  put("lone surrogate", {winsys::REG_SZ, std::string("\x00\xd8\x00\x00", 4)});
  const registry_key key(corvanta);
  struct string_case {
    const char* name;
    std::string expected;
  };
  // Text that is too long, invalid or missing reads as an empty string, so a caller cannot tell
  // these from a value that is empty. Variables such as %TEMP% come back unexpanded.
  const string_case strings[] = {
      {"259", std::string(259, 'a')},  // 520 bytes with the zero unit: read whole
      {"260", ""},                     // 522 bytes: too long for the buffer
      {"expand", "%TEMP%\\x"},
      {"binary2", "\xc8\x81"},         // the bytes as one UTF-16 unit, U+0201
      {"lone surrogate", ""},
      {"missing", ""},
  };
  for (const string_case& c : strings) EXPECT_EQ(key.get_string(c.name, 0), c.expected) << c.name;

  struct dword_case {
    const char* name;
    bool read;
    std::uint32_t value;
  };
  // Up to 4 bytes are taken, lowest first, whatever the type: 01 02 03 04 reads as 0x04030201, and
  // 01 02 fills only the low half, giving 0x0201.
  const dword_case dwords[] = {
      {"binary4", true, 0x04030201},
      {"binary2", true, 0x0201},
      {"string", false, 0},  // 6 bytes
      {"missing", false, 0},
  };
  for (const dword_case& c : dwords) {
    // A failed read must leave the caller's number alone, which the 7 makes visible.
    std::uint32_t value = 7;
    EXPECT_EQ(key.get_dword(c.name, 0, value), c.read) << c.name;
    EXPECT_EQ(value, c.read ? c.value : 7u) << c.name;
  }
}

TEST(RegistryKey, KeysAreCreatedAndDeletedOnlyWhenEmptyAndATextWithoutRootDoesNothing) {
  TempFolder root;
  // The key's text ends in a backslash here, and sub-key names must still resolve beneath it.
  const registry_key key(std::string(corvanta) + "\\");
  // Both levels are created by one call.
  EXPECT_TRUE(key.create_key("A\\B"));
  EXPECT_EQ(winsys::registry_open_key(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta\\A\\B"),
            winsys::ERROR_SUCCESS);
  // A still holds B, so it is refused. Keys have to be deleted from the innermost outwards.
  EXPECT_FALSE(key.delete_key("A"));
  EXPECT_TRUE(key.delete_key("A\\B"));
  EXPECT_TRUE(key.delete_key("A"));
  EXPECT_FALSE(key.delete_key("A"));

  // The whole hive file is compared before and after, so a stray write anywhere in it would show,
  // not just one under the expected key.
  const std::string hive = winsys::registry_hive_file(winsys::HKEY_LOCAL_MACHINE);
  const std::string before = ostrel::util::test::ReadBytes(hive);
  const registry_key rootless("SOFTWARE\\Corvanta");
  std::uint32_t number = 0;
  EXPECT_FALSE(rootless.create_key("x"));
  // The create flag is set on both setters, so the missing root is the only reason left for them
  // to refuse.
  EXPECT_FALSE(rootless.set_dword("x", 1, true));
  EXPECT_FALSE(rootless.set_string("x", "y", true));
  EXPECT_FALSE(rootless.get_dword("x", 0, number));
  EXPECT_EQ(rootless.get_string("x", 0), "");
  EXPECT_FALSE(rootless.delete_value("x"));
  EXPECT_FALSE(rootless.delete_key("x"));
  EXPECT_EQ(ostrel::util::test::ReadBytes(hive), before);
}

// The value is tried twice: as stored in the default view, then from the 32-bit view with its
// quotes taken off. In each case the answer is an existing path, or empty text when neither step
// finds one.
TEST(RegistryPath, FindsTheValuesFileOrFolderInEitherView) {
  TempFolder root;
  // native_path turns the Windows path into the place on disk that stands for it, so the lookups
  // below find real files.
  boost::filesystem::create_directories(winsys::native_path("C:\\Games\\Steam"));
  ostrel::util::test::WriteBytes(winsys::native_path("C:\\Games\\Steam\\steam.exe"), "");
  const registry_key valve("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam");
  const registry_key user("HKEY_CURRENT_USER\\Software\\Valve\\Steam");
  ASSERT_TRUE(valve.set_string("Folder", "C:\\Games\\Steam", true));
  ASSERT_TRUE(valve.set_string("Quoted", "\"C:\\Games\\Steam\"", true));
  ASSERT_TRUE(valve.set_string("Missing", "C:\\Games\\Nothing", true));
  ASSERT_TRUE(valve.set_string("Empty", "", true));
  // The relative values name things that are created in the current folder further down. They must
  // be refused for being relative, not for being absent.
  ASSERT_TRUE(valve.set_string("Relative", "planted", true));
  ASSERT_TRUE(valve.set_string("RelativeFile", "planted\\steam.exe", true));
  // A drive letter without a backslash after it is relative to that drive's current folder, so it
  // does not count as a full path.
  ASSERT_TRUE(valve.set_string("DriveRelative", "C:Games\\Steam", true));
  ASSERT_TRUE(user.set_string("Quoted", "\"C:\\Games\\Steam\\steam.exe\"", true));
  // Only the 32-bit view holds this one.
  ASSERT_EQ(winsys::registry_create_key(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta",
                                        winsys::KEY_WOW64_32KEY),
            winsys::ERROR_SUCCESS);
  // Written through winsys because set_string has no argument for the view.
  ASSERT_EQ(winsys::registry_set_value(winsys::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvanta", "Path",
                                       winsys::make_registry_string(u"\"C:\\Games\""),
                                       winsys::KEY_WOW64_32KEY),
            winsys::ERROR_SUCCESS);
  // The current folder belongs to the whole process, so it is put back at the end. The checks in
  // between are not fatal, so a failed one does not skip that.
  const std::string previous_folder = ostrel::util::Path::GetCurrDirectory();
  ASSERT_EQ(::chdir(root.Path().c_str()), 0);
  ostrel::util::test::WriteBytes(root / "steam.exe", "");  // a bare sub-path from here
  boost::filesystem::create_directories(root / "planted");
  ostrel::util::test::WriteBytes(root / "planted/steam.exe", "");

  struct path_case {
    const char* key;
    const char* value;
    const char* sub_path;
    const char* expected;
  };
  const path_case cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Folder", "", "C:\\Games\\Steam"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Folder", "steam.exe",
       "C:\\Games\\Steam"},  // the value itself exists first
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Missing", "steam.exe", ""},
      // The quoted folder is found unquoted in the 32-bit step; the file inside it is joined.
      {"HKEY_CURRENT_USER\\Software\\Valve\\Steam", "Quoted", "", "C:\\Games\\Steam\\steam.exe"},
      // Only the 32-bit view has it; the folder it names exists, so it is the answer.
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvanta", "Path", "Steam\\steam.exe", "C:\\Games"},
      // Redirected in the 32-bit view, so the quoted text is found in neither step.
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Quoted", "steam.exe", ""},
      // A missing or empty value never resolves the bare sub-path against the current folder.
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Nope", "steam.exe", ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Empty", "steam.exe", ""},
      {"SOFTWARE\\Valve\\Steam", "Folder", "steam.exe", ""},
      // A relative value names no path, though the current folder holds one of its name.
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Relative", "steam.exe", ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Relative", "", ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "RelativeFile", "", ""},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "DriveRelative", "steam.exe", ""},
  };
  for (const path_case& c : cases) {
    EXPECT_EQ(get_registry_path(c.key, c.value, c.sub_path), c.expected)
        << c.key << " " << c.value << " " << c.sub_path;
  }
  // An absolute sub-path is an error, not a miss. The value has to name a missing folder here,
  // because an existing one would be the answer before the sub-path mattered.
  EXPECT_THROW(get_registry_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\Valve\\Steam", "Missing", "D:\\x"),
               ostrel::util::Exception);
  EXPECT_EQ(::chdir(previous_folder.c_str()), 0);
}

TEST(Utf16, ValidTextBecomesUtf8AndInvalidTextNothing) {
  struct utf16_case {
    std::u16string text;
    const char* utf8;
  };
  // The emoji is the pair D83C DFA7. The last three cases hold half a pair: a high unit at the
  // end, a low unit alone and a high unit before a letter. One bad unit empties the whole result,
  // including the valid letter beside it.
  const utf16_case cases[] = {
      {u"", ""},
      {u"alice", "alice"},
      {u"J\u00fcrgen \U0001F3A7", "J\xc3\xbcrgen \xf0\x9f\x8e\xa7"},
      {std::u16string(1, u'\xD83C'), ""},
      {std::u16string(u"a\xDC00"), ""},
      {std::u16string(u"\xD83C" u"a"), ""},
  };
  for (const utf16_case& c : cases) EXPECT_EQ(windows::utf16_to_utf8(c.text.c_str()), c.utf8);
  // Null is accepted and treated as empty text.
  EXPECT_EQ(windows::utf16_to_utf8(nullptr), "");
}

}  // namespace
}  // namespace vexo::util
