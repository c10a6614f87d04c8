// The settings store: events, the delayed single write, reload, write failures and retries, a
// stored document that cannot be read, callbacks that use the store, batches, typed reads and
// the legacy transfer.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "LoggerTestUtil.h"
#include "RunCommand.h"
#include "vexo/configuration/paths.h"
#include "vexo/protocol/settings.pb.h"
#include "vexo/settings/file_storage.h"
#include "vexo/settings/settings.h"
#include "winsys/volume.h"

namespace vexo {
namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::settings::Error;
using protocol::settings::Event;
using protocol::settings::KeyValue;
using ostrel::util::test::NamesIn;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;
using ostrel::util::test::WriteBytes;

// A backend in memory that records its writes and can be told to refuse them, or to fail reads.
class memory_storage : public settings::storage {
 public:
  explicit memory_storage(std::string text = {}) : text_(std::move(text)) {}
  std::string description() const override { return "memory"; }
  // A set failure is thrown while text_ stays as it was, so a test can make the document
  // unreadable and still check through text() that nothing replaced it. An empty message lets
  // reads succeed.
  std::string read() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!read_failure_.empty()) throw std::runtime_error(read_failure_);
    return text_;
  }
  void fail_reads(const std::string& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    read_failure_ = message;
  }
  // What the medium holds, whether it reads or not.
  std::string text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }
  // The attempt is noted before the refusal is looked at. attempts() therefore counts refused
  // writes too, while writes() and the waiting condition count only accepted ones.
  void write(const std::string& text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    attempts_.push_back(Clock::now());
    if (!refusal_.empty()) throw std::runtime_error(refusal_);
    text_ = text;
    ++writes_;
    written_.notify_all();
  }
  // An empty message makes the backend accept writes again.
  void refuse(const std::string& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    refusal_ = message;
  }
  // The count runs from the backend's construction, not from this call. Ten seconds leaves ample
  // room for the store's one-second flush delay, and a timeout returns false.
  bool wait_for_writes(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_ >= count; });
  }
  int writes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
  }
  std::vector<Clock::time_point> attempts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return attempts_;
  }

 private:
  // Guards the members below, which the store's timer thread changes during a flush while the test
  // thread reads them.
  std::mutex mutex_;
  std::condition_variable written_;
  std::string text_;
  std::string read_failure_;
  std::string refusal_;
  int writes_ = 0;
  std::vector<Clock::time_point> attempts_;
};

// The store's events, recorded.
struct event_log {
  // Tests pass the log through std::ref: its mutex makes it uncopyable, and the events must land
  // in the object the test reads.
  void operator()(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(event);
  }
  // Moving the vector out leaves it empty, so each call returns only the events recorded since the
  // one before.
  std::vector<Event> take() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::move(events);
  }
  std::mutex mutex;
  std::vector<Event> events;
};

// The store's write errors, recorded; a test may wait for them.
struct error_log {
  // Runs on the flush timer's thread. The write made by the store's destructor logs its failure
  // but does not call on_error, so such a failure never shows here.
  void operator()(const Error& error) {
    std::lock_guard<std::mutex> guard(mutex);
    errors.push_back(error);
    reported.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return reported.wait_for(lock, std::chrono::seconds(10), [&] { return errors.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return errors.size();
  }
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<Error> errors;
};

// A store already past its legacy transfer, so only the test's own changes show.
const std::string transferred = R"({"settings_transferred": true})";

class Settings : public ::testing::Test {
 protected:
  TempFolder root;
};

TEST_F(Settings, ChangesSendEventsOnlyWhenTheValueChanges) {
  memory_storage backend(transferred);
  settings store(&backend);
  event_log log;
  store.set_on_change(std::ref(log));

  // Of these eight calls four change something: the first set_int adds n, set_double changes its
  // kind from int to double although 1 equals 1.0, the first set_bool adds b, and the last remove
  // deletes n.
  store.set_int("n", 1);
  store.set_int("n", 1);
  store.set_double("n", 1.0);
  store.set_bool("b", true);
  store.set_bool("b", true);
  store.set_all(nlohmann::json{{"b", true}});
  store.remove("missing");
  store.remove("n");
  std::vector<Event> events = log.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].action(), Event::ADDED);
  EXPECT_EQ(events[0].new_setting().int_value(), 1);
  // An absent key is represented by a wholly empty record, without even the key, so the old
  // setting takes no bytes.
  EXPECT_EQ(events[0].old_setting().ByteSizeLong(), 0u);
  EXPECT_EQ(events[1].action(), Event::UPDATED);
  EXPECT_EQ(events[1].old_setting().int_value(), 1);
  EXPECT_EQ(events[1].new_setting().value_case(), KeyValue::kDoubleValue);
  EXPECT_EQ(events[2].action(), Event::ADDED);
  EXPECT_EQ(events[3].action(), Event::DELETED);
  EXPECT_EQ(events[3].old_setting().double_value(), 1.0);
  EXPECT_FALSE(events[3].has_new_setting());

