/*
 * Exercises opening, reading, writing, locking, touching and deleting of files against a real file
 * system. Tests that need files work in a fresh TempFolder, which is also the machine root while
 * it lives. They act through the file classes and then check the outcome by a separate way: plain
 * POSIX calls, ReadBytes, or a command run in another process. Failures are caught with ThrownBy
 * and compared by error code, and for failed calls on a path also by the text PathErrorText
 * builds. Locks are tested twice, between two handles of this process and against a python3 child,
 * since the two kinds of conflict follow different rules.
 */
#include "ostrel/util/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/TimeSpec.h"

// POSIX leaves it to the program to declare this. It hands the parent's environment, with its
// PATH, to the spawned python3.
extern char** environ;

namespace ostrel {
namespace util {
namespace {

using test::PathErrorText;
using test::ReadBytes;
using test::ThrownBy;
using test::WriteBytes;

// Held in the type that error codes are compared in; codes used less often are cast where they
// appear.
constexpr OSTREL_UTIL_ERROR_CODE NOT_FOUND = winsys::ERROR_FILE_NOT_FOUND;
constexpr OSTREL_UTIL_ERROR_CODE LOCKED = winsys::ERROR_LOCK_VIOLATION;

// Each row runs in a folder of its own, so no row sees a file left by another. A row fixes the
// start state and the flags, then checks the error or the access gained, and last what is on disk.
TEST(FileOpen, PortableFlagsTable) {
  struct Case {
    ui32 flags;
    bool exists;                      // "old" is there before the open
    OSTREL_UTIL_ERROR_CODE error;     // 0: the open succeeds
    const char* contentAfter;         // nullptr: no file afterwards
    bool canRead;
    bool canWrite;
  };
  const Case cases[] = {
      {SimpleFile::ReadOnly, true, 0, "old", true, false},
      {SimpleFile::ReadOnly, false, NOT_FOUND, nullptr, false, false},
      {SimpleFile::WriteOnly, true, 0, "old", false, true},
      {SimpleFile::ReadWrite | SimpleFile::Create, false, 0, "", true, true},
      {SimpleFile::ReadWrite | SimpleFile::Create, true, 0, "old", true, true},
      {SimpleFile::WriteOnly | SimpleFile::Create | SimpleFile::Truncate, true, 0, "", false,
       true},
      {SimpleFile::WriteOnly | SimpleFile::Create | SimpleFile::Truncate, false, 0, "", false,
       true},
      {SimpleFile::WriteOnly | SimpleFile::Truncate, true, 0, "", false, true},
      {SimpleFile::WriteOnly | SimpleFile::Truncate, false, NOT_FOUND, nullptr, false, false},
      // Emptying needs write access: a read-only open never destroys the contents.
      {SimpleFile::ReadOnly | SimpleFile::Truncate, true, winsys::ERROR_INVALID_PARAMETER, "old",
       false, false},
  };
  for (const Case& c : cases) {
    test::TempFolder folder;
    const std::string path = folder / "f";
    if (c.exists) WriteBytes(path, "old");
    SCOPED_TRACE(testing::Message() << "flags " << c.flags
                                    << (c.exists ? " existing" : " missing"));
    if (c.error != 0) {
      // The constructor itself has to throw, and its message has to name the path as well as the
      // code.
      const Exception e = ThrownBy([&] { SimpleFile file(LittleEndian, path, c.flags); });
      EXPECT_EQ(e.errorCode, c.error);
      EXPECT_EQ(e.message, PathErrorText(c.error, path));
    } else {
      SimpleFile file(LittleEndian, path, c.flags);
      EXPECT_TRUE(file.IsOpen());
      EXPECT_EQ(file.GetPath(), path);
      char byte;
      // A read or write of zero bytes moves no data but still fails on a descriptor that lacks the
      // access. It tells the access mode without changing the contents compared below, and byte
      // may stay uninitialized.
      EXPECT_EQ(::read(file.GetHandle(), &byte, 0) == 0, c.canRead);
      EXPECT_EQ(::write(file.GetHandle(), &byte, 0) == 0, c.canWrite);
    }
    // The file object is gone by now, so this sees what remains after the close. A failed open
    // must not have left a new file or emptied an old one.
    if (c.contentAfter == nullptr) {
      EXPECT_FALSE(test::Exists(path));
    } else {
      EXPECT_EQ(ReadBytes(path), c.contentAfter);
    }
  }
}

TEST(FileOpen, CreatedFilesAreReadOnlyForOthersAndNeverReachedThroughALink) {
  test::TempFolder folder;
  SimpleFile created(LittleEndian, folder / "new", SimpleFile::ReadWrite | SimpleFile::Create);
  // 0022 holds the write bits of group and others: mode 0644 passes, while 0664 leaves 0020 and
  // fails.
  EXPECT_EQ(test::ModeOf(folder / "new") & 0022, 0u);

  // A link planted where the service writes its own file.
  WriteBytes(folder / "outside", "precious");
  ASSERT_EQ(symlink((folder / "outside").c_str(), (folder / "planted").c_str()), 0);
  // The dangling link covers creation: an open that followed it with Create would make "nowhere"
  // outside the intended name.
  ASSERT_EQ(symlink((folder / "nowhere").c_str(), (folder / "dangling").c_str()), 0);
  for (ui32 flags : {ui32(SimpleFile::WriteOnly), ui32(SimpleFile::ReadWrite | SimpleFile::Create),
                     ui32(SimpleFile::WriteOnly | SimpleFile::Create | SimpleFile::Truncate)}) {
    SimpleFile file;
    // Just a nonzero code is asked for, not a certain one. The same object then takes the second
    // Open, after its first one has thrown.
    EXPECT_NE(ThrownBy([&] { file.Open(folder / "planted", flags); }).errorCode, 0) << flags;
    EXPECT_NE(ThrownBy([&] { file.Open(folder / "dangling", flags); }).errorCode, 0) << flags;
  }
  EXPECT_EQ(ReadBytes(folder / "outside"), "precious");
  EXPECT_FALSE(test::Exists(folder / "nowhere"));
  // Reading through a link stays possible (system files such as the CA bundle are links).
  ReadOnlyFile reader(LittleEndian, folder / "planted");
  // 8 is the length of "precious", so the size is that of the target and not of the link.
  EXPECT_EQ(reader.GetSize(), 8u);
}

TEST(FileOpen, DrivePathsLieUnderTheMachineRoot) {
  test::TempFolder folder;
  // The drive letter turns into a folder name below the machine root, which TempFolder points at
  // itself: C:\data.bin ends up as C/data.bin in the test's folder.
  ASSERT_EQ(mkdir((folder / "C").c_str(), 0700), 0);
  SimpleFile file(LittleEndian, "C:\\data.bin", SimpleFile::WriteOnly | SimpleFile::Create);
  EXPECT_EQ(file.Write("abc", 3), 3u);
  file.Close();
  EXPECT_EQ(ReadBytes(folder / "C/data.bin"), "abc");
}

TEST(FileIO, SeekSizeAndTypedForms) {
  test::TempFolder folder;
  SimpleFile file(LittleEndian, folder / "f", SimpleFile::ReadWrite | SimpleFile::Create);
  // This takes 10 bytes: 4 for the number, 1 for the string's length and 5 for its characters. The
  // positions and sizes below follow from that.
  file << ui32(0x01020304) << std::string("hello");
  EXPECT_EQ(file.Tell(), 10);
  EXPECT_EQ(file.GetSize(), 10u);
  EXPECT_EQ(file.Seek(0, File::FromEnd), 10);
  EXPECT_EQ(file.GetDataAvailable(), 0u);
  EXPECT_EQ(file.Seek(100, 7), 110);  // any other origin counts from the end
  // At position 110 of a 10-byte file the plain difference is negative. It has to be reported as 0
  // and not wrap to a huge unsigned count.
  EXPECT_EQ(file.GetDataAvailable(), 0u);

  EXPECT_EQ(file.Seek(0, File::FromBegin), 0);
  EXPECT_EQ(file.GetDataAvailable(), 10u);
  EXPECT_EQ(file.GetUnreadCount(), 10u);
  ui32 number = 0;
  std::string text;
  file >> number >> text;
  EXPECT_EQ(number, 0x01020304u);
  EXPECT_EQ(text, "hello");
  char byte;
  // Reaching the end is not an error: Read returns 0 and the position stays at 10, from where the
  // next seek goes back 2 to 8.
  EXPECT_EQ(file.Read(&byte, 1), 0u) << "end of the file";
  EXPECT_EQ(file.Seek(-2, File::FromCurrent), 8);

  // The position stood at 8, beyond the new end, and has to come back to 6 so that a later write
  // leaves no gap.
  file.SetSize(6);
  EXPECT_EQ(file.Tell(), 6);
  EXPECT_EQ(file.GetSize(), 6u);
  file.Flush();
  // 4 bytes of the number, then the string's length 5 as a one-byte SizeT, then its 'h'.
  EXPECT_EQ(ReadBytes(folder / "f"), std::string("\x04\x03\x02\x01\x0b", 5) + "h");

  // The test leaves the exact code open but requires the text to be built from that same code and
  // the path.
  const Exception e = ThrownBy([&] { file.Seek(-1, File::FromBegin); });
  EXPECT_EQ(e.message, PathErrorText(e.errorCode, folder / "f"));
}

TEST(FileIO, AppendWritesAtTheEnd) {
  test::TempFolder folder;
  WriteBytes(folder / "log", "one\n");
  SimpleFile file(LittleEndian, folder / "log",
                  SimpleFile::ReadWrite | SimpleFile::Create | SimpleFile::Append);
  // Both texts are 4 bytes long, so a write that honored this seek would leave just "two\n". With
  // Append the seek does not decide where the bytes go.
  file.Seek(0, File::FromBegin);
  EXPECT_EQ(file.Write("two\n", 4), 4u);
  file.Close();
  EXPECT_EQ(ReadBytes(folder / "log"), "one\ntwo\n");
}

TEST(FileIO, CountsAboveThirtyTwoBitsDoNotWrap) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer records every byte a write passes: gigabytes of shadow memory.
  GTEST_SKIP() << "too large for the thread sanitizer's shadow memory";
#endif
  // Never-touched anonymous memory reads as zero pages: no real memory is used.
  const std::size_t count = (std::size_t(1) << 32) + 3;
  void* buffer = mmap(nullptr, count, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  SimpleFile sink(LittleEndian, "/dev/null", SimpleFile::WriteOnly);
  // Linux moves at most 0x7ffff000 bytes in one write call, so this count takes at least three
  // calls, and Write has to add up their results. The null device discards the data, so no disk
  // space is needed.
  EXPECT_EQ(sink.Write(buffer, count), count);
  munmap(buffer, count);
}

TEST(FileIO, ClosingAndFailures) {
  test::TempFolder folder;
  SimpleFile file(LittleEndian, folder / "f", SimpleFile::ReadWrite | SimpleFile::Create);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // Close also forgets the path. On a closed file GetSize answers 0, while Read throws for the
  // invalid handle.
  EXPECT_EQ(file.GetPath(), "");
  file.Close();  // closed already: nothing happens
  EXPECT_EQ(file.GetSize(), 0u);
  char byte;
  EXPECT_EQ(ThrownBy([&] { file.Read(&byte, 1); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_HANDLE));

  // The byte 0xFF never occurs in UTF-8, so the path is refused as untranslatable text and not
  // reported as a missing file.
  const Exception bad =
      ThrownBy([] { SimpleFile f(LittleEndian, "bad\xff", SimpleFile::ReadOnly); });
  EXPECT_EQ(bad.errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_NO_UNICODE_TRANSLATION));
  // 99 is none of the creation dispositions. The file "f" exists, so the error comes from the
  // argument and not from the lookup.
  const Exception disposition = ThrownBy(
      [&] { File f(LittleEndian, folder / "f", GENERIC_READ, 0, 99, FILE_ATTRIBUTE_NORMAL); });
  EXPECT_EQ(disposition.errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_PARAMETER));

