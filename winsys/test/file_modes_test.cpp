#include "winsys/file_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "scoped_machine_root.h"
#include "scoped_umask.h"

namespace {

using winsys_test::mode_of;
using winsys_test::scoped_machine_root;
using winsys_test::scoped_umask;

// Under a umask that would open everything to everyone, one that would close everything to
// others, and the usual one, what is made gets the bits asked for and nothing else.
constexpr mode_t umasks[] = {0000, 0077, 0022};

TEST(FileModes, FoldersGetTheirModeWhateverTheUmask) {
  for (const mode_t mask : umasks) {
    SCOPED_TRACE(mask);
    scoped_machine_root root;
    const scoped_umask umask(mask);
    // A private folder below parents that were missing, which become readable by all.
    ASSERT_TRUE(winsys::make_folders(root / "a/b/private", 0700));
    EXPECT_EQ(mode_of(root / "a"), 0755u);
    EXPECT_EQ(mode_of(root / "a/b"), 0755u);
    EXPECT_EQ(mode_of(root / "a/b/private"), 0700u);
    ASSERT_TRUE(winsys::make_folders(root / "a/b/shared/", 0755));
    EXPECT_EQ(mode_of(root / "a/b/shared"), 0755u);
    ASSERT_TRUE(winsys::make_folder(root / "sticky", 01777));
    EXPECT_EQ(mode_of(root / "sticky"), 01777u);
    const int parent = ::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    EXPECT_TRUE(winsys::make_folder_at(parent, "below", 0755));
    EXPECT_FALSE(winsys::make_folder_at(parent, "below", 0700));
    EXPECT_EQ(errno, EEXIST);
    ::close(parent);
    EXPECT_EQ(mode_of(root / "below"), 0755u);
  }
}

// What exists is someone's choice: it keeps its bits, and a file in the way is no folder.
TEST(FileModes, WhatExistsKeepsItsBits) {
  scoped_machine_root root;
  ASSERT_EQ(::mkdir((root / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "open").c_str(), 0777), 0);
  EXPECT_TRUE(winsys::make_folders(root / "open", 0700));
  EXPECT_EQ(mode_of(root / "open"), 0777u);
  EXPECT_FALSE(winsys::make_folder(root / "open", 0700));
  EXPECT_EQ(errno, EEXIST);
  winsys_test::write_file(root / "file", "x");
  EXPECT_FALSE(winsys::make_folders(root / "file", 0700));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(winsys::make_folders(root / "file/below", 0700));
  EXPECT_FALSE(winsys::make_folders("", 0700));
}

TEST(FileModes, FilesMadeGetTheirModeAndFilesThereKeepTheirs) {
  for (const mode_t mask : umasks) {
    SCOPED_TRACE(mask);
    scoped_machine_root root;
    const scoped_umask umask(mask);
    for (const mode_t mode : {0600u, 0644u}) {
      const std::string path = root / ("file" + std::to_string(mode));
      const int fd = winsys::open_creating(path, O_WRONLY | O_CLOEXEC, mode);
      ASSERT_GE(fd, 0);
      ::close(fd);
      EXPECT_EQ(mode_of(path), mode);
    }
    winsys_test::write_file(root / "there", "kept");
    ASSERT_EQ(::chmod((root / "there").c_str(), 0640), 0);
    int fd = winsys::open_creating(root / "there", O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(root / "there"), 0640u);
    EXPECT_EQ(winsys_test::read_file(root / "there"), "kept");
    EXPECT_EQ(winsys::open_creating(root / "there", O_WRONLY | O_EXCL | O_CLOEXEC, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    // A link to nowhere is not followed to make its target.
    ASSERT_EQ(::symlink((root / "target").c_str(), (root / "link").c_str()), 0);
    EXPECT_EQ(winsys::open_creating(root / "link", O_WRONLY | O_CLOEXEC, 0600), -1);
    EXPECT_NE(::access((root / "target").c_str(), F_OK), 0);
  }
}

}  // namespace
