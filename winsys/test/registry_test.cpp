/*
 * Checks a registry kept in one JSON hive file per root: values and their bytes, name matching,
 * the 32-bit view, error codes, damaged files and concurrent writers. Most tests go through the
 * registry functions, which take a root, a key path and sometimes a view flag, and then read back
 * the result, the hive file or both. The parser is also called directly with hand-written texts.
 * Tests that touch the registry start with a fresh machine root, so every key they expect is one
 * they made.
 */
#include "winsys/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "scoped_machine_root.h"
#include "winsys/errors.h"
#include "winsys/registry_hive.h"

namespace {

using winsys::registry_value;

// Standard output of a command fixed by the test; empty when it does not exit with 0.
std::string run(const std::string& command) {
  // The command goes through the shell, so its quoting has to be part of the string.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int status = ::pclose(pipe);
  // A failed command cannot pass unnoticed, since the caller compares against text that is not
  // empty.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Builds a value from bytes as they are, unlike the make_ functions, so that the bytes need not
// suit the type.
registry_value raw(std::uint32_t type, const std::string& bytes) { return {type, bytes}; }

constexpr auto HKLM = winsys::HKEY_LOCAL_MACHINE;
constexpr auto HKCU = winsys::HKEY_CURRENT_USER;

TEST(Registry, EveryValueTypeRoundTripsThroughTheHiveFile) {
  winsys_test::scoped_machine_root root;
  struct value_case {
    const char* name;
    registry_value value;
    const char* file_form;  // how the hive file shows it
  };
  // The order of the rows matters, as the file and the listing must both keep it. Text is stored
  // as UTF-16 little-endian: the bytes 00 d8 are the unit D800, half of a surrogate pair, which
  // has no UTF-8 form and so is kept as hex. An unknown type is written in decimal, 0x1234 as
  // 4660.
  const value_case cases[] = {
      {"sz", winsys::make_registry_string(u"C:\\Program Files\\Caf\u00e9 \U0001F3A7"),
       R"({"sz": "C:\\Program Files\\Café 🎧"})"},
      {"empty sz", winsys::make_registry_string(u""), R"({"sz": ""})"},
      {"expand", winsys::make_registry_string(u"%ProgramData%\\x", winsys::REG_EXPAND_SZ),
       R"({"expand_sz": "%ProgramData%\\x"})"},
      {"multi", winsys::make_registry_multi_string({u"one", u"t\u00e9o"}),
       R"({"multi_sz": ["one", "téo"]})"},
      {"empty multi", winsys::make_registry_multi_string({}), R"({"multi_sz": []})"},
      {"dword", winsys::make_registry_dword(0xFFFFFFFFu), R"({"dword": 4294967295})"},
      {"qword", winsys::make_registry_qword(0xFFFFFFFFFFFFFFFFull),
       R"({"qword": 18446744073709551615})"},
      {"binary", winsys::make_registry_binary(std::string("\x00\xff\x10", 3)),
       R"({"binary": "00ff10"})"},
      // Bytes that do not have their type's form keep their type and bytes.
      {"short dword", raw(winsys::REG_DWORD, "abc"), R"({"type": 4, "hex": "616263"})"},
      {"odd sz", raw(winsys::REG_SZ, std::string("a\0b", 3)), R"({"type": 1, "hex": "610062"})"},
      {"unpaired surrogate", raw(winsys::REG_SZ, std::string("\x00\xd8\x00\x00", 4)),
       R"({"type": 1, "hex": "00d80000"})"},
      {"other type", raw(0x1234, "z"), R"({"type": 4660, "hex": "7a"})"},
  };
  ASSERT_EQ(winsys::registry_create_key(HKLM, "SOFTWARE\\Corvanta"), winsys::ERROR_SUCCESS);
  for (const value_case& c : cases) {
    EXPECT_EQ(winsys::registry_set_value(HKLM, "SOFTWARE\\Corvanta", c.name, c.value),
              winsys::ERROR_SUCCESS)
        << c.name;
  }
  const std::string file = winsys::registry_hive_file(HKLM);
  EXPECT_EQ(file, root / "registry/HKEY_LOCAL_MACHINE.json");
  // python3 reads the file as JSON and prints each value's form as one line.
  const std::string forms = run(
      "python3 -c 'import json,sys; h=json.load(open(sys.argv[1])); "
      "[print(json.dumps(v, ensure_ascii=False)) for v in "
      "h[\"keys\"][\"SOFTWARE\"][\"keys\"][\"Corvanta\"][\"values\"].values()]' " +
      file);
  // One line per value, as python prints them. Python keeps the members in file order, so the
  // comparison also covers the order of writing.
  std::string expected_forms;
  for (const value_case& c : cases) expected_forms += std::string(c.file_form) + "\n";
  EXPECT_EQ(forms, expected_forms);

  for (const value_case& c : cases) {
    registry_value read;
    EXPECT_EQ(winsys::registry_get_value(HKLM, "SOFTWARE\\Corvanta", c.name, read),
              winsys::ERROR_SUCCESS)
        << c.name;
    EXPECT_EQ(read, c.value) << c.name;
  }
  std::vector<std::pair<std::string, registry_value>> listed;
  ASSERT_EQ(winsys::registry_enum_values(HKLM, "SOFTWARE\\Corvanta", listed), winsys::ERROR_SUCCESS);
  ASSERT_EQ(listed.size(), std::size(cases));
  // The listing follows the order in which the values were set, not the alphabet.
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].first, cases[i].name);
}