  // clear does not look whether anything is there, so the second call, on an empty document, sends
  // its event too.
  store.clear();
  store.clear();
  events = log.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].action(), Event::DELETED);
  // The key is checked before the lock is taken or anything changes, for reads as for writes.
  EXPECT_THROW(store.set_int("", 1), std::invalid_argument);
  EXPECT_THROW(store.get_bool("", false), std::invalid_argument);
}

TEST_F(Settings, ManyChangesGiveOneWriteAboutASecondLaterAndReloadAlike) {
  memory_storage backend(transferred);
  {
    settings store(&backend);
    // Taken before the first change, since that change alone starts the timer. The later ones find
    // the store already dirty and do not push the write back.
    const Clock::time_point first = Clock::now();
    // The last value is 9, and only that one reaches the backend.
    for (int i = 0; i < 10; ++i) store.set_int("count", i);
    store.set_string("name", "caf\xc3\xa9");
    store.set_list("marks", {"a", "b"});
    ASSERT_TRUE(backend.wait_for_writes(1));
    const auto attempts = backend.attempts();
    ASSERT_EQ(attempts.size(), 1u);
    // The flush delay is 1000 ms; the bound allows a little less for timer rounding, and the upper
    // one leaves room for a slow machine.
    EXPECT_GE(attempts[0] - first, std::chrono::milliseconds(990));
    EXPECT_LT(attempts[0] - first, std::chrono::milliseconds(3000));
  }
  EXPECT_EQ(backend.writes(), 1) << "nothing left for the destructor";
  // The exact text can be compared because the JSON library keeps object keys sorted, the dump
  // indents by two spaces, and non-ASCII characters are written as UTF-8 rather than escaped.
  EXPECT_EQ(backend.read(), "{\n  \"count\": 9,\n  \"marks\": [\n    \"a\",\n    \"b\"\n  ],\n  \"name\": \"caf\xc3\xa9\",\n"
                            "  \"settings_transferred\": true\n}");
  settings reloaded(&backend);
  EXPECT_EQ(reloaded.get_int("count", -1), 9);
  EXPECT_EQ(reloaded.get_string("name", ""), "caf\xc3\xa9");
  EXPECT_EQ(reloaded.get_list("marks", {}), (std::list<std::string>{"a", "b"}));
}

TEST_F(Settings, TheDestructorWritesAPendingChangeAtOnce) {
  memory_storage backend(transferred);
  {
    settings store(&backend);
    store.set_bool("b", true);
  }
  // The destructor flushes on its own thread without waiting for the timer. That write clears the
  // dirty mark, so the timer shot still pending adds no second one.
  EXPECT_EQ(backend.writes(), 1);
  EXPECT_NE(backend.read().find("\"b\": true"), std::string::npos);
}