  // CREATE_NEW refuses an existing file.
  EXPECT_EQ(ThrownBy([&] {
              File f(LittleEndian, folder / "f", GENERIC_WRITE, 0, CREATE_NEW, 0);
            }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_ALREADY_EXISTS));
}

TEST(FileTenant, NeverClosesTheHandleItWasGiven) {
  test::TempFolder folder;
  WriteBytes(folder / "f", "abc");
  const int fd = open((folder / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The tenant borrows fd; the test stays its owner and closes it at the end.
    TenantFile tenant(LittleEndian, fd, folder / "f");
    char bytes[3];
    EXPECT_EQ(tenant.Read(bytes, 3), 3u);
    // An explicit Close is refused with an exception, and so is Open, which gives the same text.
    // Leaving the scope must neither throw nor close.
    const Exception e = ThrownBy([&] { tenant.Close(); });
    EXPECT_EQ(e.errorCode, -1);
    EXPECT_EQ(e.message, "TenantFile is not allowed to close the file.");
    EXPECT_EQ(ThrownBy([&] { tenant.Open(folder / "f", GENERIC_READ, 0, OPEN_EXISTING, 0); })
                  .message,
              "TenantFile is not allowed to close the file.");
  }
  // F_GETFD changes nothing and fails on a closed descriptor, so it shows whether the tenant's
  // destructor closed it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the owner's descriptor is still open";
  close(fd);
}

// File identities: the same file by two names gives one identity, another file another.
TEST(FileIdentity, GetIdFollowsDeviceAndFileNumber) {
  test::TempFolder folder;
  WriteBytes(folder / "a", "a");
  WriteBytes(folder / "b", "b");
  // A hard link is a second name for the same inode, so both names must give one id.
  ASSERT_EQ(link((folder / "a").c_str(), (folder / "hard").c_str()), 0);
  ReadOnlyFile a(LittleEndian, folder / "a");
  ReadOnlyFile hard(LittleEndian, folder / "hard");
  ReadOnlyFile b(LittleEndian, folder / "b");
  EXPECT_EQ(a.GetId(), hard.GetId());
  EXPECT_NE(a.GetId(), b.GetId());

  struct stat info;
  ASSERT_EQ(stat((folder / "a").c_str(), &info), 0);
  const GUID id = a.GetId();
  ui32 words[4] = {};
  for (int w = 0; w < 4; ++w) {
    // Reads each group of four bytes as a little-endian word, going from the highest byte down: 04
    // 03 02 01 gives 0x01020304.
    for (int byte = 3; byte >= 0; --byte) words[w] = words[w] << 8 | id.data[4 * w + byte];
  }
  // Each 64-bit number is stored as two words with the high one first, though the bytes within a
  // word are little-endian. Inode 5 gives words[2] = 0 and words[3] = 5, so the 5 sits in
  // data[12].
  EXPECT_EQ((ui64(words[0]) << 32) | words[1], ui64(info.st_dev));
  EXPECT_EQ((ui64(words[2]) << 32) | words[3], ui64(info.st_ino));
}

// A child process that holds a lock until told to let go.
class PythonLockHolder {
 public:
  // lockCall is a line of Python that may use fd, the file opened for reading and writing. The
  // script reports once the lock is taken and then blocks on its input, so the parent decides how
  // long the lock lasts.
  PythonLockHolder(const std::string& path, const std::string& lockCall) {
    const std::string script =
        "import fcntl, os, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDWR)\n" +
        lockCall +
        "\n"
        "print('locked', flush=True)\n"
        "sys.stdin.readline()\n";
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made at 0 and 1 do
    // not carry the flag. If the child kept the writing end of its own input, it would never see
    // the end of input that Release relies on.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"python3", "-c", script.c_str(), path.c_str(), nullptr};
    if (posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv),
                     environ) != 0) {
      ADD_FAILURE() << "spawn";
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. With out[1] still open here, WaitForLock would hang when
    // the child died without printing, as the pipe would never report its end.
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
  }
  ~PythonLockHolder() {
    // Release resets pid, so a holder released by the test is not waited for a second time.
    if (pid > 0) Release();
    close(fromChild);
  }
  // Blocks until the child reported its lock.
  std::string WaitForLock() {
    // If the lock call fails, the script ends before it prints. The read then meets the end of the
    // pipe and the result is empty, so the caller's comparison fails and nothing hangs.
    std::string line;
    char c;
    while (::read(fromChild, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // End of input: the child lets go of its lock and ends.
  void Release() {
    close(toChild);
    toChild = -1;
    int status = 0;
    // Waiting for the process to end matters: its record lock is sure to be gone only then, and
    // the test takes the same region right after this returns.
    waitpid(pid, &status, 0);
    pid = -1;
  }

 private:
  // -1 means there is no child left to wait for.
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

TEST(FileLocks, RegionsAgainstASecondHandle) {
  test::TempFolder folder;
  WriteBytes(folder / "f", std::string(100, 'x'));
  SimpleFile first(LittleEndian, folder / "f", SimpleFile::ReadWrite);
  // Both handles are in one process, where classic POSIX record locks never conflict with each
  // other. The expectations below hold only if a lock belongs to the handle it was taken through.
  SimpleFile second(LittleEndian, folder / "f", SimpleFile::ReadWrite);

  // A region is an offset and a length, and true asks for an exclusive lock. This one covers bytes
  // 10 to 19: {15, 1} lies inside it, {0, 11} touches it in byte 10 alone, and {20, 5} begins just
  // behind it.
  first.LockRegion({10, 10}, true);
  const Exception e = ThrownBy([&] { second.LockRegion({15, 1}, false); });
  EXPECT_EQ(e.errorCode, LOCKED);
  EXPECT_EQ(e.message, PathErrorText(LOCKED, folder / "f"));
  EXPECT_EQ(ThrownBy([&] { second.LockRegion({0, 11}, true); }).errorCode, LOCKED);
  second.LockRegion({20, 5}, true);  // next to the region, not in it
  first.UnlockRegion({10, 10});
  second.LockRegion({10, 10}, true);

  // Shared locks share; an exclusive one waits for none of them and fails at once.
  second.UnlockRegion({10, 10});
  first.LockRegion({50, 10}, false);
  second.LockRegion({50, 10}, false);
  // second shares byte 55 itself; what stands in the way is the shared lock of first.
  EXPECT_EQ(ThrownBy([&] { second.LockRegion({55, 1}, true); }).errorCode, LOCKED);

  // A length past the largest offset locks to the end of any file.
  first.LockRegion({1000, ~ui64(0)}, true);
  EXPECT_EQ(ThrownBy([&] { second.LockRegion({1ull << 40, 1}, false); }).errorCode, LOCKED);
  // To fcntl a length of 0 means up to the end of the file, so an empty region is refused and does
  // not turn into a lock on everything.
  EXPECT_EQ(ThrownBy([&] { first.LockRegion({0, 0}, true); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_INVALID_PARAMETER));
}

TEST(FileLocks, RegionsAgainstAnotherProcess) {
  test::TempFolder folder;
  WriteBytes(folder / "f", std::string(100, 'x'));
  SimpleFile file(LittleEndian, folder / "f", SimpleFile::ReadWrite);

  // Python's lockf takes a record lock, which conflicts with ours.
  {
    // lockf takes the length before the start, so the child holds bytes 0 to 9. Byte 5 is then
    // refused, while 10 to 19 can be locked beside it.
    PythonLockHolder holder(folder / "f", "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0)");
    ASSERT_EQ(holder.WaitForLock(), "locked");
    EXPECT_EQ(ThrownBy([&] { file.LockRegion({5, 1}, false); }).errorCode, LOCKED);
    file.LockRegion({10, 10}, true);
    holder.Release();
    file.LockRegion({0, 10}, true);
  }

  // One probe process answers for several one-byte regions.
  const std::string probe =
      "python3 -c 'import fcntl, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
      "for start in sys.argv[2:]:\n"
      "  try:\n"
      "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, int(start))\n"
      "    fcntl.lockf(fd, fcntl.LOCK_UN, 1, int(start))\n"
      "    print(\"free\", end=\" \")\n"
      "  except OSError:\n"
      "    print(\"busy\", end=\" \")\n' " +
      folder / "f";
  // The file now holds bytes 0 to 19 through two locks, so 5 and 15 are busy and 30 is free. The
  // probe gives back each byte it gets and so leaves no lock behind.
  EXPECT_EQ(test::RunCommand(probe + " 5 15 30").out, "busy busy free ");
  // Unlocking the first region must leave the neighboring one in place, though together they form
  // one unbroken range.
  file.UnlockRegion({0, 10});
  EXPECT_EQ(test::RunCommand(probe + " 5 15").out, "free busy ");
}

struct Times {
  time_t accessed;
  long accessedNanoseconds;
  time_t modified;
  long modifiedNanoseconds;
};

Times TimesOf(const std::string& path) {
  struct stat info;
  // lstat reports a link's own times, which the link test below depends on.
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return {info.st_atim.tv_sec, info.st_atim.tv_nsec, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

TEST(FileTouch, CreatesMissingFilesAndSetsWholeSeconds) {
  test::TempFolder folder;
  const std::string path = folder / "touched";
  File::Touch(path, 3, TimeSpec(1000, 0), TimeSpec(2000, 0));
  ASSERT_TRUE(test::Exists(path));
  EXPECT_EQ(ReadBytes(path), "");
  EXPECT_NE(TimesOf(path).modified, 2000) << "a new file keeps the times it was made with";

  // Taken after ReadBytes, since reading the file may itself move its access time.
  const Times before = TimesOf(path);
  File::Touch(path, 0, TimeSpec(1000, 0), TimeSpec(2000, 0));
  const Times unchanged = TimesOf(path);
  EXPECT_EQ(unchanged.accessed, before.accessed);
  EXPECT_EQ(unchanged.modified, before.modified);
  EXPECT_EQ(unchanged.modifiedNanoseconds, before.modifiedNanoseconds);

  // With one flag given, the other time is ignored and the access time stays. The 999 nanoseconds
  // are dropped, so the stored time is a whole second.
  File::Touch(path, File::TouchLastModified, TimeSpec(1000, 0), TimeSpec(1700000000, 999));
  EXPECT_EQ(TimesOf(path).accessed, before.accessed);
  EXPECT_EQ(test::RunCommand("stat -c %Y " + path).out, "1700000000\n");
  EXPECT_EQ(TimesOf(path).modifiedNanoseconds, 0);

  File::Touch(path, File::TouchLastAccessed | File::TouchLastModified, TimeSpec(86400, 5),
              TimeSpec(172800, 0));
  // stat prints the access time first. The two values differ, so swapped arguments would show.
  EXPECT_EQ(test::RunCommand("stat -c '%X %Y' " + path).out, "86400 172800\n");
}

TEST(FileTouch, SetsALinksOwnTimesNotItsTargets) {
  test::TempFolder folder;
  WriteBytes(folder / "target", "t");
  ASSERT_EQ(symlink((folder / "target").c_str(), (folder / "link").c_str()), 0);
  const Times target = TimesOf(folder / "target");
  // The call must act on the link itself; the target's time is compared with the one read before.
  File::Touch(folder / "link", 3, TimeSpec(1000, 0), TimeSpec(2000, 0));
  EXPECT_EQ(TimesOf(folder / "link").modified, 2000);
  EXPECT_EQ(TimesOf(folder / "target").modified, target.modified);
}

TEST(FileDelete, FilesAndLinksButNotFolders) {
  test::TempFolder folder;
  WriteBytes(folder / "f", "x");
  WriteBytes(folder / "target", "t");
  ASSERT_EQ(symlink((folder / "target").c_str(), (folder / "link").c_str()), 0);
  ASSERT_EQ(mkdir((folder / "d").c_str(), 0700), 0);

  File::Delete(folder / "f");
  // Deleting a link takes away the link alone, and the target keeps its contents.
  File::Delete(folder / "link");
  EXPECT_FALSE(test::Exists(folder / "f"));
  EXPECT_FALSE(test::Exists(folder / "link"));
  EXPECT_EQ(ReadBytes(folder / "target"), "t");

  // A missing file is an error and not a silent success, and the message names the path.
  const Exception missing = ThrownBy([&] { File::Delete(folder / "f"); });
  EXPECT_EQ(missing.errorCode, NOT_FOUND);
  EXPECT_EQ(missing.message, PathErrorText(NOT_FOUND, folder / "f"));
  // The folder is empty, so it could be removed, yet Delete refuses it and leaves it there.
  EXPECT_EQ(ThrownBy([&] { File::Delete(folder / "d"); }).errorCode,
            static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_ACCESS_DENIED));
  EXPECT_TRUE(test::Exists(folder / "d"));
}

}  // namespace
}  // namespace util
}  // namespace ostrel