TEST(Registry, TypedReadersTakeOnlyTheirTypeAndForm) {
  EXPECT_EQ(winsys::registry_dword(winsys::make_registry_dword(0x01020304)), 0x01020304u);
  // Four bytes would fit a dword, but the type decides first.
  EXPECT_EQ(winsys::registry_dword(winsys::make_registry_binary("abcd")), std::nullopt);
  // The type is right, but five bytes are not a dword, and nothing is cut off to make one.
  EXPECT_EQ(winsys::registry_dword(raw(winsys::REG_DWORD, "abcde")), std::nullopt);
  EXPECT_EQ(winsys::registry_qword(winsys::make_registry_qword(1ull << 40)), 1ull << 40);
  // Two characters and the terminator, at two bytes each, make 6 bytes.
  EXPECT_EQ(winsys::make_registry_string(u"ab").data, std::string("a\0b\0\0\0", 6));
  // Reading stops at the first null unit, so the c behind it is not part of the string.
  EXPECT_EQ(winsys::registry_string(raw(winsys::REG_SZ, std::string("a\0b\0\0\0c\0", 8))), u"ab");
  // A missing terminator is accepted, and the odd third byte is dropped because it is only half a
  // unit.
  EXPECT_EQ(winsys::registry_string(raw(winsys::REG_EXPAND_SZ, std::string("a\0b", 3))), u"a");
  EXPECT_EQ(winsys::registry_string(winsys::make_registry_dword(1)), std::nullopt);
  // Each string has its own null and one more ends the list: a, 0, b, 0, 0 are five units, or 10
  // bytes.
  EXPECT_EQ(winsys::make_registry_multi_string({u"a", u"b"}).data,
            std::string("a\0\0\0b\0\0\0\0\0", 10));
  // The last string counts even though both its own null and the one ending the list are missing.
  EXPECT_EQ(winsys::registry_multi_string(raw(winsys::REG_MULTI_SZ, std::string("a\0\0\0b\0", 6))),
            (std::vector<std::u16string>{u"a", u"b"}));
}