TEST_F(Settings, ARefusedWriteIsReportedOnceAndRetried) {
  memory_storage backend(transferred);
  settings store(&backend);
  std::mutex mutex;
  std::vector<Error> errors;
  store.set_on_error([&](const Error& error) {
    std::lock_guard<std::mutex> guard(mutex);
    errors.push_back(error);
    // Works because the timer's handler releases the writer lock before it calls on_error; called
    // under the lock, this read would wait on the very thread that holds it.
    store.get_bool("b", false);  // callbacks may use the store
  });
  // The store picks PERMISSIONS by finding "attempt to write a readonly database" inside the
  // message, so the words before it do not matter.
  backend.refuse("disk I/O: attempt to write a readonly database");
  store.set_bool("b", true);
  while (backend.attempts().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // By now two writes have been refused, about a second apart. The change stayed in memory and
  // dirty, so the next retry can save it.
  backend.refuse("");
  ASSERT_TRUE(backend.wait_for_writes(1)) << "the change was kept and written later";
  EXPECT_NE(backend.read().find("\"b\": true"), std::string::npos);
  std::lock_guard<std::mutex> guard(mutex);
  // The second refusal belongs to the same streak: failing was already set and a retry was due, so
  // it was not reported again.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), Error::PERMISSIONS);
}

TEST_F(Settings, OtherWriteFailuresAreUnknown) {
  struct failure_case {
    const char* refusal;
    std::string value;
  };
  // The first case is refused by the backend without the read-only words. In the second the
  // backend accepts writes, but the string is not valid UTF-8, so the strict dump throws before
  // the backend is reached.
  const failure_case cases[] = {{"disk full", "fine"}, {"", std::string("\xff\xfe", 2)}};
  for (const failure_case& c : cases) {
    memory_storage backend(transferred);
    backend.refuse(c.refusal);
    settings store(&backend);
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<Error> errors;
    store.set_on_error([&](const Error& error) {
      std::lock_guard<std::mutex> guard(mutex);
      errors.push_back(error);
      reported.notify_all();
    });
    store.set_string("s", c.value);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !errors.empty(); })) << c.refusal;
    EXPECT_EQ(errors[0].code(), Error::UNKNOWN) << c.refusal;
    lock.unlock();
    // Lifting the refusal and removing the bad string lets the destructor's write succeed.
    // Otherwise it would have to wait for the pending flush to make its last try.
    backend.refuse("");
    store.remove("s");
  }
}

// A document read whole but not valid would hold every change in memory for good: it goes
// aside once, under a numbered name, and the store starts afresh and saves.
TEST_F(Settings, AStoredDocumentThatIsNotValidIsSetAsideOnceAndTheStoreStartsAfresh) {
  struct invalid_case {
    const char* name;
    std::string stored;
    bool earlier_aside;  // a document set aside before holds the first name
  };
  // The first and last texts fail to parse; the others parse but are not objects. "null" is among
  // them because only an empty text counts as nothing stored yet.
  const invalid_case cases[] = {
      {"text that is not JSON", "{\"broken\": ", false},
      {"JSON that is a list", "[1, 2]", false},
      {"JSON that is a number", "5", false},
      {"JSON null", "null", false},
      {"a second time", "not json", true},
  };
  for (const invalid_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root / c.name;
    fs::create_directories(folder);
    const std::string file = folder + "/settings.db";
    WriteBytes(file, c.stored);
    std::set<std::string> names = {"settings.db", "settings.db.broken-1"};
    // With broken-1 taken, the document must go to broken-2 and leave the earlier one as it was.
    if (c.earlier_aside) {
      WriteBytes(file + ".broken-1", "earlier");
      names.insert("settings.db.broken-2");
    }
    file_storage backend{fs::path(file)};
    {
      settings store(&backend);
      store.set_string("new", "value");
    }
    EXPECT_EQ(ReadBytes(file + (c.earlier_aside ? ".broken-2" : ".broken-1")), c.stored);
    if (c.earlier_aside) {
      EXPECT_EQ(ReadBytes(file + ".broken-1"), "earlier");
    }
    EXPECT_EQ(nlohmann::json::parse(ReadBytes(file)).value("new", ""), "value");
    {
      // The second store reads a valid document, so it sets nothing aside. The exact list of names
      // below would show another broken file, or a temporary one left by a write.
      settings again(&backend);
      EXPECT_EQ(again.get_string("new", ""), "value") << "the change outlived the store";
    }
    EXPECT_EQ(NamesIn(folder), names) << "set aside once";
  }
}

// A fresh machine: no document and no folder for it yet. The store starts empty without an error
// and its first change is kept.
TEST_F(Settings, NoDocumentYetIsAnEmptyStoreWhoseFolderTheFirstWriteMakes) {
  const std::string file = root / "AppData/Local/NIMBRA/settings.db";
  file_storage backend{fs::path(file)};
  {
    // Declared outside the store's scope so that it also catches what the destructor logs while
    // writing.
    ostrel::util::test::GlobalSink channel("settings");
    {
      settings store(&backend);
      store.set_string("new", "value");
    }
    // An empty read is no fault, so a single entry of the channel fails the test, with its text as
    // the reason.
    for (const auto& record : channel.Written()) ADD_FAILURE() << record.message;
  }
  EXPECT_EQ(nlohmann::json::parse(ReadBytes(file)).value("new", ""), "value");
  settings again(&backend);
  EXPECT_EQ(again.get_string("new", ""), "value");
}

