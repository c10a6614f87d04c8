/*
 * Tests the report queue on disk directly, without a kit or a server. The fixture opens a private
 * database folder and then the outbox inside it, and the cases compare what the outbox returns
 * with the names, modes and contents found in the folder. Several cases plant links, pipes or
 * stray files there first, to see that they are neither followed nor taken for reports.
 */
#include "outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crashkit/private_files.h"
#include "test_support.h"

namespace crashkit {
namespace {

using test::mode_of;
using test::names_in;
using test::ReadBytes;
using test::temp_root;
using test::WriteBytes;

const std::string id_a = "0123456789abcdef0123456789abcdef";
const std::string id_b = "fedcba9876543210fedcba9876543210";

class OutboxTest : public ::testing::Test {
 protected:
  // Failures here are expectations and do not stop the caller, so cases assert the returned
  // pointer before they use it. The bound is the number of reports kept.
  std::unique_ptr<outbox> open(std::size_t bound = 10) {
    std::string error;
    database_ = open_private_folder(root_ / "db", &error);
    EXPECT_TRUE(database_) << error;
    std::unique_ptr<outbox> box = outbox::open(database_.get(), bound, &error);
    EXPECT_TRUE(box) << error;
    return box;
  }

  temp_root root_;
  // A member because outbox::open gets just the raw descriptor. Declared after root_, it is closed
  // before the folder is removed.
  unique_fd database_;
};

TEST_F(OutboxTest, FoldersAndReportsArePrivate) {
  // Under this mask the usual creation modes would give 0755 folders and 0644 files, so the
  // private modes below must come from the code itself.
  umask(022);
  std::unique_ptr<outbox> box = open();
  ASSERT_TRUE(box);
  ASSERT_FALSE(box->store("{}\n", id_a, nullptr).empty());
  EXPECT_EQ(mode_of(root_ / "db"), 0700u);
  EXPECT_EQ(mode_of(root_ / "db/outbox"), 0700u);
  const std::vector<std::string> names = names_in(root_ / "db/outbox");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(mode_of(root_ / "db/outbox/" + names[0]), 0600u);
  EXPECT_NE(names[0].find(id_a), std::string::npos);
}

TEST_F(OutboxTest, AnExistingFolderIsMadePrivate) {
  ASSERT_EQ(mkdir((root_ / "db").c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask; chmod makes the folder really open to everyone before
  // it is tightened.
  chmod((root_ / "db").c_str(), 0777);
  std::string error;
  EXPECT_TRUE(open_private_folder(root_ / "db", &error)) << error;
  EXPECT_EQ(mode_of(root_ / "db"), 0700u);
}

TEST_F(OutboxTest, FoldersAreNeverReachedThroughLinks) {
  ASSERT_EQ(mkdir((root_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root_ / "elsewhere").c_str(), (root_ / "db").c_str()), 0);
  std::string error;
  EXPECT_FALSE(open_private_folder(root_ / "db", &error));
  EXPECT_NE(error.find("is a link"), std::string::npos) << error;

  // Removes the link and not its target, so that the second half can put the link one level
  // deeper, at the outbox folder.
  ASSERT_EQ(unlink((root_ / "db").c_str()), 0);
  ASSERT_EQ(mkdir((root_ / "db").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root_ / "elsewhere").c_str(), (root_ / "db/outbox").c_str()), 0);
  const unique_fd database = open_private_folder(root_ / "db", &error);
  ASSERT_TRUE(database) << error;
  EXPECT_FALSE(outbox::open(database.get(), 10, &error));
  EXPECT_TRUE(names_in(root_ / "elsewhere").empty());
}

TEST_F(OutboxTest, WindowsPathsLieUnderTheMachineRoot) {
  std::string error;
  // None of these folders exist yet, so the missing parents must be created as well.
  EXPECT_TRUE(open_private_folder("C:\\ProgramData\\App\\db", &error)) << error;
  EXPECT_EQ(mode_of(root_ / "C/ProgramData/App/db"), 0700u);
}

TEST_F(OutboxTest, KeepsTheNewestReportsInOrder) {
  // With a bound of 3, storing five reports must push out reports 0 and 1.
  std::unique_ptr<outbox> box = open(3);
  ASSERT_TRUE(box);
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(box->store("report " + std::to_string(i), "", nullptr).empty());
  const std::vector<std::string> names = box->list();
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> contents;
  for (const std::string& name : names) contents.push_back(ReadBytes(root_ / "db/outbox/" + name));
  EXPECT_EQ(contents, (std::vector<std::string>{"report 2", "report 3", "report 4"}));
}

TEST_F(OutboxTest, OnlyOneSenderTakesAReport) {
  std::unique_ptr<outbox> box = open();
  ASSERT_TRUE(box);
  const std::string name = box->store("payload", id_b, nullptr);
  ASSERT_FALSE(name.empty());
  bool busy = false;
  // The claim holds the report until it is destroyed; a second take meanwhile fails with busy set.
  std::optional<outbox::claim> first = box->take(name, &busy, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), "payload");
  EXPECT_FALSE(box->take(name, &busy, nullptr));
  EXPECT_TRUE(busy);
  first->remove();
  // Ends the claim, so the next take fails because the report is gone and not because it is held;
  // busy must go back from true to false to tell the two apart.
  first.reset();
  EXPECT_FALSE(box->take(name, &busy, nullptr));
  EXPECT_FALSE(busy);
  EXPECT_TRUE(box->list().empty());
}

TEST_F(OutboxTest, IgnoresWhatIsNotAReport) {
  std::unique_ptr<outbox> box = open();
  ASSERT_TRUE(box);
  WriteBytes(root_ / "target", "secret");
  // The link and the pipe have a report's suffix but the wrong file type; the two files after them
  // are regular but have the wrong names.
  ASSERT_EQ(symlink((root_ / "target").c_str(), (root_ / "db/outbox/1-link.envelope").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ / "db/outbox/2-fifo.envelope").c_str(), 0600), 0);
  WriteBytes(root_ / "db/outbox/3-other.txt", "x");
  WriteBytes(root_ / "db/outbox/.tmp-0001", "partial");
  EXPECT_TRUE(box->list().empty());
  bool busy = false;
  EXPECT_FALSE(box->take("1-link.envelope", &busy, nullptr));
  box->clear();
  // clear() must not reach through the link to the file it points to.
  EXPECT_EQ(ReadBytes(root_ / "target"), "secret");
}

TEST_F(OutboxTest, StaleTemporaryFilesAreRemovedOnOpen) {
  std::unique_ptr<outbox> box = open();
  ASSERT_TRUE(box);
  WriteBytes(root_ / "db/outbox/.tmp-old", "x");
  WriteBytes(root_ / "db/outbox/.tmp-new", "y");
  // Access and modification time, 1000 seconds after the epoch. The other file is fresh and could
  // belong to a writer still at work, so it must stay.
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "db/outbox/.tmp-old").c_str(), old_times, 0), 0);
  box = open();
  EXPECT_EQ(names_in(root_ / "db/outbox"), (std::vector<std::string>{".tmp-new"}));
}

TEST_F(OutboxTest, ReadingRefusesLinksAndOtherFiles) {
  WriteBytes(root_ / "file", "content");
  ASSERT_EQ(symlink((root_ / "file").c_str(), (root_ / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  std::string error;
  EXPECT_EQ(read_regular_file(AT_FDCWD, root_ / "file", 100, &error), "content");
  EXPECT_FALSE(read_regular_file(AT_FDCWD, root_ / "link", 100, &error));
  EXPECT_FALSE(read_regular_file(AT_FDCWD, root_ / "fifo", 100, &error));
  EXPECT_FALSE(read_regular_file(AT_FDCWD, root_.Path(), 100, &error));
  // "content" has 7 bytes, so a limit of 6 must refuse the file instead of returning a shortened
  // text.
  EXPECT_FALSE(read_regular_file(AT_FDCWD, root_ / "file", 6, &error));
}

}  // namespace
}  // namespace crashkit