TEST(Registry, NamesMatchWithoutCaseAndKeepTheirSpelling) {
  winsys_test::scoped_machine_root root;
  // The literal is split after \x9c because the b that follows is a hex digit and would be read as
  // part of the escape.
  const std::string key = "SOFTWARE\\Corvanta\\\xc3\x9c" "ber Ger\xc3\xa4te";
  bool created = false;
  ASSERT_EQ(winsys::registry_create_key(HKLM, key, 0, &created), winsys::ERROR_SUCCESS);
  EXPECT_TRUE(created);
  // Different case and a trailing backslash still name the same key, so nothing is created.
  ASSERT_EQ(winsys::registry_create_key(HKLM, "software\\CORVANTA\\\xc3\x9c" "ber Ger\xc3\xa4te\\", 0,
                                        &created),
            winsys::ERROR_SUCCESS);
  EXPECT_FALSE(created);
  ASSERT_EQ(winsys::registry_set_value(HKLM, key, "Na\xc3\xafve", winsys::make_registry_dword(1)),
            winsys::ERROR_SUCCESS);
  // Replaces the data of the value set above; the list below must show one value with its first
  // spelling and the new number.
  ASSERT_EQ(winsys::registry_set_value(HKLM, "Software\\corvanta\\\xc3\x9c" "ber Ger\xc3\xa4te",
                                       "NA\xc3\xafVE", winsys::make_registry_dword(2)),
            winsys::ERROR_SUCCESS);
  std::vector<std::pair<std::string, registry_value>> values;
  ASSERT_EQ(winsys::registry_enum_values(HKLM, key, values), winsys::ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "Na\xc3\xafve");
  EXPECT_EQ(values[0].second, winsys::make_registry_dword(2));

  for (const char* name : {"beta", "Alpha", "gamma", "_x", "Zulu"}) {
    ASSERT_EQ(winsys::registry_create_key(HKLM, std::string("SOFTWARE\\List\\") + name),
              winsys::ERROR_SUCCESS);
  }
  std::vector<std::string> names;
  ASSERT_EQ(winsys::registry_enum_keys(HKLM, "SOFTWARE\\List", names), winsys::ERROR_SUCCESS);
  // Names sort without case as if in capitals: the underscore is 0x5F, after Z at 0x5A but before
  // a at 0x61, so _x comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "Zulu", "_x"}));
  // The empty path is the root itself. The vector still holds the five names from above, so the
  // call has to replace its content.
  ASSERT_EQ(winsys::registry_enum_keys(HKLM, "", names), winsys::ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"SOFTWARE"}));
}

