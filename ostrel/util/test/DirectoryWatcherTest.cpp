/*
 * Makes changes in watched folders and checks which notifications reach the observers, in which
 * order and under which watch id, with the inotifywait tool as an independent reference. The test
 * thread makes a change and then blocks in WaitFor, while the watcher calls the observer from
 * another thread, which records a line under the mutex and wakes it. Watcher::Instance is shared
 * by all tests, so they remove the watches they add, and do so before the observers go out of
 * scope.
 */
#include "ostrel/util/DirectoryWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "RunCommand.h"
#include "RunLoopTestUtil.h"

namespace ostrel {
namespace util {
namespace {

// Records notifications as "added name", "removed name", "modified name".
class RecordingObserver : public Directory::Watcher::Observer {
 public:
  void OnEntryAdded(Directory::Watcher::WatchId id, const std::string& directory,
                    const Directory::Entry& entry) override {
    Record("added", id, directory, entry);
  }
  void OnEntryRemoved(Directory::Watcher::WatchId id, const std::string& directory,
                      const Directory::Entry& entry) override {
    // A removed entry can no longer be examined, so only its name is expected to carry
    // information.
    EXPECT_EQ(entry.type, Directory::Entry::InvalidType);
    EXPECT_EQ(entry.size, 0u);
    Record("removed", id, directory, entry);
  }
  void OnEntryModified(Directory::Watcher::WatchId id, const std::string& directory,
                       const Directory::Entry& entry) override {
    Record("modified", id, directory, entry);
  }

  // The first count events; fails after 30 s (a safety net, not a pace).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait gives up the mutex so that Record can run, and the condition is tested first, so
    // events that came earlier count as well.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return events.size() >= count; }))
        << "got " << events.size() << " of " << count;
    // A copy of everything recorded so far, not cut to count: one event too many makes the
    // caller's comparison fail.
    return events;
  }

  // The id exists only once AddWatch has returned, so call this after it but before the first
  // change in the folder; Record compares each event with these values.
  void Expect(Directory::Watcher::WatchId id, const std::string& directory) {
    std::lock_guard<std::mutex> guard(mutex);
    expectedId = id;
    expectedDirectory = directory;
  }
  Directory::Watcher::WatchId ExpectedId() {
    std::lock_guard<std::mutex> guard(mutex);
    return expectedId;
  }
  std::vector<ui8> Types() {
    std::lock_guard<std::mutex> guard(mutex);
    return types;
  }

 private:
  void Record(const char* what, Directory::Watcher::WatchId id, const std::string& directory,
              const Directory::Entry& entry) {
    // Under the mutex: the file-system changes that order these with the test's writes are
    // invisible to thread checkers.
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(id, expectedId);
    EXPECT_EQ(directory, expectedDirectory);
    events.push_back(std::string(what) + " " + entry.name);
    // Kinds are kept for added entries only, as these are the ones whose type the tests compare.
    if (std::string(what) == "added") types.push_back(entry.type);
    changed.notify_all();
  }

  // Guards all the fields below, which the test's thread and the notifying thread share.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  Directory::Watcher::WatchId expectedId = 0;
  std::string expectedDirectory;
  std::vector<ui8> types;  // the kind of each added entry
};

// inotifywait -m on a folder, its events read as the watcher reports them.
class Inotifywait {
 public:
  explicit Inotifywait(const std::string& directory) {
    // The inner shell prints its own process id and then becomes inotifywait through exec, so the
    // printed id is the one to stop later. The folder is passed as $0, which keeps it out of the
    // script text. Standard error is merged in because the "Watches established." line is written
    // there.
    const std::string command =
        "sh -c 'echo $$; exec inotifywait -m --format \"%e %f\" -e create,delete,modify,attrib,"
        "moved_from,moved_to \"$0\"' '" + directory + "' 2>&1";
    pipe = popen(command.c_str(), "r");
    pid = std::stoi(Line());
    // Changes made before the tool is watching would be missing from the reference, so the
    // constructor holds the test back until then.
    while (Line() != "Watches established.") {
    }
  }
  ~Inotifywait() {
    // With -m the tool runs until it is stopped, and pclose waits for it to end, so the signal has
    // to come first.
    kill(pid, SIGTERM);
    pclose(pipe);
  }

