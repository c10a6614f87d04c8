#include "winsys/volume.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Runs with a fresh machine root below a folder that does not exist yet.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/winsys_volume.XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    temp = base;
    root = temp + "/a/b/machine";
    setenv("NIMBRA_MACHINE_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBRA_MACHINE_ROOT");
    EXPECT_EQ(std::system(("rm -rf '" + temp + "'").c_str()), 0);
  }

  std::string temp;
  std::string root;
};

TEST_F(VolumeTest, SerialIsTheMachineIdsOrOneKeptUnderTheRoot) {
  std::uint32_t serial = 0;
  ASSERT_TRUE(winsys::volume_serial_number(serial));
  std::uint32_t again = 1;
  ASSERT_TRUE(winsys::volume_serial_number(again));
  EXPECT_EQ(again, serial);

  std::string source;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // An empty id file is a machine whose id was never made.
    if (!first_line(path).empty()) {
      source = path;
      break;
    }
  }
  if (source.empty()) {
    // A machine without an id: the serial was made once and kept, readable by every user.
    source = root + "/volume-serial";
    struct stat info {};
    ASSERT_EQ(::stat(source.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  } else {
    EXPECT_FALSE(exists(root + "/volume-serial"));
  }
  EXPECT_EQ(serial, std::stoul(first_line(source).substr(0, 8), nullptr, 16)) << source;
}

}  // namespace
