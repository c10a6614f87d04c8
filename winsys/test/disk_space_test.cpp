/*
 * Checks the size and free space reported for a path against statvfs, with and without a
 * disk_space.json in the machine root. Each case gets a new root, writes its description there,
 * then asks about the root and about the folder above it. A description can lower the figures but
 * not raise them past the file system's, and one that cannot be read makes the query fail.
 */
#include "winsys/disk_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "scoped_machine_root.h"

namespace {

using winsys_test::scoped_machine_root;
using winsys_test::write_file;

// The file system's own answer.
winsys::disk_space real_space(const std::string& path) {
  struct statvfs volume {};
  EXPECT_EQ(::statvfs(path.c_str(), &volume), 0) << path;
  // Both block counts are in units of f_frsize. f_bavail counts the blocks open to unprivileged
  // users, and the cast comes first so the product is made in 64 bits.
  return {static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize,
          static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize};
}

// Other processes write to the volume meanwhile: a free space read from the file system is
// compared give or take this much.
constexpr std::uint64_t slack = 64u << 20;

TEST(DiskSpace, TheRootsDescriptionMakesItsVolumeSmallerNeverLarger) {
  const struct {
    const char* name;
    std::string described;  // "": no description
    std::int64_t size;      // expected; -1: the file system's
    std::int64_t available; // expected; -1: the file system's
  } cases[] = {
      {"no description", "", -1, -1},
      {"a small volume, nearly full", R"({"size": 67108864, "free": 67088384})", 67108864, 67088384},
      {"the size alone: no more free than that", R"({"size": 4096})", 4096, 4096},
      {"the free space alone", R"({"free": 1000})", -1, 1000},
      {"a full volume", R"({"size": 1048576, "free": 0})", 1048576, 0},
      {"more than the file system has", R"({"size": 18446744073709551615, "free": 18446744073709551615})", -1, -1},
  };
  // A described value is capped by the real one, and free space also by the size: a size of 4096
  // alone gives 4096 free, while the largest 64-bit number falls back to the real figures.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    scoped_machine_root root;
    if (!each.described.empty()) write_file(root / "disk_space.json", each.described);
    const winsys::disk_space real = real_space(root.path());
    winsys::disk_space space;
    ASSERT_TRUE(winsys::get_disk_free_space(root.path(), space));
    EXPECT_EQ(space.size, each.size < 0 ? real.size : static_cast<std::uint64_t>(each.size));
    if (each.available >= 0) {
      EXPECT_EQ(space.available, static_cast<std::uint64_t>(each.available));
    } else {
      // The slack is added on either side and not subtracted, since an unsigned difference could
      // wrap below zero.
      EXPECT_LE(space.available, real.available + slack);
      EXPECT_GE(space.available + slack, real.available);
    }
    // Beyond the root the description does not reach.
    const std::string parent = root.path().substr(0, root.path().rfind('/'));
    const winsys::disk_space beyond = real_space(parent);
    ASSERT_TRUE(winsys::get_disk_free_space(parent, space));
    EXPECT_EQ(space.size, beyond.size);
    EXPECT_GE(space.available + slack, beyond.available);
  }
}

TEST(DiskSpace, ADescriptionItCannotTakeOrAMissingPathIsAnError) {
  // Wrong types, negative or fractional numbers and an unknown key such as "frei" all fail the
  // query.
  for (const char* described : {"not json", "[1, 2]", R"({"size": -1})", R"({"free": "all"})", R"({"free": 1.5})",
                                R"({"frei": 1000})"}) {
    SCOPED_TRACE(described);
    scoped_machine_root root;
    write_file(root / "disk_space.json", described);
    winsys::disk_space space;
    // Cleared so that EBADMSG from the previous round cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(winsys::get_disk_free_space(root.path(), space));
    EXPECT_EQ(errno, EBADMSG);
  }
  scoped_machine_root root;
  winsys::disk_space space;
  EXPECT_FALSE(winsys::get_disk_free_space(root / "missing", space));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
