/*
 * Checks where the machine root is taken from and how Windows paths map to native ones below it.
 * The fixture sets the environment variable before each test and removes it afterwards, so a test
 * of the default root has to unset it first.
 */
#include "winsys/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("NIMBRA_MACHINE_ROOT", "/tmp/root/", 1); }
  void TearDown() override { unsetenv("NIMBRA_MACHINE_ROOT"); }
};

TEST_F(MachineRootTest, RootComesFromTheEnvironmentWithoutTrailingSlash) {
  EXPECT_EQ(winsys::machine_root(), "/tmp/root");
}

TEST_F(MachineRootTest, DefaultRootLiesUnderTheUsersDataFolder) {
  unsetenv("NIMBRA_MACHINE_ROOT");
  // XDG_DATA_HOME is used when set and HOME only when it is not, hence the unset between the two
  // checks.
  setenv("XDG_DATA_HOME", "/home/u/data", 1);
  EXPECT_EQ(winsys::machine_root(), "/home/u/data/nimbra/machine");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(winsys::machine_root(), "/home/u/.local/share/nimbra/machine");
}

TEST_F(MachineRootTest, WindowsPathsMapUnderTheRoot) {
  struct Case {
    const char* windows;
    const char* native;
  };
  // A path without a drive stays relative and only has its backslashes turned.
  const Case cases[] = {
      {"C:\\Program Files\\Nimbra\\a.exe", "/tmp/root/C/Program Files/Nimbra/a.exe"},
      {"c:/x/y", "/tmp/root/C/x/y"},
      {"D:\\", "/tmp/root/D"},
      {"C:\\a\\.\\b\\..\\c\\\\d\\", "/tmp/root/C/a/c/d"},
      // ".." never climbs above the drive, as on Windows.
      {"C:\\..\\..\\etc\\passwd", "/tmp/root/C/etc/passwd"},
      {"relative\\dir\\f.txt", "relative/dir/f.txt"},
      {"/already/native", "/already/native"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winsys::native_path(c.windows), c.native) << c.windows;
  }
}

}  // namespace
