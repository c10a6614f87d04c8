/*
 * Checks a mutex by name that is backed by a lock file in the machine root: it is held once, by
 * one process, and each obstacle to using the file gives an error of its own. The result of
 * create_named_mutex is a plain error code with no handle to release, so a test that needs the
 * name free again takes a new machine root. Further processes are run through in_child, whose
 * result carries the error code back.
 */
#include "winsys/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "scoped_machine_root.h"
#include "scoped_umask.h"
#include "test_processes.h"
#include "winsys/errors.h"

namespace {

namespace fs = std::filesystem;
using winsys_test::mode_of;
using winsys_test::scoped_umask;

constexpr char name[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(NamedMutex, IsHeldOnceAndOtherProcessesFindItHeld) {
  winsys_test::scoped_machine_root root;
  EXPECT_EQ(winsys::named_mutex_file(name), root / "named_mutexes/" + name);
  EXPECT_EQ(winsys::create_named_mutex(name), winsys::ERROR_SUCCESS);
  // The holder itself is refused a second time too; holding is not counted.
  EXPECT_EQ(winsys::create_named_mutex(name), winsys::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(winsys_test::in_child([] { return static_cast<int>(winsys::create_named_mutex(name)); }),
            static_cast<int>(winsys::ERROR_ALREADY_EXISTS));
  // The name becomes a file name, so an empty one, a dot entry or one with a separator would not
  // name a file directly in the folder.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(winsys::create_named_mutex(bad), winsys::ERROR_INVALID_NAME) << bad;
  }
}

// Whatever keeps the lock file from being made or opened is an error of its own, never "held" nor
// success, and nothing is made or opened through a link.
TEST(NamedMutex, WhatKeepsTheLockFileFromBeingUsedIsAnErrorAndNoLinkIsFollowed) {
  // Each row builds its obstacle before the one call under test, in a fresh root, and names the
  // error that call must return.
  const struct {
    const char* what;
    std::function<void(const winsys_test::scoped_machine_root&, const std::string& outside)> make;
    std::uint32_t error;
  } cases[] = {
      {"the lock file a folder",
       [](const auto& root, const std::string&) { fs::create_directories(root / "named_mutexes/" + name); },
       winsys::ERROR_ACCESS_DENIED},
      {"the lock file a link to a file",
       [](const auto& root, const std::string& outside) {
         fs::create_directories(root / "named_mutexes");
         winsys_test::write_file(outside + "/file", "kept");
         fs::create_symlink(outside + "/file", root / "named_mutexes/" + name);
       },
       winsys::ERROR_CANT_RESOLVE_FILENAME},
      {"the lock file a link to nothing",
       [](const auto& root, const std::string& outside) {
         fs::create_directories(root / "named_mutexes");
         fs::create_symlink(outside + "/made", root / "named_mutexes/" + name);
       },
       winsys::ERROR_CANT_RESOLVE_FILENAME},
      {"the folder a plain file",
       [](const auto& root, const std::string&) { winsys_test::write_file(root / "named_mutexes", "x"); },
       winsys::ERROR_PATH_NOT_FOUND},
      {"the folder a link to another folder",
       [](const auto& root, const std::string& outside) {
         fs::create_directory_symlink(outside, root / "named_mutexes");
       },
       winsys::ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winsys_test::scoped_machine_root root;
    const std::string outside = root / "outside";  // beside the folder, for links to aim at
    fs::create_directories(outside);
    c.make(root, outside);
    const std::uint32_t error = winsys::create_named_mutex(name);
    EXPECT_EQ(error, c.error) << winsys::system_message(error);
    // This is the target of the link to nothing; opening through the link with creation would have
    // made it.
    EXPECT_FALSE(fs::exists(outside + "/made"));
    // A lock file here would mean that the link in place of the folder had been followed.
    EXPECT_FALSE(fs::exists(outside + "/" + name));
    // Only the row with a link to an existing file makes this one, and its content must be
    // untouched.
    if (fs::exists(outside + "/file")) {
      EXPECT_EQ(winsys_test::read_file(outside + "/file"), "kept");
    }
  }
}

// Root opens any file: the process that may not open the lock file is then nobody.
TEST(NamedMutex, ALockFileTheProcessMayNotOpenIsAccessDenied) {
  winsys_test::scoped_machine_root root;
  // Both folders are opened to everyone, so that the refusal can come only from the mode of the
  // lock file itself.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  fs::create_directories(root / "named_mutexes");
  ASSERT_EQ(::chmod((root / "named_mutexes").c_str(), 0755), 0);
  winsys_test::write_file(root / "named_mutexes/" + name, "");
  ASSERT_EQ(::chmod((root / "named_mutexes/" + name).c_str(), 0), 0);
  const int error = winsys_test::in_child([] {
    constexpr uid_t nobody = 65534;
    // A failed change of user returns 1, which cannot pass for ERROR_ACCESS_DENIED, as that is 5.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 1;
    return static_cast<int>(winsys::create_named_mutex(name));
  });
  EXPECT_EQ(error, static_cast<int>(winsys::ERROR_ACCESS_DENIED));
  EXPECT_EQ(mode_of(root / "named_mutexes/" + name), 0u) << "another's file keeps its mode";
}

TEST(NamedMutex, FolderAndLockFileGetTheirModesWhateverTheUmask) {
  // A mode passed to mkdir or open is cut by the umask: under 0777 a request for 0755 would leave
  // 0. The three masks show that the final modes depend on neither a loose nor a strict one.
  for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    winsys_test::scoped_machine_root root;
    {
      const scoped_umask umask(mask);
      // The name is free in each round because the new root has its own lock file.
      ASSERT_EQ(winsys::create_named_mutex(name), winsys::ERROR_SUCCESS);
    }
    EXPECT_EQ(mode_of(root / "named_mutexes"), 0755u);
    EXPECT_EQ(mode_of(root / "named_mutexes/" + name), 0600u);
    // The lock file left by this run opens again in the next one.
    EXPECT_EQ(winsys_test::in_child([] { return static_cast<int>(winsys::create_named_mutex(name)); }),
              static_cast<int>(winsys::ERROR_ALREADY_EXISTS));
  }
}

}  // namespace
