// Path patterns: wildcard matching against Python's fnmatch, the regular-expression text, and
// expansion against folders of the machine root, the per-user data folders included.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RunCommand.h"
#include "installer_fixture.h"
#include "vexo/installer/glob.h"

namespace vexo::installer::test {
namespace {

// Python's fnmatch.fnmatchcase of each name against each pattern, as rows of booleans.
std::vector<std::vector<bool>> python_fnmatch(const std::vector<std::string>& patterns,
                                              const std::vector<std::string>& names) {
  // Patterns and names travel in a JSON file, so none of their brackets, quotes or backslashes has
  // to survive the shell; the command line carries only the file's path.
  const ostrel::util::test::TempFile input(nlohmann::json{{"patterns", patterns}, {"names", names}}.dump());
  const auto result = ostrel::util::test::RunCommand(
      "python3 -c 'import fnmatch,json,sys; d=json.load(open(sys.argv[1])); "
      "print(json.dumps([[fnmatch.fnmatchcase(n, p) for n in d[\"names\"]] for p in d[\"patterns\"]]))' " +
      input.Path());
  // This check does not stop the function. If Python failed and printed nothing, the parse below
  // throws and the test fails there.
  EXPECT_EQ(result.status, 0);
  return nlohmann::json::parse(result.out).get<std::vector<std::vector<bool>>>();
}

TEST(installer_glob, filter_matches_like_pythons_fnmatch) {
  // Many patterns sit on the edges of bracket syntax. "[ab" and "[!]" never close and match their
  // own text, "[]a]" takes the first bracket as a member, "[z-a]" is an empty range that matches
  // nothing, and "[^x]" matches a caret or an x because only "!" negates.
  const std::vector<std::string> patterns = {
      "*",     "a?c",    "a*",     "A*",    "[!x]y",   "[^x]",   "[ab",      "[]a]",   "[!]a]", "[!]",
      "[a-c]", "[z-a]",  "[z-ab]", "[a-]",  "[-a]",    "[a-c-e]", "*.txt",   "a*b*c",  "**a",   "\\*",
      "[\\]",  "x[*]y",  "?",      "",      "*a*a*a*b", ".*",     "[!a-c]*", "a.b",    "(a)",   "a+b"};
  const std::vector<std::string> names = {
      "",    "a",   "abc", "abbc", "ba",  "ay",   "xy",  "^",     "x",   "[ab", "]",     "!", "b",   "-",
      "e",   "d",   "c",   "a.txt", ".txt", ".hidden", "aXbYc", "*", "\\", "x*y", "aaaaaaaaab", "a.b",
      "axb", "(a)", "a+b", "aab",  "[!]"};
  const auto expected = python_fnmatch(patterns, names);
  // Stops the test before the loops would index rows that are not there.
  ASSERT_EQ(expected.size(), patterns.size());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      // Given a single name, filter returns either that name or nothing, which turns it into a
      // yes-or-no match.
      EXPECT_EQ(!glob::filter({names[n]}, patterns[p]).empty(), expected[p][n])
          << "pattern " << patterns[p] << " name " << names[n];
    }
  }
}

// Guards against matching that retries every star at every position. The second call is the hard
// one: 5000 stars and then a "b" that the name lacks, so every retry would fail. No time is
// measured; a slow matcher would simply not finish.
TEST(installer_glob, long_names_and_patterns_match_in_time) {
  const std::string name(100000, 'a');
  EXPECT_TRUE(glob::filter({name + "b"}, "*a*a*a*a*a*a*b").size() == 1);
  EXPECT_TRUE(glob::filter({name}, std::string(5000, '*') + "b").empty());
}