// The settings name the update host and the depot keys: whatever the umask the service runs
// under, nobody else may replace them, nor the folder that holds them.
TEST_F(Settings, TheFirstWriteMakesAFolderAndFileOfTheOwnerAloneWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    // A new folder for each mask: folders left by an earlier round would keep the modes they were
    // made with.
    ostrel::util::test::TempDir fresh;
    const std::string file = fresh / "AppData/Local/NIMBRA/settings.db";
    file_storage backend{fs::path(file)};
    {
      // Declared before the store, so it is still in force when the store's destructor makes the
      // folders and the file.
      const ostrel::util::test::ScopedUmask umask(mask);
      settings store(&backend);
      store.set_string("pipelineHost", "https://updates.example");
    }
    const auto mode = [](const std::string& path) { return ostrel::util::test::ModeOf(path) & 07777; };
    // The 0700 asked for applies to the last folder only; the ones made on the way get 0755, even
    // under a umask of 0077, which would otherwise have cut them to 0700.
    EXPECT_EQ(mode(fresh / "AppData"), 0755u);
    EXPECT_EQ(mode(fresh / "AppData/Local"), 0755u);
    EXPECT_EQ(mode(fresh / "AppData/Local/NIMBRA"), 0700u);
    EXPECT_EQ(mode(file), 0600u);
  }
}

TEST_F(Settings, AStoredDocumentThatCannotBeReadIsKeptAndEveryRefusedFlushReported) {
  const fs::path settings_file = configuration::paths::settings_file();
  fs::create_directories(settings_file.parent_path());
  const fs::path legacy = fs::path(settings_file).replace_extension(".json");
  struct unreadable_case {
    const char* name;
    std::string read_failure;  // what the medium says when read
    std::string stored;
  };
  const unreadable_case cases[] = {
      {"an I/O error", "cannot read settings.db: Input/output error", R"({"autostart": false})"},
      {"no rights", "cannot open settings.db: Permission denied", R"({"autostart": false})"},
      {"text that is not JSON, on a medium that cannot set it aside", "", "{\"broken\": "},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the opposite of the stored value and is written anew each round, so an import by
    // mistake would show in the backend's text.
    WriteBytes(legacy.string(), R"({"autostart": true})");
    memory_storage backend(c.stored);
    // The third case has an empty failure, so its read succeeds and returns the broken text. The
    // store then tries to set it aside, which this backend does not do.
    backend.fail_reads(c.read_failure);
    ostrel::util::test::GlobalSink sink("settings");
    error_log errors;
    {
      settings store(&backend);
      store.set_on_error(std::ref(errors));
      store.set_bool("onboarding_shown", true);
      // A flush refused for good clears the dirty mark before on_error is called. Waiting here
      // makes the next change start a flush of its own instead of joining the first, which the
      // count of two below depends on.
      ASSERT_TRUE(errors.wait_for(1));
      store.set_bool("migration_shown", true);
      EXPECT_TRUE(store.get_bool("migration_shown", false)) << "changes live in memory";
    }
    EXPECT_TRUE(backend.attempts().empty()) << "nothing was written over the stored document";
    EXPECT_EQ(backend.text(), c.stored);
    // The constructor returns before the transfer when the stored document has to be kept.
    EXPECT_TRUE(fs::exists(legacy)) << "the legacy file waits for a store that can be read";
    // The code comes from the flush's own message, not from the read failure, so even "Permission
    // denied" on reading gives UNKNOWN.
    EXPECT_EQ(errors.errors[0].code(), Error::UNKNOWN);
    std::size_t refused = 0;
    for (const auto& record : sink.Written()) {
      EXPECT_EQ(record.message.find("readonly database"), std::string::npos) << record.message;
      if (record.message.find("Error while saving the settings: the stored settings could not be read") == 0) {
        ++refused;
      }
    }
    EXPECT_EQ(refused, 2u) << "the flush and the closing write are each reported";
  }
}

