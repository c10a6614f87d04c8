/*
 * Checks Path::Delete and Path::Move on real files, folders and symbolic links inside a temporary
 * folder. The tests build small trees, act on them through Path, then compare the names and bytes
 * left behind. A folder named outside is reached only through links, so its keep.txt shows whether
 * a removal followed one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "FileTestUtil.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/Path.h"

namespace ostrel {
namespace util {
namespace {

using test::Exists;
using test::NamesIn;
using test::ReadBytes;
using test::ThrownBy;
using test::WriteBytes;

// ASSERT_EQ returns from the function it stands in, so this helper has to be void, and a failure
// here does not end the calling test.
void MakeFolderWith(const std::string& folder, const std::string& file, const std::string& text) {
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  WriteBytes(folder + "/" + file, text);
}

TEST(PathDelete, WhatLiesThereDecidesHow) {
  test::TempFolder folder;
  WriteBytes(folder / "file", "f");
  MakeFolderWith(folder / "outside", "keep.txt", "keep");
  ASSERT_EQ(symlink((folder / "outside").c_str(), (folder / "link").c_str()), 0);
  MakeFolderWith(folder / "tree", "inner.txt", "i");
  // A link below the deleted tree: the recursive delete has to unlink it without descending, or
  // keep.txt would be lost.
  ASSERT_EQ(symlink((folder / "outside").c_str(), (folder / "tree/inner-link").c_str()), 0);

  Path(folder / "file").Delete(false);
  Path(folder / "link").Delete(true);  // the link goes, not what it points to
  EXPECT_EQ(ThrownBy([&] { Path(folder / "tree").Delete(false); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_DIR_NOT_EMPTY));
  Path(ToWindowsPath(folder / "tree")).Delete(true);
  EXPECT_EQ(NamesIn(folder.Path()), (std::set<std::string>{"outside"}));
  EXPECT_EQ(ReadBytes(folder / "outside/keep.txt"), "keep");
}

TEST(PathDelete, NothingThereIsTheSystemsError) {
  test::TempFolder folder;
  const Exception e = ThrownBy([&] { Path(folder / "missing").Delete(true); });
  EXPECT_EQ(e.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(e.message, test::PathErrorText(e.errorCode, folder / "missing"));
}

TEST(PathMove, OntoItselfDoesNothing) {
  test::TempFolder folder;
  // Nothing exists under this name, so the call passes only if equal paths are noticed before a
  // missing source is reported.
  Path(folder / "nothing").Move(Path(folder / "nothing"));
  WriteBytes(folder / "f", "x");
  Path(folder / "f").Move(Path(folder / "f"));
  EXPECT_EQ(ReadBytes(folder / "f"), "x");
}

TEST(PathMove, ReplacesWhatLiesAtTheTarget) {
  struct Case {
    const char* name;
    bool sourceIsFolder;
    bool targetIsFolder;
  };
  const Case cases[] = {
      {"file over file", false, false},
      {"folder over folder", true, true},
      {"file over folder", false, true},
      {"folder over file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    MakeFolderWith(folder / "outside", "keep.txt", "keep");
    const std::string from = folder / "from";
    const std::string to = folder / "to";
    if (c.sourceIsFolder) {
      MakeFolderWith(from, "new.txt", "new");
    } else {
      WriteBytes(from, "new");
    }
    if (c.targetIsFolder) {
      MakeFolderWith(to, "old.txt", "old");
      ASSERT_EQ(mkdir((to + "/sub").c_str(), 0700), 0);
      // The old target is removed with a link inside it; what the link points to must stay.
      ASSERT_EQ(symlink((folder / "outside").c_str(), (to + "/sub/link").c_str()), 0);
    } else {
      WriteBytes(to, "old");
    }

    Path(from).Move(Path(ToWindowsPath(to)));
    EXPECT_EQ(ReadBytes(c.sourceIsFolder ? to + "/new.txt" : to), "new");
    // from has moved away, and any name used to set the old target aside must be gone too.
    EXPECT_EQ(NamesIn(folder.Path()), (std::set<std::string>{"outside", "to"}))
        << "nothing left aside";
    EXPECT_EQ(ReadBytes(folder / "outside/keep.txt"), "keep");
  }
}

TEST(PathMove, AFailedMoveKeepsTheTarget) {
  test::TempFolder folder;
  MakeFolderWith(folder / "to", "old.txt", "old");
  // The missing source gives the errno value ENOENT here, with the text of FormatCRTErrorCode,
  // unlike Delete, which reports a winsys code.
  const Exception missing = ThrownBy([&] { Path(folder / "missing").Move(Path(folder / "to")); });
  EXPECT_EQ(missing.errorCode, ENOENT);
  EXPECT_EQ(missing.message, FormatCRTErrorCode(ENOENT));
  EXPECT_EQ(ReadBytes(folder / "to/old.txt"), "old");

  // Onto its own ancestor: the ancestor is in the way and goes aside, which takes the source
  // with it; the move then fails and the ancestor is put back whole.
  MakeFolderWith(folder / "a", "a.txt", "a");
  MakeFolderWith(folder / "a/b", "b.txt", "b");
  // Only a non-zero code is asked for, as the test does not fix which error ends this move.
  EXPECT_NE(ThrownBy([&] { Path(folder / "a/b").Move(Path(folder / "a")); }).errorCode, 0);
  EXPECT_EQ(ReadBytes(folder / "a/a.txt"), "a");
  EXPECT_EQ(ReadBytes(folder / "a/b/b.txt"), "b");
  EXPECT_EQ(NamesIn(folder.Path()), (std::set<std::string>{"a", "to"}));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