// The translated text has no anchors. Characters outside ASCII are escaped byte by byte, so the
// two bytes of one letter get a backslash each. For has_magic an opening bracket is enough, even
// if it never closes.
TEST(installer_glob, translation_and_magic) {
  struct translation_case {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"*", ".*"},           {"a?c", "a.c"},       {"[!x]y", "[^x]y"},  {"[^x]", "[\\^x]"},
      {"[ab", "\\[ab"},      {"[]a]", "[]a]"},     {"a.b", "a\\.b"},    {"[a\\b]", "[a\\\\b]"},
      {"x y", "x\\ y"},      {"\xc3\xa9", "\\\xc3\\\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob::translate(c.pattern), c.expected) << c.pattern;
  for (const char* text : {"*", "a?", "[x"}) EXPECT_TRUE(glob::has_magic(text)) << text;
  for (const char* text : {"", "abc", "a]b", "C:\\Users\\x"}) EXPECT_FALSE(glob::has_magic(text)) << text;
}

TEST_F(installer_test, patterns_expand_against_the_machine_root) {
  const fs::path users = root() / "C" / "Users";
  for (const char* user : {"alice", "bob"}) fs::create_directories(users / user / "AppData" / "Local");
  fs::create_directories(users / "alice" / "AppData" / "Local" / "NIMBRA" / "scripts");
  fs::create_directories(users / "alice" / "AppData" / "Local" / "NIMBRA" / "icon_cache");
  write_file(users / "bob" / "AppData" / "Local" / "NIMBRA" / "integrations", "a file");
  write_file(root() / "C" / "dir" / "a.txt", "");
  write_file(root() / "C" / "dir" / ".hidden", "");

  // The order of a folder listing is not specified, so results with several matches are sorted
  // before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // A pattern without a drive gets "C:" in front. The part before the first wildcard keeps its
  // slashes, later parts are joined with backslashes, and the trailing separator turns into "\.".
  EXPECT_EQ(sorted(glob::glob("/Users/*/")), (std::vector<std::string>{"C:/Users\\alice\\.", "C:/Users\\bob\\."}));
  // The star also matches names with a leading dot, unlike in a shell.
  EXPECT_EQ(sorted(glob::glob("C:/dir/*")), (std::vector<std::string>{"C:/dir\\.hidden", "C:/dir\\a.txt"}));
  // Without a wildcard nothing is listed: the path is returned if it exists, and b.txt below gives
  // an empty result.
  EXPECT_EQ(glob::glob("/dir/a.txt"), (std::vector<std::string>{"C:/dir/a.txt"}));
  EXPECT_EQ(glob::glob("C:/dir/*.txt"), (std::vector<std::string>{"C:/dir\\a.txt"}));
  EXPECT_TRUE(glob::glob("C:/nodir/*.txt").empty());
  EXPECT_TRUE(glob::glob("C:/dir/b.txt").empty());
  EXPECT_TRUE(glob::glob("").empty());
  EXPECT_EQ(glob::glob("C:\\Users\\*\\AppData\\Local\\NIMBRA\\scripts"),
            (std::vector<std::string>{"C:\\Users\\alice\\AppData\\Local\\NIMBRA\\scripts"}));
  // A trailing separator ends in the entry itself, a file as well as a folder.
  EXPECT_EQ(glob::glob("/Users/b*/AppData/Local/NIMBRA/integrations/"),
            (std::vector<std::string>{"C:/Users\\bob\\AppData\\Local\\NIMBRA\\integrations\\."}));
  // A magic last component under a file: the listing fails.
  EXPECT_THROW(glob::glob("/Users/bob/AppData/Local/NIMBRA/integrations/*"), fs::filesystem_error);

  const std::vector<fs::path> expected = {users / "alice" / "AppData" / "Local" / "NIMBRA",
                                          users / "bob" / "AppData" / "Local" / "NIMBRA",
                                          users / "alice" / "AppData" / "Local" / "NIMBRA" / "icon_cache",
                                          users / "bob" / "AppData" / "Local" / "NIMBRA" / "integrations",
                                          users / "alice" / "AppData" / "Local" / "NIMBRA" / "scripts"};
  std::vector<fs::path> found = untracked_user_folders();
  // The first two results come from one wildcard over the users, in listing order, so only they
  // are sorted. The others follow in the fixed order icon_cache, integrations, scripts, with one
  // match each. Of these, integrations is a plain file and is still reported.
  std::sort(found.begin(), found.begin() + 2);
  EXPECT_EQ(found, expected);
}

TEST_F(installer_test, names_without_a_folder_are_matched_in_the_working_folder) {
  write_file(root() / "w" / "one.txt", "");
  write_file(root() / "w" / "two.log", "");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is restored before the check. The
  // result is the bare name, with no drive or folder added.
  fs::current_path(root() / "w");
  const std::vector<std::string> found = glob::glob("*.txt");
  fs::current_path(before);
  EXPECT_EQ(found, (std::vector<std::string>{"one.txt"}));
}

}  // namespace
}  // namespace vexo::installer::test