TEST_F(Settings, AFileTheProcessMayNotReadIsNeverWrittenOver) {
  // Root reads any file, so the store runs in a child that has become nobody, over a file of
  // nobody's that only its owner may write, in a folder nobody may write to.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Others may pass through the root folder but not list it, which is enough for the child to
  // reach its own folder inside.
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);
  const std::string folder = root / "store";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/settings.db";
  const std::string stored = R"({"autostart": false, "language": "de-DE"})";
  WriteBytes(file, stored);
  ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
  ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
  // The owner may write the file but not read it. As the folder is the owner's too, a rename over
  // the file would succeed, so only the store's own rule protects the document.
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  // A machine without a machine id keeps its serial under the machine root, made by the first
  // process that logs there: the service, as root, at its start. The child, like any other
  // user's process after it, only reads it.
  std::uint32_t serial = 0;
  ASSERT_TRUE(winsys::volume_serial_number(serial));

  // The child reports through its exit code: 0 is success, and each other number names the step
  // that went wrong.
  const int code = ostrel::util::test::RunInChild([&] {
    // The group must change first: once the process has given up root through setuid, it may no
    // longer change its group.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) return 10;
    file_storage backend{fs::path(file)};
    try {
      // Opening fails with EACCES. The message must not carry the read-only database words, which
      // belong to refused writes alone.
      backend.read();
      return 11;
    } catch (const std::runtime_error& error) {
      if (std::string(error.what()).find("readonly database") != std::string::npos) return 12;
    }
    error_log errors;
    {
      settings store(&backend);
      store.set_on_error(std::ref(errors));
      store.set_bool("autostart", true);
      if (!errors.wait_for(1)) return 13;
    }
    return errors.count() == 1 ? 0 : 14;
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(ReadBytes(file), stored);
  // No temporary file and no broken one: a document is set aside only after it has been read
  // whole.
  EXPECT_EQ(NamesIn(folder), (std::set<std::string>{"settings.db"}));
}

TEST_F(Settings, TheFileBackendWritesWholeAndPrivately) {
  const std::string file = root / "settings.db";
  file_storage backend{fs::path(file)};
  // A missing file reads as empty text, not as an error.
  EXPECT_EQ(backend.read(), "");
  backend.write("{}");
  EXPECT_EQ(backend.read(), "{}");
  EXPECT_EQ(ostrel::util::test::ModeOf(file) & 07777, 0600u);
  // The write goes to a temporary file that is then renamed over the target, so no second name may
  // remain.
  EXPECT_EQ(ostrel::util::test::NamesIn(root.Path()), (std::set<std::string>{"settings.db"}));
  // A medium that cannot be read says why, and not in the words of a refused write.
  fs::create_directories(root / "folder.db");
  try {
    // On Linux a folder can be opened for reading and only the read itself fails, so this takes
    // the "cannot read" path rather than "cannot open".
    file_storage(fs::path(root / "folder.db")).read();
    ADD_FAILURE() << "a folder read as a document";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("Is a directory"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("readonly database"), std::string::npos) << error.what();
  }

  // Root passes over permission bits, so the refusal can only be provoked as another user.
  if (::geteuid() != 0) {
    // Without write permission on the folder the temporary file cannot be made, and EACCES is one
    // of the errors that add the read-only database words.
    ASSERT_EQ(::chmod(root.Path().c_str(), 0500), 0);
    try {
      backend.write("{\"x\": 1}");
      ADD_FAILURE() << "a read-only folder took the write";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("attempt to write a readonly database"), std::string::npos);
    }
    ::chmod(root.Path().c_str(), 0700);
  }
}

TEST_F(Settings, SetAllIsOneBatch) {
  memory_storage backend(transferred);
  settings store(&backend);
  event_log log;
  store.set_on_change(std::ref(log));
  // "a" comes before the bad list in "b", yet it must not be set: the whole document is checked
  // before the lock is taken and the first member stored.
  EXPECT_THROW(store.set_all(nlohmann::json{{"a", 1}, {"b", nlohmann::json::array()}, {"c", "x"}}),
               std::invalid_argument);
  EXPECT_EQ(store.get_int("a", -1), -1) << "nothing set";
  store.set_all(nlohmann::json{{"a", 1}, {"c", "x"}, {"d", 2.5}, {"e", false}});
  EXPECT_EQ(log.take().size(), 4u);
  EXPECT_EQ(store.get_double("d", 0), 2.5);
  // A JSON null has no members to iterate, so the call does nothing and sends no event.
  store.set_all(nullptr);
  // The array needs an element: the exception comes from asking an array member for its key, which
  // an empty array never reaches.
  EXPECT_THROW(store.set_all(nlohmann::json::array({1})), nlohmann::json::invalid_iterator);
}