  std::string Line() {
    char line[4096];
    // The end of the output becomes a text of its own, which Event turns into "unexpected <end>",
    // so a comparison fails with a readable reason.
    if (fgets(line, sizeof line, pipe) == nullptr) return "<end>";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The next event in the watcher's terms: CREATE/MOVED_TO added, DELETE/MOVED_FROM removed,
  // MODIFY/ATTRIB modified.
  std::string Event() {
    const std::string line = Line();
    // "CREATE,ISDIR sub" splits at the first space into "CREATE,ISDIR" and "sub"; only the part
    // before the comma decides, giving "added sub". Spaces later in the line stay part of the
    // name.
    const std::string kinds = line.substr(0, line.find(' '));
    const std::string kind = kinds.substr(0, kinds.find(','));
    const std::string name = line.substr(line.find(' ') + 1);
    if (kind == "CREATE" || kind == "MOVED_TO") return "added " + name;
    if (kind == "DELETE" || kind == "MOVED_FROM") return "removed " + name;
    if (kind == "MODIFY" || kind == "ATTRIB") return "modified " + name;
    return "unexpected " + line;
  }

 private:
  FILE* pipe = nullptr;
  int pid = -1;
};

TEST(DirectoryWatcher, ReportsWhatInotifywaitSeesInTheSameOrder) {
  test::TempDir dir;
  const std::string path = dir.Path();
  // Started before the first change, so that the tool and the watcher see the same history.
  Inotifywait reference(path);
  RecordingObserver observer;
  Directory::Watcher& watcher = Directory::Watcher::Instance();
  observer.Expect(watcher.AddWatch(path, &observer), path);
  EXPECT_EQ(watcher.GetDirectory(observer.ExpectedId()), path);

  // Each step's events are awaited before the next step, so entries are still there to read.
  const struct {
    std::function<void()> change;
    std::vector<std::string> events;
  } steps[] = {
      {[&] {
         // Creating and writing are two separate events, hence two lines for this step; closing
         // the file adds none.
         const int fd = open((dir / "a.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_EQ(write(fd, "hello", 5), 5);
         close(fd);
       },
       {"added a.txt", "modified a.txt"}},
      {[&] { ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0); }, {"added sub"}},
      // Inside a sub-folder nothing is reported; the rename after it shows that.
      {[&] { test::RunCommand("touch '" + dir / "sub/inner" + "'"); }, {}},
      {[&] { ASSERT_EQ(rename((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0); },
       {"removed a.txt", "added b.txt"}},
      {[&] { ASSERT_EQ(chmod((dir / "b.txt").c_str(), 0600), 0); }, {"modified b.txt"}},
      {[&] { ASSERT_EQ(truncate((dir / "b.txt").c_str(), 2), 0); }, {"modified b.txt"}},
      {[&] { ASSERT_EQ(unlink((dir / "b.txt").c_str()), 0); }, {"removed b.txt"}},
      {[&] {
         // This removal happens inside sub and must stay silent; only the rmdir after it changes
         // the watched folder.
         ASSERT_EQ(unlink((dir / "sub/inner").c_str()), 0);
         ASSERT_EQ(rmdir((dir / "sub").c_str()), 0);
       },
       {"removed sub"}},
  };
  // Grows over the steps, since WaitFor returns the whole record: the first step waits for 2
  // events, the second for 3, and the silent third still for 3. A stray event from a silent step
  // shows up in a later comparison.
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    step.change();
    expected.insert(expected.end(), step.events.begin(), step.events.end());
    EXPECT_EQ(observer.WaitFor(expected.size()), expected);
  }
  // Reading the tool's lines only now is enough, because the pipe has kept them in order
  // meanwhile.
  for (const std::string& event : expected) EXPECT_EQ(reference.Event(), event);
  // The kinds of a.txt, sub and b.txt in the order they were added; the new name of a rename
  // counts as an added entry.
  EXPECT_EQ(observer.Types(), (std::vector<ui8>{Directory::Entry::FileType,
                                              Directory::Entry::FolderType,
                                              Directory::Entry::FileType}));
  watcher.RemoveWatch(observer.ExpectedId());
  EXPECT_EQ(watcher.GetDirectory(observer.ExpectedId()), "");
}

TEST(DirectoryWatcher, WatchesOfOneFolderAreIndependent) {
  test::TempDir dir;
  Directory::Watcher& watcher = Directory::Watcher::Instance();
  // A watch without an observer is allowed. It is the folder's first watch and is removed midway,
  // so the later ones must not depend on it.
  const Directory::Watcher::WatchId silent = watcher.AddWatch(dir.Path(), nullptr);
  RecordingObserver first, second;
  first.Expect(watcher.AddWatch(dir.Path(), &first), dir.Path());
  second.Expect(watcher.AddWatch(dir.Path(), &second), dir.Path());
  // RemoveWatch picks a watch by id alone, so two watches of one folder need different ids.
  EXPECT_NE(first.ExpectedId(), second.ExpectedId());
  ASSERT_EQ(mkdir((dir / "one").c_str(), 0755), 0);
  EXPECT_EQ(first.WaitFor(1), std::vector<std::string>{"added one"});
  EXPECT_EQ(second.WaitFor(1), std::vector<std::string>{"added one"});

  // Removing one watch leaves the others of the same folder running.
  watcher.RemoveWatch(first.ExpectedId());
  watcher.RemoveWatch(silent);
  ASSERT_EQ(rmdir((dir / "one").c_str()), 0);
  EXPECT_EQ(second.WaitFor(2), (std::vector<std::string>{"added one", "removed one"}));
  // Checked after the second observer has received the removal; the first still has only the one
  // event from before its watch was removed.
  EXPECT_EQ(first.WaitFor(1).size(), 1u);
  watcher.RemoveWatch(second.ExpectedId());
}

TEST(DirectoryWatcher, DrivePathsLieUnderTheMachineRoot) {
  test::TempFolder root;
  ASSERT_EQ(mkdir((root / "C").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root / "C/watched").c_str(), 0755), 0);
  Directory::Watcher& watcher = Directory::Watcher::Instance();
  // Two names of one folder: each watch reports under its own.
  RecordingObserver drive, native;
  // The folder is reported exactly as it was given to AddWatch, not in its native form, though
  // both watches see the same changes.
  drive.Expect(watcher.AddWatch("C:\\watched", &drive), "C:\\watched");
  native.Expect(watcher.AddWatch(root / "C/watched", &native), root / "C/watched");
  EXPECT_EQ(watcher.GetDirectory(drive.ExpectedId()), "C:\\watched");

  ASSERT_EQ(mkdir((root / "C/watched/sub").c_str(), 0755), 0);
  for (RecordingObserver* observer : {&drive, &native}) {
    EXPECT_EQ(observer->WaitFor(1), std::vector<std::string>{"added sub"});
  }
  ASSERT_EQ(rmdir((root / "C/watched/sub").c_str()), 0);
  for (RecordingObserver* observer : {&drive, &native}) {
    EXPECT_EQ(observer->WaitFor(2), (std::vector<std::string>{"added sub", "removed sub"}));
    EXPECT_EQ(observer->Types(), std::vector<ui8>{Directory::Entry::FolderType});
  }
  watcher.RemoveWatch(drive.ExpectedId());
  watcher.RemoveWatch(native.ExpectedId());

  const Exception missing = test::ThrownBy([&] { watcher.AddWatch("C:\\missing", nullptr); });
  EXPECT_EQ(missing.errorCode, static_cast<OSTREL_UTIL_ERROR_CODE>(winsys::ERROR_FILE_NOT_FOUND));
  // The message too names the drive path that was asked for, not the native place it stands for.
  EXPECT_EQ(missing.message, test::PathErrorText(missing.errorCode, "C:\\missing"));
}

TEST(DirectoryWatcher, Failures) {
  Directory::Watcher& watcher = Directory::Watcher::Instance();
  test::TempDir dir;
  const Directory::Watcher::WatchId id = watcher.AddWatch(dir.Path(), nullptr);
  watcher.RemoveWatch(id);
  try {
    watcher.RemoveWatch(id);
    // Without this line a second removal that passed quietly would let the test succeed.
    ADD_FAILURE() << "no throw";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.errorCode, -1);
    char text[64];
    // The id appears in lower-case hexadecimal without a prefix: 26 would read "1a". The text
    // takes at most 37 characters, so it fits the buffer.
    snprintf(text, sizeof text, "Can't find the watch for id: %x", static_cast<unsigned>(id));
    EXPECT_EQ(exception.message, text);
  }
  // Asking for the folder of an unknown id does not throw, unlike removing one.
  EXPECT_EQ(watcher.GetDirectory(0xabcdef), "");

  const std::string missing = dir / "missing";
  try {
    watcher.AddWatch(missing, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.errorCode, 2);
    // Only the path in brackets is checked, which leaves the system's wording before it open.
    EXPECT_NE(exception.message.find(" (" + missing + ")"), std::string::npos);
  }
  test::TempFile file("x");
  // The path exists but is a plain file, so watching it as a folder must fail; which code is
  // thrown is left open.
  EXPECT_NE(test::ThrownCode([&] { watcher.AddWatch(file.Path(), nullptr); }), 0);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
