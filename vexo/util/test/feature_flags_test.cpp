// Feature flags: which lines define what, the precedence of files up the folder tree, and the
// files that are not trusted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "util_log.h"
#include "vexo/util/feature_flags/feature_keys.h"
#include "vexo/util/feature_flags/features.h"

namespace vexo::util::feature_flags {
namespace {

namespace fs = boost::filesystem;
using ostrel::util::test::TempDir;
using ostrel::util::test::WriteBytes;

// A name no real feature file has, so a walk to the root finds only the test's own files.
const std::string file_name = "vexo_feature_flags_test.cfg";

// Feeds flag text to the process's current flag set, either directly or through files in a
// temporary folder tree, and compares the resulting map. The fixture creates that set before each
// test and destroys it afterwards, because loading and parsing fill whatever set is current. Tests
// that need an empty set midway destroy and create it again. Files go through write, which fixes
// their permissions, since these decide whether a file is read at all.
class FeatureFlags : public ::testing::Test {
 protected:
  FeatureFlags() { features::create(); }
  ~FeatureFlags() override { features::destroy(); }

  void write(const std::string& folder, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(folder);
    const std::string path = folder + "/" + file_name;
    WriteBytes(path, text);
    // The mode is set after the file is written because the umask could take bits such as group
    // write out of a mode given at creation.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::map<std::string, bool> flags() { return features::current()->get_all(); }

  TempDir tree;
};

TEST_F(FeatureFlags, WithoutFilesEveryReaderGetsItsDefaultAndIsCounted) {
  features::load_folder(tree.Path(), file_name, true);
  features& flags = *features::current();
  EXPECT_TRUE(flags.is_enabled(drop_unsupported_os, true));
  EXPECT_FALSE(flags.is_enabled(xdelta_enabled, false));
  EXPECT_FALSE(flags.is_enabled(xdelta_enabled, false));
  EXPECT_FALSE(flags.has(xdelta_enabled));
  EXPECT_TRUE(flags.get_all().empty());
  // Each is_enabled call counts, also when it only returns the default: xdelta_enabled was asked
  // twice. The has call in between adds nothing.
  EXPECT_EQ(flags.get_query_counts(),
            (std::map<std::string, std::int32_t>{{drop_unsupported_os, 1}, {xdelta_enabled, 2}}));
}

TEST_F(FeatureFlags, OnlyWholeKeyValueLinesDefineFlags) {
  struct line_case {
    std::string line;
    std::map<std::string, bool> defined;
  };
  // A key needs at least two characters, so "ab" counts and "a" does not. It may contain spaces
  // and dots but no tab, and may not begin with an underscore or end with a dot. Blanks may
  // surround the equals sign and follow the value, which also admits the \r of Windows line ends,
  // but none may precede the key.
  const line_case cases[] = {
      {"logging_enabled=ON", {{"logging_enabled", true}}},
      {"logging_enabled = 1\r", {{"logging_enabled", true}}},
      {"xdelta_enabled\t=\tOff  ", {{"xdelta_enabled", false}}},
      {"my flag.x = yes", {{"my flag.x", true}}},
      {"Logging_Enabled = true", {{"Logging_Enabled", true}}},
      {"ab=no", {{"ab", false}}},
      {"my\tflag = 1", {}},
      {"logging_enabled = maybe", {}},
      {" logging_enabled = 1", {}},
      {"logging_enabled = 1 # comment", {}},
      {"a=1", {}},
      {"_flag=1", {}},
      {"flag.=1", {}},
      {"# logging_enabled = 1", {}},
      {"", {}},
      {std::string(2000, 'a') + "=1", {}},
  };
  for (const line_case& c : cases) {
    // A fresh set for each line keeps a flag defined by one case from showing up in the next.
    features::destroy();
    features::create();
    features::parse_string(c.line);
    EXPECT_EQ(flags(), c.defined) << c.line;
  }
  EXPECT_FALSE(features::current()->is_enabled(logging_enabled, false)) << "keys are case-sensitive";
}

TEST_F(FeatureFlags, LaterLinesWinWithinAFile) {
  features::parse_string("xdelta_enabled=1\nsentry_disabled=yes\nxdelta_enabled=0\n");
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{"sentry_disabled", true}, {"xdelta_enabled", false}}));
}

TEST_F(FeatureFlags, TheFileNearestTheRootWins) {
  const std::string start = tree / "a/b";
  // xdelta_enabled is 0 here and 1 in the folder below, and the result is false. Flags named in
  // just one file are merged from every level.
  write(tree.Path(), "xdelta_enabled=0\nlogging_enabled=1\n");
  write(tree / "a", "xdelta_enabled=1\nsentry_disabled=1\n");
  write(start, "one_hour_cache_enabled=1\n");
  write(tree / "a/b/c", "debug_routes=1\n");  // below the start: never read

  features::load_folder(start, file_name, true);
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{"logging_enabled", true},
                                                  {"one_hour_cache_enabled", true},
                                                  {"sentry_disabled", true},
                                                  {"xdelta_enabled", false}}));

  features::destroy();
  features::create();
  // With the last argument false, only the start folder's own file is read and its parents are
  // left alone.
  features::load_folder(start, file_name, false);
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{"one_hour_cache_enabled", true}}));
}

TEST_F(FeatureFlags, FilesOthersCanChangeAreIgnoredAndLogged) {
  test::util_log log;
  // Group write (0664) or write by others (0646) is enough to have a file ignored. Only the 0600
  // file in a/b defines its flag.
  write(tree.Path(), "logging_enabled=1\n", 0664);
  write(tree / "a", "sentry_disabled=1\n", 0646);
  write(tree / "a/b", "xdelta_enabled=1\n", 0600);
  fs::create_directories(tree / "a/b/c/d");
  // A link is not followed, even to a trusted file.
  ASSERT_EQ(::symlink((tree / "a/b/" + file_name).c_str(), (tree / "a/b/c/" + file_name).c_str()), 0);
  // A folder of the name defines nothing.
  fs::create_directories(tree / "a/b/c/d/" + file_name);

  features::load_folder(tree / "a/b/c/d", file_name, true);
  EXPECT_EQ(flags(), (std::map<std::string, bool>{{"xdelta_enabled", true}}));
  // One warning for each refused entry on the way up: the folder in d, the link in c, the 0646
  // file in a and the 0664 file at the top.
  EXPECT_EQ(log.messages(ostrel::util::LoggerMgr::Warning).size(), 4u);
}

TEST_F(FeatureFlags, RelativeOrEmptyFoldersAreNotSearched) {
  TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.Path());
  // If an empty or relative folder were resolved against the working directory, this file would be
  // found and its flag set.
  write(cwd.Path(), "logging_enabled=1\n");
  features::load_folder("", file_name, true);
  features::load_folder(".", file_name, true);
  // The working directory belongs to the whole process, so it is put back before the temporary
  // folder is removed and other tests run.
  fs::current_path(before);
  EXPECT_TRUE(flags().empty());
}

TEST(FeatureFlagsValues, ParseBool) {
  for (const char* yes : {"true", "TRUE", "1", "yes", "On"}) EXPECT_TRUE(features::parse_bool(yes)) << yes;
  // Whatever is not a known word for true reads as false here, "2" and "y" included. In a line of
  // a file, by contrast, an unknown value such as "maybe" leaves the flag undefined.
  for (const char* no : {"false", "0", "no", "off", "", "2", "y"}) EXPECT_FALSE(features::parse_bool(no)) << no;
}

}  // namespace
}  // namespace vexo::util::feature_flags