TEST(Registry, TheThirtyTwoBitViewOfSoftwareIsRedirectedExceptSharedKeys) {
  winsys_test::scoped_machine_root root;
  const auto v32 = winsys::KEY_WOW64_32KEY;
  const auto v64 = winsys::KEY_WOW64_64KEY;
  // Created through the 32-bit view, the key really lies under SOFTWARE\WOW6432Node, which the
  // checks below show from the other side.
  ASSERT_EQ(winsys::registry_create_key(HKLM, "SOFTWARE\\Valve\\Steam", v32), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::registry_set_value(HKLM, "SOFTWARE\\Valve\\Steam", "InstallPath",
                                       winsys::make_registry_string(u"C:\\Steam"), v32),
            winsys::ERROR_SUCCESS);
  registry_value value;
  EXPECT_EQ(winsys::registry_get_value(HKLM, "SOFTWARE\\Valve\\Steam", "InstallPath", value, v32),
            winsys::ERROR_SUCCESS);
  EXPECT_EQ(winsys::registry_open_key(HKLM, "SOFTWARE\\Valve\\Steam", v64),
            winsys::ERROR_FILE_NOT_FOUND);
  // Without a flag the 64-bit view applies, so the key is missing here as well.
  EXPECT_EQ(winsys::registry_open_key(HKLM, "SOFTWARE\\Valve\\Steam"), winsys::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winsys::registry_get_value(HKLM, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath",
                                       value),
            winsys::ERROR_SUCCESS);
  // A path that names the node already is not redirected twice.
  EXPECT_EQ(winsys::registry_open_key(HKLM, "SOFTWARE\\WOW6432Node\\Valve", v32),
            winsys::ERROR_SUCCESS);

  struct shared_case {
    winsys::registry_root root;
    const char* key;
  };
  // Each key is made in the 64-bit view and must be visible in the 32-bit one, which means it is
  // stored once. The rows cover a key below a shared one, a shared name in another case, a path
  // outside SOFTWARE and the current user's root, where this path is not redirected.
  for (const shared_case& c : {shared_case{HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1"},
                               shared_case{HKLM, "software\\clients\\Mail"},
                               shared_case{HKLM, "SYSTEM\\CurrentControlSet"},
                               shared_case{HKCU, "Software\\Valve\\Steam"}}) {
    ASSERT_EQ(winsys::registry_create_key(c.root, c.key, v64), winsys::ERROR_SUCCESS) << c.key;
    EXPECT_EQ(winsys::registry_open_key(c.root, c.key, v32), winsys::ERROR_SUCCESS) << c.key;
  }
  // Asking for both views at once has no answer, so it is refused instead of one view winning.
  EXPECT_EQ(winsys::registry_open_key(HKLM, "SOFTWARE", v32 | v64), winsys::ERROR_INVALID_PARAMETER);
  // The argument carries view flags only, and a number with other bits is refused rather than
  // ignored.
  EXPECT_EQ(winsys::registry_open_key(HKLM, "SOFTWARE", 0x20019), winsys::ERROR_INVALID_PARAMETER);
}

TEST(Registry, DeletionAndTheErrorsOfMissingOrFaultyTargets) {
  winsys_test::scoped_machine_root root;
  ASSERT_EQ(winsys::registry_create_key(HKCU, "Software\\A\\B"), winsys::ERROR_SUCCESS);
  ASSERT_EQ(winsys::registry_set_value(HKCU, "Software\\A", "v", winsys::make_registry_dword(5)),
            winsys::ERROR_SUCCESS);
  registry_value value;
  struct error_case {
    const char* what;
    std::uint32_t code;
    std::uint32_t expected;
  };
  // A number that is none of the known roots, to reach the check of the root itself.
  const auto bogus_root = static_cast<winsys::registry_root>(0x80000009u);
  // The calls run while this array is being filled, and a braced list is evaluated from first to
  // last, so the rows form a script. Software\A is refused while it has the sub-key B, and goes
  // only after the row that deletes B. Moving a row changes what the later ones meet.
  const error_case cases[] = {
      {"key with sub-keys", winsys::registry_delete_key(HKCU, "Software\\A"),
       winsys::ERROR_ACCESS_DENIED},
      {"the root", winsys::registry_delete_key(HKCU, ""), winsys::ERROR_ACCESS_DENIED},
      {"missing key", winsys::registry_delete_key(HKCU, "Software\\Nope"),
       winsys::ERROR_FILE_NOT_FOUND},
      {"missing value", winsys::registry_delete_value(HKCU, "Software\\A", "w"),
       winsys::ERROR_FILE_NOT_FOUND},
      {"set on a missing key",
       winsys::registry_set_value(HKCU, "Software\\Nope", "v", winsys::make_registry_dword(1)),
       winsys::ERROR_FILE_NOT_FOUND},
      {"get of a missing value", winsys::registry_get_value(HKCU, "Software\\A", "w", value),
       winsys::ERROR_FILE_NOT_FOUND},
      {"get in another root", winsys::registry_get_value(HKLM, "Software\\A", "v", value),
       winsys::ERROR_FILE_NOT_FOUND},
      {"unknown root", winsys::registry_create_key(bogus_root, "x"), winsys::ERROR_INVALID_HANDLE},
      {"key not UTF-8", winsys::registry_create_key(HKCU, "Software\\\xff"),
       winsys::ERROR_INVALID_PARAMETER},
      {"value name not UTF-8",
       winsys::registry_set_value(HKCU, "Software\\A", "\xc3", winsys::make_registry_dword(1)),
       winsys::ERROR_INVALID_PARAMETER},
      {"value deleted", winsys::registry_delete_value(HKCU, "software\\a", "V"),
       winsys::ERROR_SUCCESS},
      {"value gone", winsys::registry_get_value(HKCU, "Software\\A", "v", value),
       winsys::ERROR_FILE_NOT_FOUND},
      {"leaf deleted", winsys::registry_delete_key(HKCU, "Software\\A\\B"), winsys::ERROR_SUCCESS},
      {"parent deleted after", winsys::registry_delete_key(HKCU, "Software\\A"),
       winsys::ERROR_SUCCESS},
      {"parent gone", winsys::registry_open_key(HKCU, "Software\\A"), winsys::ERROR_FILE_NOT_FOUND},
      {"Software kept", winsys::registry_open_key(HKCU, "Software"), winsys::ERROR_SUCCESS},
  };
  // The codes were collected above; this loop only compares them.
  for (const error_case& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;

  // The current user's hive is theirs alone.
  struct stat info {};
  ASSERT_EQ(::stat(winsys::registry_hive_file(HKCU).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Registry, ACorruptHiveIsReportedAndNeverWrittenOver) {
  winsys_test::scoped_machine_root root;
  ASSERT_EQ(winsys::registry_create_key(HKLM, "SOFTWARE"), winsys::ERROR_SUCCESS);
  const std::string file = winsys::registry_hive_file(HKLM);
  // This is well-formed JSON, but -1 is outside a dword's range. One bad value spoils the whole
  // hive, so even opening the key around it fails.
  const std::string damaged = R"({"keys": {"SOFTWARE": {"values": {"x": {"dword": -1}}}}})";
  winsys_test::write_file(file, damaged);
  registry_value value;
  EXPECT_EQ(winsys::registry_open_key(HKLM, "SOFTWARE"), winsys::ERROR_BADDB);
  EXPECT_EQ(winsys::registry_get_value(HKLM, "SOFTWARE", "x", value), winsys::ERROR_BADDB);
  EXPECT_EQ(winsys::registry_create_key(HKLM, "SOFTWARE\\New"), winsys::ERROR_BADDB);
  EXPECT_EQ(winsys::registry_set_value(HKLM, "SOFTWARE", "y", winsys::make_registry_dword(1)),
            winsys::ERROR_BADDB);
  // Neither failed write may have touched the file, so that whoever repairs it still finds all its
  // content.
  EXPECT_EQ(winsys_test::read_file(file), damaged);
  // A hive that cannot be read at all (a folder in its place) fails the same way for readers and
  // writers, and nothing claims success.
  const std::string user_file = winsys::registry_hive_file(HKCU);
  // Creating a key first makes the hive file and its folder, so there is something to put the new
  // folder in place of.
  ASSERT_EQ(winsys::registry_create_key(HKCU, "Software"), winsys::ERROR_SUCCESS);
  ASSERT_EQ(::unlink(user_file.c_str()), 0);
  ASSERT_EQ(::mkdir(user_file.c_str(), 0700), 0);
  // Only success is ruled out here; the exact code is left open.
  EXPECT_NE(winsys::registry_open_key(HKCU, "Software"), winsys::ERROR_SUCCESS);
  EXPECT_NE(winsys::registry_create_key(HKCU, "Software"), winsys::ERROR_SUCCESS);
}

TEST(Registry, HiveFilesAPersonWritesAreCheckedMemberByMember) {
  struct hive_case {
    const char* text;
    const char* error;  // empty: valid
  };
  // Each message begins with the path to the faulty member, so a person can find it in the file.
  // For two names that differ only in case, the second is the one reported. The numbers sit just
  // past the limits: 4294967296 is one more than a dword holds.
  const hive_case cases[] = {
      {R"({})", ""},
      {R"({"keys": {"A": {"keys": {"B": {}}, "values": {"": {"sz": "default"}}}}})", ""},
      {R"({"values": {"n": {"type": 0, "hex": ""}}})", ""},
      {R"([])", "hive: not an object"},
      {R"({"key": {}})", "hive: unknown member \"key\""},
      {R"({"keys": {"A": {}, "a": {}}})", "hive.keys[\"a\"]: the same name as another member but for case"},
      {R"({"keys": {"A\\B": {}}})", "hive.keys[\"A\\B\"]: not a key name (empty or with a backslash)"},
      {R"({"keys": {"": {}}})", "hive.keys[\"\"]: not a key name (empty or with a backslash)"},
      {R"({"values": {"v": {"dword": 4294967296}}})", "hive.values[\"v\"].dword: not a number in the type's range"},
      {R"({"values": {"v": {"qword": -1}}})", "hive.values[\"v\"].qword: not a number in the type's range"},
      {R"({"values": {"v": {"dword": 1.5}}})", "hive.values[\"v\"].dword: not a number in the type's range"},
      {R"({"values": {"v": {"binary": "0g"}}})", "hive.values[\"v\"].binary: not a hex string"},
      {R"({"values": {"v": {"binary": "0"}}})", "hive.values[\"v\"].binary: not a hex string"},
      {R"({"values": {"v": {"multi_sz": ["a", ""]}}})", "hive.values[\"v\"].multi_sz: not a list of strings that are not empty"},
      {R"({"values": {"v": {"sz": 1}}})", "hive.values[\"v\"].sz: not a string"},
      {R"({"values": {"v": {"sz": "a", "dword": 1}}})", "hive.values[\"v\"]: not an object with one typed member"},
      {R"({"values": {"v": {"word": 1}}})", "hive.values[\"v\"]: unknown type \"word\" (sz, expand_sz, multi_sz, dword, qword, binary, or type and hex)"},
      {R"({"values": {"v": {"type": -4, "hex": ""}}})", "hive.values[\"v\"].type: not a number in the type's range"},
      {R"({"values": {"V": {"dword": 1}, "v": {"dword": 2}}})", "hive.values[\"v\"]: the same name as another member but for case"},
  };
  for (const hive_case& c : cases) {
    // Hive and error are new for each row, so nothing left from an earlier text can hide a missing
    // message.
    winsys::registry_key_node hive;
    std::string error;
    // An empty expected message means the text must parse; the next line then checks that no
    // message was set either.
    EXPECT_EQ(winsys::parse_registry_hive(c.text, hive, error), *c.error == '\0') << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Keys nested deeper than Windows allows.
  std::string deep;
  // Each round opens two braces, the node and its keys member, so the closing loop adds two per
  // round around the innermost empty node.
  for (int i = 0; i < 600; ++i) deep += R"({"keys": {"k": )";
  deep += "{}";
  for (int i = 0; i < 600; ++i) deep += "}}";
  winsys::registry_key_node hive;
  std::string error;
  EXPECT_FALSE(winsys::parse_registry_hive(deep, hive, error));
  // Only part of the message is compared, so the depth at which the parser stops is not fixed
  // here.
  EXPECT_NE(error.find("keys nested too deep"), std::string::npos);
}

// Setting a value means reading the hive, changing it and writing it back, so two writers without
// a common lock would drop each other's values. The test lets processes and threads write at once
// and counts what is left.
TEST(Registry, WritersInSeveralProcessesAndThreadsLoseNothing) {
  winsys_test::scoped_machine_root root;
  ASSERT_EQ(winsys::registry_create_key(HKLM, "SOFTWARE\\Shared"), winsys::ERROR_SUCCESS);
  constexpr int processes = 2;
  constexpr int threads = 3;
  constexpr int writes = 25;
  // Runs the threads of one process. Each value is named process.thread.index, so no two writes
  // share a name and a lost one lowers the count.
  auto write_all = [](int process) {
    std::vector<std::thread> workers;
    bool ok = true;
    // Holds chars and not bools, because vector<bool> packs its elements into shared words and
    // threads writing neighbouring ones would race.
    std::vector<char> results(threads, 1);
    for (int t = 0; t < threads; ++t) {
      // The thread number is captured by value, since the loop moves on while the worker runs. The
      // rest is captured by reference and outlives the workers, which are joined below.
      workers.emplace_back([&, t] {
        for (int i = 0; i < writes; ++i) {
          const std::string name = std::to_string(process) + "." + std::to_string(t) + "." +
                                   std::to_string(i);
          if (winsys::registry_set_value(HKLM, "SOFTWARE\\Shared", name,
                                         winsys::make_registry_dword(static_cast<std::uint32_t>(i))) !=
              winsys::ERROR_SUCCESS) {
            results[t] = 0;
          }
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (char result : results) ok = ok && result != 0;
    return ok;
  };
  std::vector<pid_t> children;
  // Starts at 1 because this process takes number 0 itself. The children are forked before it
  // starts its own threads, so none of them can inherit a lock held by a thread that does not
  // exist in the child.
  for (int p = 1; p < processes; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Leaves without running destructors, so the child's copy of the machine root does no clean-up
    // while others are still writing.
    if (child == 0) ::_exit(write_all(p) ? 0 : 1);
    children.push_back(child);
  }
  EXPECT_TRUE(write_all(0));
  for (const pid_t child : children) {
    int status = 0;
    // The children must have finished before the values are counted.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::pair<std::string, registry_value>> values;
  ASSERT_EQ(winsys::registry_enum_values(HKLM, "SOFTWARE\\Shared", values), winsys::ERROR_SUCCESS);
  // 2 processes with 3 threads of 25 writes make 150 values.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(processes * threads * writes));
}

}  // namespace