TEST_F(Settings, TypedReadsTakeOnlyTheirKind) {
  memory_storage backend(transferred);
  settings store(&backend);
  store.set_int("i", 3);
  store.set_double("d", 1.5);
  store.set_map("m", {{"k", "v"}, {"a", "b"}});
  store.set_list("l", {"x"});
  store.set_string("s", "");
  // Numbers are not converted between kinds: the stored integer 3 is no double, and 1.5 is no
  // integer.
  EXPECT_EQ(store.get_double("i", -1), -1);
  EXPECT_EQ(store.get_int("d", -1), -1);
  // An object is handed out as compact text with its keys sorted, so "a" comes before "k" although
  // it was given second.
  EXPECT_EQ(store.get_string("m", "default"), R"({"a":"b","k":"v"})");
  EXPECT_EQ(store.get_string("l", "default"), "default");
  EXPECT_EQ(store.get_string("s", "default"), "");
  // The default covers an absent member only; a string where a list is expected throws.
  EXPECT_THROW(store.get_list("s", {}), nlohmann::json::type_error);
  EXPECT_EQ(store.get_list("missing", {"keep"}), (std::list<std::string>{"keep"}));
  EXPECT_EQ(store.get_map("m", {}), (std::map<std::string, std::string>{{"a", "b"}, {"k", "v"}}));
  EXPECT_FALSE(store.get_status_flag_1());
  EXPECT_FALSE(store.get_status_flag_2());

  KeyValue message;
  message.set_key("stored");
  message.set_int_value(42);
  // The message is stored as a JSON object and the next one as a string of JSON text; reading
  // accepts both.
  store.set_message("object", message);
  store.set_string("text", R"({"key": "as text", "boolValue": true})");
  KeyValue fallback;
  fallback.set_key("fallback");
  EXPECT_EQ(store.get<KeyValue>("object", fallback).int_value(), 42);
  EXPECT_EQ(store.get<KeyValue>("text", fallback).key(), "as text");
  EXPECT_EQ(store.get<KeyValue>("i", fallback).key(), "fallback");
  EXPECT_EQ(store.get<KeyValue>("missing", fallback).key(), "fallback");

  event_log log;
  store.set_on_change(std::ref(log));
  // The same list again still sends UPDATED, since set_json does not compare old and new. Its
  // event carries the value as JSON text and no key.
  store.set_list("l", {"x"});
  const std::vector<Event> events = log.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action(), Event::UPDATED);
  EXPECT_EQ(events[0].new_setting().string_value(), R"(["x"])");
  EXPECT_EQ(events[0].new_setting().key(), "");
}

TEST_F(Settings, TheLegacyFilesAreTakenOverOnce) {
  const fs::path settings_file = configuration::paths::settings_file();
  fs::create_directories(settings_file.parent_path());
  const fs::path json = fs::path(settings_file).replace_extension(".json");
  const fs::path backup = fs::path(settings_file).replace_extension(".backup");
  // A legacy file that does not parse counts as empty, so the store falls back to the backup.
  WriteBytes(json.string(), "not json");
  WriteBytes(backup.string(), R"({"autostart": false})");
  memory_storage backend;
  {
    settings store(&backend);
    // The default is true, so false can only come from the imported backup.
    EXPECT_FALSE(store.get_bool("autostart", true));
    EXPECT_TRUE(store.get_bool("settings_transferred", false));
  }
  // Only the file that was imported is renamed; the broken one stays.
  EXPECT_TRUE(fs::exists(json));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(fs::path(settings_file).replace_extension(".bkp")));

  // With an empty backend the transfer runs again. The backup is gone and the JSON file still does
  // not parse, so the store just sets its marker and renames the file to .transferred.
  memory_storage fresh;
  {
    settings store(&fresh);
    EXPECT_TRUE(store.get_bool("settings_transferred", false));
  }
  EXPECT_NE(fresh.read().find("\"settings_transferred\": true"), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(settings_file).replace_extension(".transferred")));
}

}  // namespace
}  // namespace vexo
